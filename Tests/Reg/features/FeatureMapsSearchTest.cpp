// SPDX-License-Identifier: Apache-2.0
#include "FeatureMapsTestSupport.h"

#include "Reg/features/QuasiRandomGenerator.h"

#include "TarvonixCore/Log.h"

#include <cmath>

namespace Tarvonix
{
  using namespace Testing;

  namespace
  {
    /// A feature-map registration whose batches are a smooth cost with known optima, computed on the host and
    /// counted: the searches run without a device.
    class CountingRegistration final : public FeatureMapsRegistrationAlgorithm
    {
    public:
      using FeatureMapsRegistrationAlgorithm::FeatureMapsRegistrationAlgorithm;

      // Succeeds with nothing set up, because batchEval below needs no kernel or image data.
      bool prepare() override { return true; }

      std::vector<std::vector<double>> batchEval(std::vector<std::vector<double>> const& vectors) override
      {
        // Recorded before the failure check, so a failing batch is counted too and
        // batchSizes.size() is the 1-based number of the current batch.
        batchSizes.push_back(static_cast<int>(vectors.size()));
        // An empty result stands for a failed evaluation. Only this one batch fails; a later one
        // would succeed, so a search that carried on would show up in batchSizes.
        if (failAtBatch == static_cast<int>(batchSizes.size()))
          return {};
        std::vector<std::vector<double>> results;
        for (std::vector<double> const& x : vectors)
          results.push_back(costAndGradient(x));
        return results;
      }

      /// Dot-product-like (larger is better): the higher of two bumps, at `best` and at `second`.
      std::vector<double> costAndGradient(std::vector<double> const& x) const
      {
        // Element 0 is the value, elements 1 to n the derivatives along the n parameters.
        std::vector<double> result(1 + x.size(), 0.0);
        // The bumps are summed, yet at the default centres the sum is practically the higher one:
        // the squared distance between them is 11783, so each adds only about exp(-29.5) of its
        // height at the other's peak.
        for (auto const& [centre, height] : {std::pair{best, 2.0}, std::pair{second, 1.5}})
        {
          double distance = 0.0;
          // Dividing by 400 makes 20 units the length scale: 20 off along one axis leaves exp(-1)
          // of the height, about 0.74 of 2.
          for (std::size_t i = 0; i < x.size(); ++i)
            distance += (x[i] - centre[i]) * (x[i] - centre[i]) / 400.0;
          double const bump = height * std::exp(-distance);
          result[0] += bump;
          // Derivative of height · exp(-distance). It points towards the centre, uphill: 10 beyond
          // the centre along an axis gives -0.05 · bump.
          for (std::size_t i = 0; i < x.size(); ++i)
            result[1 + i] -= bump * 2.0 * (x[i] - centre[i]) / 400.0;
        }
        return result;
      }

      std::vector<double> best = {10.0, -20.0, 5.0, 8.0, -12.0, 20.0};
      std::vector<double> second = {-50.0, 40.0, -30.0, -25.0, 25.0, -10.0};
      std::vector<int> batchSizes;
      // 1-based number of the batch that fails; 0 matches none, since the count is at least 1 when
      // compared.
      int failAtBatch = 0;
    };

    class FeatureMapsSearchTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        // Fills both channels, matching the channel count of 2 passed below. The values do not
        // influence the cost, which depends on the parameter vector alone.
        auto constant = [](Eigen::Vector3d const&, float* c) { c[0] = c[1] = 1.0f; };
        m_fixed = sampleFeatures(constant, 2, {4, 4, 4}, Eigen::Vector3d::Ones(), Eigen::Matrix4d::Identity(),
                                 Eigen::Matrix4d::Identity());
        m_moving = sampleFeatures(constant, 2, {4, 4, 4}, Eigen::Vector3d::Ones(), Eigen::Matrix4d::Identity(),
                                  Eigen::Matrix4d::Identity());
        m_algorithm = std::make_unique<CountingRegistration>(*m_fixed, *m_moving, nullptr);
        // The counted cost is larger where better, as the dot product.
        m_algorithm->p_similarity = FeatureMapsRegistrationAlgorithm::DotProduct;
      }

      // Declared before m_algorithm, which is built on them: members are destroyed in reverse
      // order, so the images outlive it.
      std::unique_ptr<SharedImageSet> m_fixed, m_moving;
      std::unique_ptr<CountingRegistration> m_algorithm;
    };
  } // namespace

  TEST(QuasiRandomGeneratorTest, RepeatsAndStartsAtTheFirstMultipleOfAlpha)
  {
    std::vector<double> const lower = {-80, -80, -80, -40, -40, -40};
    std::vector<double> const upper = {80, 80, 80, 40, 40, 40};
    QuasiRandomGenerator first(lower, upper), second(lower, upper);
    // α_i = φ^-(i+1) with φ the root of φ^7 = φ + 1.
    double const phi = 1.0 / first.alpha()[0];
    // phi was derived from alpha()[0], so this checks the first step against the defining
    // equation; phi is about 1.1128 and the first alpha about 0.8987.
    EXPECT_NEAR(std::pow(phi, 7.0), phi + 1.0, 1e-6);
    EXPECT_NEAR(first.alpha()[5], std::pow(phi, -6.0), 1e-15);
    std::vector<double> const start = first.next();
    // With the first alpha of about 0.8987, axis 0 starts near -80 + 0.8987 · 160 = 63.8.
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_DOUBLE_EQ(start[i], lower[i] + first.alpha()[i] * (upper[i] - lower[i]));
    // `second` has not been advanced yet, so this is its first point as well; from here both
    // generators must stay in step.
    EXPECT_EQ(second.next(), start);
    for (int k = 0; k < 50; ++k)
    {
      std::vector<double> const a = first.next();
      EXPECT_EQ(a, second.next());
      for (std::size_t i = 0; i < 6; ++i)
      {
        EXPECT_GE(a[i], lower[i]);
        // The range is half-open: the lower bound may be hit, the upper one may not.
        EXPECT_LT(a[i], upper[i]);
      }
    }
  }

  TEST_F(FeatureMapsSearchTest, BatchesFollowThePopulation)
  {
    struct Case
    {
      int population, batch, batches;
    };
    // Up to 256 the population is one batch. The larger cases fit halving, rounded down, and then
    // as many batches as cover the population: 257 gives 128, and three of those (384) are needed;
    // 512 gives exactly two of 256.
    for (Case const c :
         {Case{1, 1, 1}, Case{128, 128, 1}, Case{256, 256, 1}, Case{257, 128, 3}, Case{511, 255, 3}, Case{512, 256, 2}})
    {
      // The algorithm is shared by the cases, so the sizes of the previous search must go before
      // counting.
      m_algorithm->batchSizes.clear();
      std::vector<FeatureMapsRegistrationAlgorithm::Optimum> const optima =
          m_algorithm->globalSearch({-80, -80, -80, -40, -40, -40}, {80, 80, 80, 40, 40, 40}, c.population);
      std::vector<int> const& sizes = m_algorithm->batchSizes;
      ASSERT_GT(sizes.size(), static_cast<std::size_t>(10 * c.batches)) << c.population;
      // No batch is cut short, so 257 is evaluated as 3 · 128 vectors.
      EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [&](int s) { return s == c.batch; })) << c.population;
      // Exploration 10 · m batches, then at least one and at most 100 batches per refined block.
      int const refinement = static_cast<int>(sizes.size()) - 10 * c.batches;
      EXPECT_GE(refinement, c.batches) << c.population;
      EXPECT_LE(refinement, 100 * c.batches) << c.population;
      // Only batchSizes was cleared by hand, so equality also requires evaluationCount() to start
      // anew with each search.
      EXPECT_EQ(m_algorithm->evaluationCount(), static_cast<int>(sizes.size()) * c.batch) << c.population;
      EXPECT_GE(optima.size(), 1u);
      EXPECT_LE(optima.size(), c.population == 1 ? 1u : 5u) << c.population;
    }
  }

  TEST_F(FeatureMapsSearchTest, OptimaAreDistinctBestFirstAndIncludeTheGlobalOne)
  {
    std::vector<FeatureMapsRegistrationAlgorithm::Optimum> const optima = m_algorithm->globalSearch();
    ASSERT_FALSE(optima.empty());
    ASSERT_LE(optima.size(), 5u);
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_NEAR(optima[0].first[i], m_algorithm->best[i], 0.5) << i;
    // The reported value must belong to the reported vector, not to another step of the
    // refinement.
    EXPECT_NEAR(optima[0].second, m_algorithm->costAndGradient(optima[0].first)[0], 1e-9);
    for (std::size_t a = 0; a < optima.size(); ++a)
    {
      if (a > 0)
      {
        EXPECT_GE(optima[a - 1].second, optima[a].second);
      }
      for (std::size_t b = 0; b < a; ++b)
      {
        double distance = 0.0;
        for (std::size_t i = 0; i < 6; ++i)
          distance += std::pow(optima[a].first[i] - optima[b].first[i], 2);
        // The distance is squared: two optima differing by 1 on each of the six axes are just far
        // enough apart.
        EXPECT_GE(distance, 6.0);
      }
    }
  }

  TEST_F(FeatureMapsSearchTest, BadArgumentsAreRefusedWithoutEvaluating)
  {
    Log::ScopedCapture capture;
    EXPECT_TRUE(m_algorithm->globalSearch({0, 0}, {1, 1, 1}, 10).empty());
    EXPECT_TRUE(capture.sink().contains(Log::Error, "FeatureMapsRegistrationAlgorithm",
                                        "Mismatching dimension between lower and upper bound in globalSearch"));
    // The bounds agree in length here, so the population is what gets refused.
    EXPECT_TRUE(m_algorithm->globalSearch({0, 0}, {1, 1}, 0).empty());
    EXPECT_TRUE(capture.sink().contains(Log::Error, "FeatureMapsRegistrationAlgorithm",
                                        "Population size for globalSearch must be at least 1"));
    EXPECT_TRUE(m_algorithm->batchSizes.empty());
  }

  TEST_F(FeatureMapsSearchTest, AFailedBatchEndsTheSearchWithoutOptima)
  {
    // A population of 16 is a single batch, so exploration takes batches 1 to 10: batch 3 fails
    // during exploration, batch 12 during refinement.
    for (int failing : {3, 12})
    {
      m_algorithm->batchSizes.clear();
      m_algorithm->failAtBatch = failing;
      EXPECT_TRUE(m_algorithm->globalSearch({-10, -10, -10, -5, -5, -5}, {10, 10, 10, 5, 5, 5}, 16).empty());
      // The failing batch is the last one requested.
      EXPECT_EQ(m_algorithm->batchSizes.size(), static_cast<std::size_t>(failing));
    }
  }

  TEST_F(FeatureMapsSearchTest, ComputeAppliesTheLocalOptimumAndReportsAFailedOptimiser)
  {
    // Must be set before compute(), as each evaluation reads it. The other bump stays far away and
    // shifts this optimum negligibly.
    m_algorithm->best = {3.0, -2.0, 1.0, 4.0, -5.0, 2.0};
    m_algorithm->compute();
    EXPECT_EQ(m_algorithm->status(), Algorithm::Success);
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_NEAR(m_algorithm->currentParameters()[i], m_algorithm->best[i], 0.05) << i;
    EXPECT_GT(m_algorithm->evaluationCount(), 0);
    EXPECT_FALSE(m_algorithm->optimizer());

    std::optional<FeatureMapsRegistrationAlgorithm::Optimum> const local = m_algorithm->localSearch({0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(local);
    EXPECT_NEAR(local->first[3], 4.0, 0.05);

    // Every evaluation failing: the pose stays and the run is not reported as a success.
    Eigen::Matrix4d const pose = m_moving->matrix();
    std::vector<double> const parameters = m_algorithm->currentParameters();
    // batchSizes still holds the earlier runs, so the next batch requested is the one that fails.
    m_algorithm->failAtBatch = static_cast<int>(m_algorithm->batchSizes.size()) + 1;
    Log::ScopedCapture capture;
    m_algorithm->compute();
    EXPECT_EQ(m_algorithm->status(), Algorithm::Error);
    // A precision of 0 demands an unchanged matrix, not merely a close one.
    EXPECT_TRUE(m_moving->matrix().isApprox(pose, 0.0));
    EXPECT_EQ(m_algorithm->currentParameters(), parameters);
  }
} // namespace Tarvonix
