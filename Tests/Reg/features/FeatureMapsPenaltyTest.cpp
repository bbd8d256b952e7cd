// SPDX-License-Identifier: Apache-2.0
#include "FeatureMapsTestSupport.h"
#include "TranslationClDeformation.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/processing/PointCorr.h"

namespace Tarvonix
{
  using namespace Testing;

  namespace
  {
    /// The point-correspondence penalty is host arithmetic on the matrices of a batch: no device needed.
    class FeatureMapsPenaltyTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        // The poses and grids matter here, not the features, so constant ones do. The function
        // writes c[0] and c[1], so the channel count passed below must not fall under 2.
        auto constant = [](Eigen::Vector3d const&, float* c) { c[0] = c[1] = 1.0f; };
        Eigen::Matrix4d const fixedPose = Pose::eulerToMat({2.0, 1.0, -3.0}, {0.0, 10.0, 0.0}).inverse();
        Eigen::Matrix4d const movingPose = Pose::eulerToMat({-4.0, 2.0, 1.0}, {5.0, 0.0, -8.0}).inverse();
        m_fixed = sampleFeatures(constant, 2, {8, 6, 5}, {2.0, 2.0, 3.0}, fixedPose, fixedPose);
        m_moving = sampleFeatures(constant, 2, {7, 7, 4}, {1.5, 2.0, 2.5}, movingPose, movingPose);
        // The pairs are world positions: the first one stays 5 mm apart at zero parameters
        // although the two sets have different poses.
        m_pairs = std::make_unique<PointCorr>(m_fixed.get(), m_moving.get(), false);
        m_pairs->addPair({10.0, 0.0, 0.0}, {10.0, 3.0, 4.0}); // 5 mm apart
        m_pairs->addPair({-5.0, 2.0, 1.0}, {-5.0, 2.0, 1.5}); // within the margin
        m_algorithm = std::make_unique<FeatureMapsRegistrationAlgorithm>(*m_fixed, *m_moving, nullptr);
        m_algorithm->setRotationCenter({1.0, -2.0, 3.0});
      }

      // Starts from zeros, so what comes back is the penalty alone, its cost in entry 0 and its
      // derivatives behind it. The matrices are those of a batch of one.
      std::vector<double> penalty(std::vector<double> const& x) const
      {
        std::vector<double> r(1 + x.size(), 0.0);
        std::vector<Eigen::Matrix4d> const matrices = m_algorithm->prepareMatrices({x});
        m_algorithm->addPointCorrPenalty(r, x, matrices.data());
        return r;
      }

      // Members are destroyed in reverse order, so the algorithm and the pairs go before the sets
      // they were built on.
      std::unique_ptr<SharedImageSet> m_fixed, m_moving;
      std::unique_ptr<PointCorr> m_pairs;
      std::unique_ptr<FeatureMapsRegistrationAlgorithm> m_algorithm;
    };
  } // namespace

  // The excess enters squared: 2 / 2 · (5 − 1)² = 16, while the second pair, 0.5 mm apart, adds
  // nothing. Squared distances are to become small, so the penalty is added; the dot product is to
  // become large, so it is subtracted.
  TEST_F(FeatureMapsPenaltyTest, ThePenaltyWorksAgainstTheOptimisersGoalBeyondTheMargin)
  {
    std::vector<double> const zero(6, 0.0);
    m_algorithm->p_similarity = FeatureMapsRegistrationAlgorithm::SquaredDistance;
    m_algorithm->setPointCorrespondencesPenalty(m_pairs.get(), 1.0, 2.0);
    // Weight 2 over 2 pairs; only the first pair, 5 mm apart, lies 4 mm beyond the margin.
    EXPECT_NEAR(penalty(zero)[0], 16.0, 1e-9);
    m_algorithm->p_similarity = FeatureMapsRegistrationAlgorithm::DotProduct;
    m_algorithm->setPointCorrespondencesPenalty(m_pairs.get(), 1.0, 2.0);
    EXPECT_NEAR(penalty(zero)[0], -16.0, 1e-9);
    // A margin of 6 mm is wider than both distances, so cost and gradient must be exactly 0, not
    // merely small.
    m_algorithm->setPointCorrespondencesPenalty(m_pairs.get(), 6.0, 2.0);
    std::vector<double> const inside = penalty(zero);
    EXPECT_TRUE(std::all_of(inside.begin(), inside.end(), [](double v) { return v == 0.0; }));
    m_algorithm->setPointCorrespondencesPenalty(nullptr, 1.0, 2.0);
    EXPECT_EQ(penalty(zero)[0], 0.0);
  }

  TEST_F(FeatureMapsPenaltyTest, GradientsMatchCentralDifferencesForPoseAndDeformation)
  {
    m_algorithm->p_similarity = FeatureMapsRegistrationAlgorithm::SquaredDistance;
    m_algorithm->setPointCorrespondencesPenalty(m_pairs.get(), 0.5, 3.0);
    for (int transformation : {0, 1})
    {
      m_algorithm->p_transformation = static_cast<FeatureMapsRegistrationAlgorithm::Transformation>(transformation);
      m_algorithm->setDeformation(std::make_unique<TranslationClDeformation>());
      // Drawn after the deformation is set, because its three parameters lengthen the vector.
      std::vector<double> x = randomVectors(*m_algorithm, 1, 21 + transformation).front();
      for (double& v : x)
        v *= 0.2;
      std::vector<double> const result = penalty(x);
      Eigen::Map<Eigen::VectorXd const> const gradient(result.data() + 1, result.size() - 1);
      for (std::size_t i = 0; i < x.size(); ++i)
      {
        std::vector<double> plus = x, minus = x;
        plus[i] += 1e-5;
        minus[i] -= 1e-5;
        double const numeric = (penalty(plus)[0] - penalty(minus)[0]) / 2e-5;
        EXPECT_NEAR(result[1 + i], numeric, 1e-5 * gradient.norm()) << "transformation " << transformation << " " << i;
      }
      // The deformation keeps the candidate's parameters after its differences.
      double shift[3];
      m_algorithm->deformation()->getParameters(shift);
      // The last difference moved only the final parameter, so the first shift component must
      // still equal the one in x exactly.
      EXPECT_EQ(shift[0], x[x.size() - 3]);
    }
  }
} // namespace Tarvonix
