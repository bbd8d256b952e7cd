// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/PeriodProfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

using namespace Tarvonix;

namespace
{
  /// Frames of a motion whose displacement follows a raised cosine of `period` frames: the way in passes the places
  /// of the way out, so a frame looks like its mirror frame of the same cycle as much as like the frame one period
  /// on. The similarity falls with the distance of the two displacements, less a drift per frame of lag, with seeded
  /// noise per pair.
  struct MirroredMotion
  {
    double period = 14.0;
    double startPhase = 0.1;
    double driftPerLag = 0.0;
    double noise = 0.0;
    unsigned seed = 1;
    bool moving = true;

    double displacement(int frame) const
    {
      double const u = startPhase + frame / period;
      return moving ? 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * u)) : 0.0;
    }

    PeriodProfile::Similarity similarity(int n) const
    {
      return [this, n](int frame, int lag)
      {
        if (lag < 1 || frame - lag < 0 || frame >= n)
          return std::numeric_limits<double>::quiet_NaN();
        std::mt19937 random(seed * 7919u + static_cast<unsigned>(frame * 131 + lag));
        double const d = displacement(frame) - displacement(frame - lag);
        double const jitter = noise > 0.0 ? std::normal_distribution<double>(0.0, noise)(random) : 0.0;
        return 0.95 - 1.5 * d * d - driftPerLag * lag + jitter;
      };
    }
  };

  TEST(PeriodProfile, FindsTheMotionsOwnPeriodWhereMirrorFramesLookAlike)
  {
    struct Case
    {
      char const* name;
      MirroredMotion motion;
      int frames;
    };
    Case const cases[] = {
        {"14 frames", {14.0}, 60},
        {"14 frames, from another phase", {14.0, 0.4}, 60},
        {"4 frames", {4.0, 0.3}, 40},
        {"5 frames", {5.0, 0.3}, 42},
        {"6 frames", {6.0, 0.3}, 42},
        {"4.5 frames: no lag pairs frames of one phase", {4.5, 0.2}, 45},
        {"7.7 frames", {7.7, 0.6}, 64},
        {"19.5 frames, over three cycles", {19.5, 0.9}, 60},
        {"10 frames with drift", {10.0, 0.2, 0.01}, 60},
        {"10 frames with noise", {10.0, 0.2, 0.0, 0.03, 5}, 60},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      PeriodProfile const profile(c.motion.similarity(c.frames), c.frames, c.frames / 2 + 1);
      EXPECT_NEAR(profile.period(), c.motion.period, 0.05 * c.motion.period);
    }
  }

  TEST(PeriodProfile, ShowsNoPeriodWithoutARepeatingMotionOrWithinTwoCycles)
  {
    MirroredMotion still;
    still.moving = false;
    still.noise = 0.02;
    EXPECT_EQ(PeriodProfile(still.similarity(60), 60, 31).period(), 0.0) << "noise alone";

    MirroredMotion drifting{14.0, 0.1, 0.02};
    drifting.moving = false;
    EXPECT_EQ(PeriodProfile(drifting.similarity(60), 60, 31).period(), 0.0) << "frames drifting apart";

    MirroredMotion const slow{20.0, 0.1};
    EXPECT_EQ(PeriodProfile(slow.similarity(36), 36, 19).period(), 0.0) << "under two cycles";

    PeriodProfile const empty([](int, int) { return std::numeric_limits<double>::quiet_NaN(); }, 30, 16);
    EXPECT_TRUE(std::isnan(empty.at(3)));
    EXPECT_EQ(empty.period(), 0.0);
  }

  TEST(PeriodProfile, MatchesFramesOnePeriodApartAlsoWhereTheSequenceEnds)
  {
    // A spacing of 13 frames near the middle pulls one match off the period; near the end the window reaches past
    // the last frame, and the frame one period on stands in rather than the last frame the sequence holds.
    int const n = 40;
    MirroredMotion const motion{14.0, 0.1};
    PeriodProfile::Similarity const base = motion.similarity(n);
    auto const similarity = [&](int frame, int lag) { return frame == 20 && lag == 13 ? 0.99 : base(frame, lag); };
    FrameMatches const matches = matchFramesAtPeriod(similarity, n, 14.0);
    ASSERT_EQ(matches.size(), 40u);
    EXPECT_EQ(matches[3][1], 17);
    EXPECT_EQ(matches[17][0], 3);
    EXPECT_EQ(matches[7][1], 20) << "the pair most alike within a fifth of a period";
    EXPECT_EQ(matches[27][1], 41) << "the window reaches past frame 39: one period on, outside the sequence";
    EXPECT_EQ(matches[24][1], 38);
    EXPECT_EQ(matches[2][0], -12);
  }
} // namespace
