// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/HistogramBinning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace Tarvonix;

namespace
{
  /// The definition: ⌊(v − min) / ((max − min) / bins)⌋ clamped to the bins, 0 for an empty range or not a number.
  int dividedBin(double v, double min, double max, int bins)
  {
    double const width = max - min;
    // The negated comparison also catches a width that is NaN, which `width <= 0.0` would let
    // through.
    if (!(width > 0.0) || std::isnan(v))
      return 0;
    // For 0 to 255 in 64 bins a bin is 3.984375 wide, so v = 255 gives exactly 64, one past the
    // last bin, and relies on the clamp below.
    double const bin = std::floor((v - min) / (width / bins));
    // Also takes the NaN of ∞ / ∞, which an infinite value in an infinite range produces.
    if (!(bin > 0.0))
      return 0;
    // Compares as double before the cast, because converting infinity or a number beyond int's
    // range is undefined.
    return bin >= bins - 1 ? bins - 1 : static_cast<int>(bin);
  }

  /// Values around every bin edge (a few representable steps to either side), random values over and beyond the
  /// range, the range's ends and values that are not finite.
  std::vector<double> probes(double min, double max, int bins)
  {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values = {min, max, -0.0, 0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN()};
    double const width = (max - min) / bins;
    for (int k = 0; k <= bins; ++k)
    {
      double edge = min + k * width;
      // Three steps down and seven values pushed on the way up cover the edge itself and three
      // neighbours on either side.
      for (int step = 0; step < 3; ++step)
        edge = std::nextafter(edge, -inf);
      for (int step = 0; step < 7; ++step, edge = std::nextafter(edge, inf))
        values.push_back(edge);
    }
    std::mt19937 random(17);
    // A uniform distribution needs finite bounds: for the range from 0 to infinity the span falls
    // back to 1, and the draws lie between -0.2 and 1.2.
    double const span = std::isfinite(max - min) ? max - min : 1.0;
    std::uniform_real_distribution<double> spread(min - 0.2 * span, min + 1.2 * span);
    for (int i = 0; i < 4000; ++i)
      values.push_back(spread(random));
    return values;
  }
} // namespace

TEST(HistogramBinning, GivesTheBinsOfTheDivisionForEveryValueIncludingEdgesAndValuesOutside)
{
  struct Case
  {
    char const* name;
    double min;
    double max;
    int bins;
  };
  std::vector<Case> const cases = {
      {"8-bit range, 256 bins", 0.0, 255.0, 256},
      {"8-bit range, 64 bins (a width that is not a power of two)", 0.0, 255.0, 64},
      {"16-bit range, 1024 bins", 0.0, 65535.0, 1024},
      {"a float range with a negative minimum", -3.7, 1234.56, 256},
      {"a narrow range of small values", 0.1, 0.3, 32},
      {"a very narrow range far from zero", 1e-3, 1e-3 + 1e-12, 128},
      {"a huge range, 4096 bins", -1e300, 1e300, 4096},
      {"a range whose width is not a normal number (divides per value)", 0.0, 1e-310, 64},
      {"a range that is not finite (divides per value)", 0.0, std::numeric_limits<double>::infinity(), 32},
      {"one bin", -2.0, 2.0, 1},
      {"an empty range", 5.0, 5.0, 16},
      {"a range that is not a number", std::numeric_limits<double>::quiet_NaN(), 1.0, 8},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    HistogramBinning const binning(c.min, c.max, c.bins);
    // ASSERT ends the test at the first mismatch, so a wrong formula doesn't report thousands of
    // values.
    for (double v : probes(c.min, c.max, c.bins))
      ASSERT_EQ(binning(v), dividedBin(v, c.min, c.max, c.bins)) << "value " << v;
  }
}
