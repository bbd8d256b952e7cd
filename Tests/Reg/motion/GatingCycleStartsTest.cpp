// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/GatingCycleStarts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Tarvonix;

namespace
{
  TEST(GatingCycleStarts, MinimaOfBothBandsArePairedWithinTheRadius)
  {
    EXPECT_EQ(GatingCycleStarts::matchMinima({10, 30}, {12, 31, 33}, 5), (std::vector<int>{11, 30, 31}));
    EXPECT_EQ(GatingCycleStarts::matchMinima({10}, {16}, 5), (std::vector<int>{}));
    EXPECT_EQ(GatingCycleStarts::matchMinima({-3}, {0}, 5), (std::vector<int>{-1})) << "truncated toward zero";
  }

  TEST(GatingCycleStarts, HistogramFitKeepsTheCommonPhaseAndFillsGaps)
  {
    GatingCycleStarts::Placement const placement = GatingCycleStarts::histogramFit({11, 21, 30, 52}, 10.0);
    EXPECT_EQ(placement.starts, (std::vector<int>{11, 21, 30, 41, 52}));
    EXPECT_DOUBLE_EQ(placement.offset / 10.0, 1.1);

    EXPECT_EQ(GatingCycleStarts::histogramFit({17}, 10.0).starts, (std::vector<int>{17}));
    EXPECT_TRUE(GatingCycleStarts::histogramFit({}, 10.0).starts.empty());
    // Far from the common phase: 15 lies half a period off the phase of 10, 20 and 30.
    EXPECT_EQ(GatingCycleStarts::histogramFit({10, 15, 20, 30}, 10.0).starts, (std::vector<int>{10, 15, 20, 30}))
        << "5 frames off is still kept (not above 5)";
  }

  TEST(GatingCycleStarts, GridPointsSnapToNearbyMinimaOrAreRounded)
  {
    std::vector<int> expected;
    for (int k = 0; k < 10; ++k)
      expected.push_back(3 + 10 * k);
    EXPECT_EQ(GatingCycleStarts::snapGridToMinima({}, 2.5, 10.0, 10, 100), expected);
    EXPECT_EQ(GatingCycleStarts::snapGridToMinima({16, 30}, 2.5, 10.0, 10, 100)[1], 16) << "3.5 frames away";
    EXPECT_EQ(GatingCycleStarts::snapGridToMinima({16, 30}, 2.5, 10.0, 10, 100)[2], 23) << "both 5 or more away";
    EXPECT_EQ(GatingCycleStarts::snapGridToMinima({20, 25}, 2.5, 10.0, 10, 100)[2], 20) << "the first of equals";
    EXPECT_EQ(GatingCycleStarts::snapGridToMinima({}, 8.0, 10.0, 10, 95).size(), 9u) << "98 lies beyond the frames";
  }

  TEST(GatingCycleStarts, GridFitFindsTheOffsetThatReachesEveryMinimum)
  {
    // Grid points count as matched within 2 frames of a minimum. Minima alternating one frame either side of the
    // true offset leave a single window of offsets that matches every grid point, a window narrower than the
    // 2-frame reach of perfectly regular minima.
    struct Case
    {
      char const* what;
      std::vector<int> minima;
      double period;
      int cycles;
      double lowest, highest; // the offsets that reach every minimum
    };
    auto alternating = [](int first, int period, int count)
    {
      std::vector<int> minima;
      for (int k = 0; k < count; ++k)
        minima.push_back(first + period * k + (k % 2 ? 1 : -1));
      return minima;
    };
    Case const cases[] = {
        {"7 ± 1 in a period of 10", alternating(7, 10, 10), 10.0, 10, 6.0, 8.0},
        {"3 ± 1 in a period of 16", alternating(3, 16, 6), 16.0, 6, 2.0, 4.0},
        {"12 ± 1 in a period of 20, two minima missing",
         [&]
         {
           std::vector<int> minima = alternating(12, 20, 8);
           minima.erase(minima.begin() + 3);
           minima.erase(minima.begin() + 5);
           return minima;
         }(),
         20.0, 8, 11.0, 13.0},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.what);
      double const offset = GatingCycleStarts::fitGridOffset(c.minima, c.period, c.cycles);
      EXPECT_GE(offset, c.lowest);
      EXPECT_LE(offset, c.highest);
      // Every grid point that has a minimum near it reaches one.
      for (int k = 0; k < c.cycles; ++k)
      {
        double const point = offset + k * c.period;
        double nearest = 1e9;
        for (int m : c.minima)
          nearest = std::min(nearest, std::abs(point - m));
        if (nearest < c.period / 2)
        {
          EXPECT_LE(nearest, 2.0) << "grid point " << point;
        }
      }
      EXPECT_EQ(GatingCycleStarts::fitGridOffset(c.minima, c.period, c.cycles), offset) << "runs repeat";
    }
  }

  TEST(GatingCycleStarts, DescentFollowsTheSignalDownhill)
  {
    std::vector<double> const signal = {5, 4, 3, 4, 6, 2, 1, 3};
    EXPECT_EQ(GatingCycleStarts::descendToMinimum(signal, 0), 2);
    EXPECT_EQ(GatingCycleStarts::descendToMinimum(signal, 4), 6);
    EXPECT_EQ(GatingCycleStarts::descendToMinimum(signal, 3), 2);
  }

  TEST(GatingCycleStarts, StartsGoWhereTheJointSimilarityIsLowestCycleAfterCycle)
  {
    // One cycle of 12 frames of the higher similarity to the frames before and after, as a brain slice breathing
    // with a cos⁴ pulse gives it from the start of inhaling: a sharp dip at the peak (frame 4), the long rest no
    // lower than its neighbourhood (frames 9 to 11).
    std::vector<double> const cycle = {0.977, 0.913, 0.894, 0.800, 0.780, 0.881,
                                       0.896, 0.977, 0.941, 0.878, 0.866, 0.929};
    auto const repeated = [&](int frames)
    {
      std::vector<double> signal;
      for (int i = 0; i < frames; ++i)
        signal.push_back(cycle[static_cast<std::size_t>(i % 12)]);
      return signal;
    };
    double const nan = std::nan("");
    std::vector<double> const regular = repeated(48);
    std::vector<double> edge = regular;
    edge[0] = nan;   // the first frame has no frames before it
    edge[3] = 0.770; // nor a full band: its value lies a frame off, in the first cycle only
    std::vector<double> stretched; // cycles of 10.5 frames: the grid rounds 4, 14.5, 25, 35.5 to 4, 15, 25, 36
    for (int i = 0; i < 42; ++i)
      stretched.push_back(std::abs(std::fmod(i - 4.0 + 10.5, 10.5)) < 0.75 ? 0.7 : 0.9);

    struct Case
    {
      char const* name;
      std::vector<double> joint;
      double period;
      int phase;
      std::vector<int> starts;
    };
    Case const cases[] = {
        {"the sharp turn, not the rest", regular, 12.0, 4, {4, 16, 28, 40}},
        {"a frame off at the first cycle only", edge, 12.0, 4, {4, 16, 28, 40}},
        {"a period between frames", stretched, 10.5, 4, {4, 15, 25, 36}},
        {"no finite value", std::vector<double>(30, nan), 10.0, -1, {}},
        {"no period", regular, 0.5, -1, {}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(GatingCycleStarts::lowestPhase(c.joint, c.period), c.phase);
      EXPECT_EQ(GatingCycleStarts::startsAtLeastSimilarFrames(c.joint, c.period), c.starts);
    }
  }

  TEST(GatingCycleStarts, PhasesRiseFromEachCycleStartToTheNext)
  {
    FrameMatches matches(10, {0, 0});
    matches[2][1] = 6;
    matches[6][1] = 10;
    std::vector<double> const phases = computePhaseValues(matches, 10, 2);
    std::vector<double> const expected = {0.5, 0.75, 0, 0.25, 0.5, 0.75, 0, 0.25, 0.5, 0.75};
    ASSERT_EQ(phases.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_DOUBLE_EQ(phases[i], expected[i]) << i;

    // A start whose next match lies before it gives no cycle length: no phase instead of an endless wrap.
    FrameMatches backwards(4, {0, 0});
    backwards[2][1] = 1;
    std::vector<double> const none = computePhaseValues(backwards, 4, 2);
    EXPECT_TRUE(std::isnan(none[0]));
    EXPECT_EQ(none[2], 0.0);
  }
} // namespace
