// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/GatingSignals.h"

#include "TarvonixLib/data/Tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix;

namespace
{
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  void expectSignal(std::vector<double> const& actual, std::vector<double> const& expected)
  {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
    {
      SCOPED_TRACE(i);
      if (std::isnan(expected[i]))
        EXPECT_TRUE(std::isnan(actual[i]));
      else
        EXPECT_NEAR(actual[i], expected[i], 1e-12);
    }
  }

  TEST(GatingSignals, SmoothAveragesTheValuesThatExist)
  {
    expectSignal(smooth({1, 2, 3, 10}, 1), {1.5, 2, 5, 6.5});
    expectSignal(smooth({1, 2, 3, 10}, 0), {1, 2, 3, 10});
    expectSignal(smooth({1, 2}, -1), {kNaN, kNaN});
  }

  TEST(GatingSignals, MaximaClimbToTheLocalMaximumOfTheRawSignal)
  {
    struct Case
    {
      std::vector<double> signal;
      std::vector<double> smoothed;
      int radius;
      std::vector<int> expected;
    };
    std::vector<double> const zigzag = {0, 1, 0, 2, 0};
    Case const cases[] = {
        {zigzag, zigzag, 1, {1, 3}},
        {zigzag, zigzag, 0, {1, 3}},                      // every position climbs; consecutive repeats are dropped
        {zigzag, {0, 1, 0, 1}, 2, {}},                    // at most 2r smoothed values
        {zigzag, {1}, 2, {}},                             // shorter than r
        {{0, 1}, {0, 1, 0, 2, 0}, 1, {1}},                // the candidate at 3 lies beyond the raw signal
        {{0, 1, 2, 3, 2, 1}, {0, 2, 1, 0, 0, 0}, 1, {3}}, // the candidate at 1 climbs to 3 on the raw signal
    };
    for (Case const& c : cases)
      EXPECT_EQ(findMaxima(c.signal, c.smoothed, c.radius), c.expected);
    EXPECT_EQ(findMinima({3, 1, 3, 0, 3}, {3, 1, 3, 0, 3}, 1), (std::vector<int>{1, 3}));
  }

  TEST(GatingSignals, DetrendLevelsEverySegmentBetweenMinima)
  {
    expectSignal(detrendAndNormalize({0, 2, 3, 2, 1, 3, 2}, {0, 4}), {0, 0.7, 1, 0.5, 0, 2, 1});
    // One entry: no segment, only the shift to the snapped minimum (2 → 1) and the division by the value there.
    expectSignal(detrendAndNormalize({4, 3, 2, 3, 5}, {1}), {2, 1, 0, 1, 3});
    std::vector<double> const zero = detrendAndNormalize({4, 3, 2, 3, 5}, {2});
    EXPECT_TRUE(std::isnan(zero[2])) << "0 / 0 at the minimum itself";
    EXPECT_TRUE(std::isinf(zero[0]));
    expectSignal(detrendAndNormalize({4, 3}, {}), {4, 3}); // no minima, nothing to level
  }

  TEST(GatingSignals, SequenceShiftAlignsALaggingSignal)
  {
    std::vector<double> const a = {0, 1, 3, 1, 0, 0, 0, 0, 0, 0};
    std::vector<double> const b = {0, 0, 0, 0, 1, 3, 1, 0, 0, 0}; // a delayed by 3
    double ratio = -1.0;
    std::vector<double> shifted;
    EXPECT_EQ(sequenceShift(a, b, ratio, &shifted), -3);
    expectSignal(shifted, {0, 1, 3, 1, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(std::isinf(ratio)) << "e(0) is 0 here";

    std::vector<double> const c = {1, 2, 3, 2, 1, 2};
    EXPECT_EQ(sequenceShift(c, c, ratio, nullptr), 0);
    EXPECT_DOUBLE_EQ(ratio, 1.0);
    ratio = 7.0;
    EXPECT_EQ(sequenceShift(a, c, ratio, &shifted), 0);
    EXPECT_EQ(ratio, 7.0) << "different lengths change nothing";
  }

  TEST(GatingSignals, StrictMinimaNeedTwoHigherValuesOnBothSides)
  {
    EXPECT_EQ(findStrictMinima({5, 4, 1, 4, 5, 4, 1, 4, 5}), (std::vector<int>{2, 6}));
    EXPECT_EQ(findStrictMinima({5, 4, 1, kNaN, 5, 4, 1, 4}), (std::vector<int>{})) << "NaN blocks; the end is too near";
    EXPECT_EQ(findStrictMinima({1, 0, 1, 2}), (std::vector<int>{}));
  }

  TEST(GatingSignals, StandoutMaximaMustReachMoreThanAThirdOfBothNeighbours)
  {
    std::vector<double> signal(10, 0.0);
    signal[1] = 1.0, signal[3] = 0.3, signal[5] = 1.0, signal[7] = 0.36, signal[9] = 1.0;
    EXPECT_EQ(keepStandoutMaxima(signal, {1, 3, 5, 7, 9}), (std::vector<int>{5, 7}));
    EXPECT_EQ(keepStandoutMaxima(signal, {1, 5}), (std::vector<int>{}));
  }

  TEST(GatingSignals, BandWidthFollowsTheDominantRate)
  {
    // 401 frames over 20 s: 3.9 s are 78 frames (the constant is exactly 78 frame times), a cycle at 15 per minute
    // is ⌈401 · 3 / 15⌉ = 81 frames.
    std::vector<double> rates, magnitudes;
    for (int k = 0; k <= 200; ++k)
      rates.push_back(k * 3.0), magnitudes.push_back(k == 5 ? 10.0 : 1.0);
    BandWidthEstimate estimate = bandWidthFromSpectrum(magnitudes, rates, 10.0, 120.0, 401, 20.0);
    EXPECT_TRUE(estimate.found);
    EXPECT_EQ(estimate.width, 78);

    // A peak at bin 6 (18 per minute, 67 frames) after one at bin 3 (9 per minute, 134 frames) of more than 0.8 of
    // its height is taken for its harmonic: bin 3 counts, bounded by the 78 frames of 3.9 s.
    magnitudes.assign(201, 1.0);
    magnitudes[3] = 9.0, magnitudes[6] = 10.0;
    EXPECT_EQ(bandWidthFromSpectrum(magnitudes, rates, 5.0, 120.0, 401, 20.0).width, 78);
    magnitudes[3] = 7.0;
    EXPECT_EQ(bandWidthFromSpectrum(magnitudes, rates, 5.0, 120.0, 401, 20.0).width, 67) << "not above 0.8";

    // Peaks outside the range are ignored; without a peak the time-based width remains, at least 5.
    magnitudes.assign(201, 0.0);
    magnitudes[2] = 5.0;
    estimate = bandWidthFromSpectrum(magnitudes, rates, 10.0, 120.0, 401, 20.0);
    EXPECT_FALSE(estimate.found);
    EXPECT_EQ(estimate.width, 78);
    EXPECT_EQ(bandWidthFromSpectrum(magnitudes, rates, 10.0, 120.0, 11, 10.0).width, 5) << "a time-based width of 4";
    EXPECT_EQ(bandWidthFromSpectrum(magnitudes, rates, 10.0, 120.0, 11, 0.0).width, 250);
  }

  TEST(GatingSignals, TensorsCarryTheValuesAndTheirName)
  {
    auto tensor = toTensor({1.5, 2.5}, "signal");
    EXPECT_EQ(tensor->name(), "signal");
    EXPECT_EQ(tensor->values(), (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(indicesToDeltaPeaks({1, 3}, "peaks", 5)->values(), (std::vector<double>{0, 1, 0, 1, 0}));
  }
} // namespace
