// SPDX-License-Identifier: Apache-2.0
#include "FeatureMapsTestSupport.h"

#include "TarvonixLib/data/Pose.h"

namespace Tarvonix
{
  using namespace Testing;

  namespace
  {
    /// Phantom features of 32³ voxels at 3 mm: the fixed set in place, the moving set sampled under a hidden pose
    /// and weighted by its broadest intensity channel, which leaves out the empty background.
    class FeatureMapsEndToEndTest : public FeatureMapsClTest
    {
    protected:
      void sample(std::vector<double> const& truth)
      {
        PhantomFeatures const phantom(Eigen::Vector3d(60.0, 60.0, 60.0));
        Eigen::Vector3i const size(32, 32, 32);
        Eigen::Vector3d const spacing(3.0, 3.0, 3.0);
        Eigen::Matrix4d const identity = Eigen::Matrix4d::Identity();
        m_truth = truth;
        m_fixed = sampleFeatures(phantom, 12, size, spacing, identity, identity);
        m_moving = sampleFeatures(phantom, 12, size, spacing, Pose::eulerToMat(m_truth).inverse(), identity);
        m_weight = weightFromChannel(*m_moving, PhantomFeatures::kBroadestIntensity);
      }

      /// Largest translation error (mm) and rotation error (degrees) of a parameter vector.
      std::pair<double, double> errors(std::vector<double> const& x) const
      {
        Eigen::Matrix4d const found = Pose::eulerToMat(x);
        Eigen::Matrix4d const truth = Pose::eulerToMat(m_truth);
        double const translation = (found.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).cwiseAbs().maxCoeff();
        Eigen::Matrix3d const rest = found.block<3, 3>(0, 0).transpose() * truth.block<3, 3>(0, 0);
        double const angle = std::acos(std::clamp((rest.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
        return {translation, angle};
      }

      std::unique_ptr<SharedImageSet> m_fixed, m_moving, m_weight;
      std::vector<double> m_truth;
    };
  } // namespace

  TEST_F(FeatureMapsEndToEndTest, GlobalSearchRecoversARotatedAndShiftedPose)
  {
    sample({20.0, -15.0, 10.0, 12.0, -8.0, 25.0});
    FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, m_weight.get());
    algorithm.p_weightThreshold = 0.2;
    algorithm.p_searchTrials = 64;
    std::vector<FeatureMapsRegistrationAlgorithm::Optimum> const optima = algorithm.globalSearch();
    ASSERT_FALSE(optima.empty());
    auto const [translation, angle] = errors(optima.front().first);
    EXPECT_LT(translation, 1.5) << fmt::format("{}", fmt::join(optima.front().first, " "));
    EXPECT_LT(angle, 1.0) << fmt::format("{}", fmt::join(optima.front().first, " "));

    // Applying the optimum moves the moving set onto the pose it was sampled under.
    algorithm.applyRegistration(optima.front().first);
    EXPECT_TRUE(m_moving->matrixToWorld().isApprox(Pose::eulerToMat(optima.front().first), 1e-12));
  }

  // The dot product of interpolated features prefers positions on the fixed grid, which holds a local search
  // near them; the global search above covers it, the local search runs on squared distances, the default.
  TEST_F(FeatureMapsEndToEndTest, LocalSearchRecoversASmallOffset)
  {
    sample({4.0, -4.0, 4.0, 4.0, -4.0, 4.0});
    m_moving->setMatrix(Eigen::Matrix4d::Identity());
    FeatureMapsRegistrationAlgorithm algorithm(*m_fixed, *m_moving, m_weight.get());
    algorithm.p_weightThreshold = 0.2;
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    auto const [translation, angle] = errors(algorithm.currentParameters());
    EXPECT_LT(translation, 1.5);
    EXPECT_LT(angle, 0.5);
    EXPECT_TRUE(m_moving->matrixToWorld().isApprox(Pose::eulerToMat(algorithm.currentParameters()), 1e-12));
  }
} // namespace Tarvonix
