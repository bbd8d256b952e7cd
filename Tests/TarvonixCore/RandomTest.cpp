// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Random.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace Tarvonix;
using Random::Generator;

namespace
{
  /// One draw of every distribution, so that a sequence covers all of them.
  struct Draws
  {
    std::vector<double> doubles;
    std::vector<std::int64_t> ints;
    std::vector<double> normals;

    // Compares the vectors element by element with exact equality on the doubles, so two runs
    // match only if they agree to the last bit.
    bool operator==(Draws const&) const = default;
  };

  // Advances the generator it is given, so a second call on the same generator returns the stretch
  // that follows the first. The three distributions alternate within each round, which means
  // results are comparable only between calls that started from the same state.
  Draws draw(Generator& generator, int count)
  {
    Draws draws;
    for (int i = 0; i < count; ++i)
    {
      draws.doubles.push_back(generator.uniformDouble(-1.0, 1.0));
      draws.ints.push_back(generator.uniformInt(0, 1000));
      draws.normals.push_back(generator.normal(5.0, 2.0));
    }
    return draws;
  }
} // namespace

TEST(RandomTest, TheSameSeedGivesTheSameSequence)
{
  Generator a(7);
  Generator b(7);
  Draws const first = draw(a, 50);
  EXPECT_EQ(first, draw(b, 50));
  EXPECT_NE(first, draw(a, 50)) << "the sequence goes on";

  a.setSeed(7);
  EXPECT_EQ(a.seed(), 7u);
  EXPECT_EQ(draw(a, 50), first) << "setting the seed restarts the sequence";

  Generator c(8);
  EXPECT_NE(draw(c, 50), first);
  EXPECT_EQ(Generator().seed(), Generator::DefaultSeed);
}

TEST(RandomTest, TheEngineIsTheStandard64BitMersenneTwister)
{
  // The standard fixes this value for the 10000th output with the default seed, on every platform.
  Generator generator(std::mt19937_64::default_seed);
  // Skips 9999 outputs, so that the next call to the engine returns the 10000th.
  generator.engine().discard(9999);
  EXPECT_EQ(generator.engine()(), 9981545732273789042ULL);
}

TEST(RandomTest, IntegersCoverBothBoundsWhicheverOrderTheyComeIn)
{
  Generator generator;
  std::set<std::int64_t> seen;
  for (int i = 0; i < 1000; ++i)
  {
    // The larger bound comes first on purpose. With five possible values and 1000 draws, the
    // chance of missing one is negligible.
    std::int64_t const value = generator.uniformInt(3, -1);
    ASSERT_GE(value, -1);
    ASSERT_LE(value, 3);
    seen.insert(value);
  }
  EXPECT_EQ(seen, (std::set<std::int64_t>{-1, 0, 1, 2, 3}));
  EXPECT_EQ(generator.uniformInt(4, 4), 4);
}

TEST(RandomTest, DoublesStayInTheHalfOpenRange)
{
  Generator generator;
  for (int i = 0; i < 1000; ++i)
  {
    double const value = generator.uniformDouble(2.0, -2.0);
    ASSERT_GE(value, -2.0);
    // The comparison is strict: the larger argument stays the excluded end, even though it is
    // passed first.
    ASSERT_LT(value, 2.0);
  }
  EXPECT_EQ(generator.uniformDouble(1.5, 1.5), 1.5);
  // The width of this range is 2e308, above the largest double of about 1.8e308, so computing high
  // minus low directly would overflow to infinity.
  double const huge = generator.uniformDouble(-1e308, 1e308);
  EXPECT_TRUE(std::isfinite(huge)) << "a range wider than the largest double still gives finite values";
}

TEST(RandomTest, NormalDrawsFollowMeanAndDeviation)
{
  Generator generator;
  double sum = 0.0;
  double sumOfSquares = 0.0;
  int const count = 20000;
  for (int i = 0; i < count; ++i)
  {
    double const value = generator.normal(10.0, 3.0);
    sum += value;
    sumOfSquares += value * value;
  }
  double const mean = sum / count;
  // Variance as the mean of the squares minus the square of the mean. For ideal draws that is 109
  // - 100 = 9, which gives a deviation of 3.
  double const deviation = std::sqrt(sumOfSquares / count - mean * mean);
  // The standard error of the mean is 3 / sqrt(20000), about 0.02, so a tolerance of 0.1 leaves
  // almost five standard errors of room.
  EXPECT_NEAR(mean, 10.0, 0.1);
  EXPECT_NEAR(deviation, 3.0, 0.1);
  // A deviation of zero is valid, unlike a negative one, and gives exactly the mean.
  EXPECT_EQ(generator.normal(4.0, 0.0), 4.0);
}

TEST(RandomTest, InvalidParametersGiveNaNAndAWarning)
{
  // Must exist before the draws below, since their warnings are looked up in its sink.
  Log::ScopedCapture capture;
  Generator generator;
  EXPECT_TRUE(std::isnan(generator.normal(0.0, -1.0)));
  EXPECT_TRUE(std::isnan(generator.uniformDouble(0.0, std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(
      capture.sink().contains(Log::Warning, "Core.Random", "Normal distribution with invalid standard deviation -1"));
  EXPECT_TRUE(
      capture.sink().contains(Log::Warning, "Core.Random", "Uniform distribution over [0, inf) has no finite bounds"));
}
