// SPDX-License-Identifier: Apache-2.0
#include "FeatureMapsTestSupport.h"

#include <fmt/format.h>

namespace Tarvonix
{
  using namespace Testing;

  namespace
  {
    /// Small fixed and moving wave features on different grids and poses, optionally weighted.
    class KernelTwinTest : public FeatureMapsClTest
    {
    protected:
      // A skip or fatal failure inside the base SetUp only leaves that function, so both are
      // checked again before the sets are built. The two sets differ in size, spacing and pose, so
      // mixing up their grids would show in the results; the weight has the moving set's 10 × 9 ×
      // 8 voxels.
      void SetUp() override
      {
        FeatureMapsClTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        Eigen::Matrix4d const fixedPose = poseMatrix(10.0, {3.0, -2.0, 1.0});
        m_fixed = sampleFeatures(waveFeatures, 12, {14, 12, 10}, {3.0, 3.5, 4.0}, fixedPose, fixedPose);
        m_moving = sampleFeatures(waveFeatures, 12, {10, 9, 8}, {4.0, 4.0, 4.5}, Eigen::Matrix4d::Identity(),
                                  Eigen::Matrix4d::Identity());
        m_weight = randomWeight({10, 9, 8}, 7);
      }

      // Builds the image-to-world transform, which turns about Y first and shifts afterwards, and
      // returns its inverse, the world-to-image direction a set holds as its matrix.
      static Eigen::Matrix4d poseMatrix(double degrees, Eigen::Vector3d const& shift)
      {
        Eigen::Affine3d toWorld =
            Eigen::Translation3d(shift) * Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitY());
        return toWorld.matrix().inverse();
      }

      // Takes plain integers so that the tests can loop over the enumerators; similarity 0 is the
      // dot product, the one that can be quantised. The sets and the weight stay owned by the
      // fixture.
      std::unique_ptr<FeatureMapsRegistrationAlgorithm> algorithm(int similarity, int transformation, bool weighted)
      {
        auto a = std::make_unique<FeatureMapsRegistrationAlgorithm>(*m_fixed, *m_moving,
                                                                    weighted ? m_weight.get() : nullptr);
        a->p_similarity = static_cast<FeatureMapsRegistrationAlgorithm::Similarity>(similarity);
        a->p_transformation = static_cast<FeatureMapsRegistrationAlgorithm::Transformation>(transformation);
        // Rotations about the moving image's centre keep more of it in view.
        a->setRotationCenter({2.0, 1.0, -1.0});
        // Bounds that keep part of the moving image over the fixed one: far outside every sum is 0 on both sides.
        a->p_translationRange = 12.0;
        a->p_rotationRange = 25.0;
        return a;
      }

      std::unique_ptr<SharedImageSet> m_fixed, m_moving, m_weight;
    };

    // Compares one result vector, cost first and gradient behind it. The cost is held to a
    // relative 1e-5, with 1e-9 added so that an expected 0 still leaves some room.
    void expectResultsMatch(std::vector<double> const& actual, std::vector<double> const& expected,
                            std::string const& what)
    {
      ASSERT_EQ(actual.size(), expected.size()) << what;
      EXPECT_NEAR(actual[0], expected[0], 1e-5 * std::abs(expected[0]) + 1e-9) << what << " cost";
      Eigen::Map<Eigen::VectorXd const> const gradient(expected.data() + 1, expected.size() - 1);
      // Entries are measured against the length of the whole gradient, because an entry near 0
      // would leave no room relative to itself: for (3, 4, 0) the norm is 5 and all three may be
      // off by about 5e-4.
      double const tolerance = 1e-4 * gradient.norm() + 1e-9;
      for (std::size_t k = 1; k < expected.size(); ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " gradient entry " << k - 1;
    }
  } // namespace

  TEST_F(KernelTwinTest, KernelEqualsTheCpuTwinForEverySimilarityModelAndBatchSize)
  {
    for (int similarity : {0, 1})
      for (int transformation : {0, 1})
        for (bool weighted : {false, true})
        {
          // One instance serves all three batch sizes, so the evaluation also has to cope with a
          // batch size that changes between calls.
          auto a = algorithm(similarity, transformation, weighted);
          for (int batch : {1, 7, 256})
          {
            std::string const what = fmt::format("similarity {} transformation {} weighted {} batch {}", similarity,
                                                 transformation, weighted, batch);
            std::vector<std::vector<double>> const vectors = randomVectors(*a, batch, 100 + batch);
            std::vector<std::vector<double>> const kernel = a->batchEval(vectors);
            std::vector<std::vector<double>> const twin = a->referenceBatchEval(vectors);
            ASSERT_EQ(kernel.size(), vectors.size()) << what;
            ASSERT_EQ(twin.size(), vectors.size()) << what;
            for (std::size_t b = 0; b < vectors.size(); ++b)
              expectResultsMatch(kernel[b], twin[b], what + fmt::format(" vector {}", b));
          }
        }
  }

  // Evaluates seven vectors together and then one at a time; a value leaking over from a neighbour
  // in the batch would make the two differ.
  TEST_F(KernelTwinTest, AVectorsResultDoesNotDependOnItsBatch)
  {
    auto a = algorithm(0, 0, true);
    std::vector<std::vector<double>> const vectors = randomVectors(*a, 7, 3);
    std::vector<std::vector<double>> const together = a->batchEval(vectors);
    ASSERT_EQ(together.size(), 7u);
    for (std::size_t b = 0; b < vectors.size(); ++b)
    {
      std::vector<std::vector<double>> const alone = a->batchEval({vectors[b]});
      ASSERT_EQ(alone.size(), 1u);
      expectResultsMatch(alone[0], together[b], fmt::format("vector {}", b));
    }
  }

  // Agreement with the kernel alone would not reveal a mistake shared by both gradients, so the
  // twin's gradient is checked here against differences of its own cost.
  TEST_F(KernelTwinTest, TwinGradientsMatchCentralDifferencesOfTheTwinCost)
  {
    for (int similarity : {0, 1})
      for (int transformation : {0, 1})
      {
        auto a = algorithm(similarity, transformation, true);
        // Near the identity most moving voxels map inside the fixed image.
        std::vector<double> x = randomVectors(*a, 1, 11).front();
        for (double& v : x)
          v *= 0.1;
        std::vector<double> const result = a->referenceBatchEval({x}).front();
        Eigen::Map<Eigen::VectorXd const> const gradient(result.data() + 1, result.size() - 1);
        double const h = 1e-4;
        for (std::size_t i = 0; i < x.size(); ++i)
        {
          // Both copies start from x, so one parameter moves at a time and the error of the
          // difference shrinks with the square of h.
          std::vector<double> plus = x, minus = x;
          plus[i] += h;
          minus[i] -= h;
          double const numeric =
              (a->referenceBatchEval({plus}).front()[0] - a->referenceBatchEval({minus}).front()[0]) / (2.0 * h);
          EXPECT_NEAR(result[1 + i], numeric, 1e-3 * gradient.norm())
              << "similarity " << similarity << " transformation " << transformation << " parameter " << i;
        }
      }
  }

  TEST_F(KernelTwinTest, QuantisedDotProductStaysWithinOnePercent)
  {
    auto plain = algorithm(0, 0, true);
    auto quantised = algorithm(0, 0, true);
    quantised->p_quantize = true;
    std::vector<std::vector<double>> vectors = randomVectors(*plain, 16, 5);
    for (auto& x : vectors)
      for (double& v : x)
        v *= 0.2;
    std::vector<std::vector<double>> const expected = plain->batchEval(vectors);
    std::vector<std::vector<double>> const actual = quantised->batchEval(vectors);
    ASSERT_EQ(actual.size(), vectors.size());
    // Without this check the test would also pass if quantisation had been left out, since both
    // instances would then compute the same thing.
    EXPECT_NE(quantised->programDefines().find("#define QUANTIZED \n"), std::string::npos);
    // Only the costs are bounded: an expected 50 allows 0.5 either way.
    for (std::size_t b = 0; b < vectors.size(); ++b)
      EXPECT_NEAR(actual[b][0], expected[b][0], 0.01 * std::abs(expected[b][0])) << "vector " << b;
  }
} // namespace Tarvonix
