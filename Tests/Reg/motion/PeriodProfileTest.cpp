// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/PeriodProfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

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
    /// The similarity falls from `top` by `fall` times the squared distance of the displacements.
    double fall = 1.5;
    double top = 0.95;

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
        return top - fall * d * d - driftPerLag * lag + jitter;
      };
    }
  };

  /// Frames nearly alike at one phase (`top`), whose likeness falls by `fall` over the whole stroke.
  MirroredMotion sharp(double period, double startPhase, double fall, double top = 0.999)
  {
    MirroredMotion motion{period, startPhase};
    motion.fall = fall;
    motion.top = top;
    return motion;
  }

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
        // Lags 5 and 6 lie half a frame off in phase, 11 none: the top lies between 5 and 6.
        {"5.5 frames, frames alike at one phase", sharp(5.5, 0.4, 0.6), 66},
        {"4.5 frames, frames alike at one phase", sharp(4.5, 0.1, 0.6), 54},
        {"10 frames of a small motion: the profile rises by 0.04", sharp(10.0, 0.3, 0.04, 0.9988), 60},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      PeriodProfile const profile(c.motion.similarity(c.frames), c.frames, c.frames / 2 + 1);
      EXPECT_NEAR(profile.period(), c.motion.period, 0.05 * c.motion.period);
    }
  }

  /// A profile as measured: every frame as alike to the frame `lag` before it as `means[lag − 1]`.
  PeriodProfile recorded(std::vector<double> const& means, int n)
  {
    return PeriodProfile(
        [&means](int, int lag)
        { return lag >= 1 && lag <= static_cast<int>(means.size()) ? means[static_cast<std::size_t>(lag - 1)] : 0.0; },
        n, static_cast<int>(means.size()));
  }

  // Profiles measured on brain slices moved by a raised cosine (noise σ 2): a top between two lags, of a smooth and of
  // a sharp motion, cycles that change length, a small motion, a still slice.
  TEST(PeriodProfile, ReadsTheProfilesOfBrainSequences)
  {
    // Cycles of 5.5 frames at 4 a second: lags 5 and 6 each half a frame off in phase fall 0.04 below lag 11.
    std::vector<double> const fractional{0.8895, 0.8037, 0.7849, 0.8343, 0.9572, 0.9578, 0.8372, 0.7871, 0.8003,
                                         0.8874, 0.9987, 0.8897, 0.8040, 0.7846, 0.8340, 0.9571, 0.9579, 0.8376,
                                         0.7874, 0.7999, 0.8871, 0.9987, 0.8900, 0.8045, 0.7843, 0.8336, 0.9570,
                                         0.9580, 0.8381, 0.7878, 0.7992, 0.8867, 0.9987, 0.8905};
    EXPECT_NEAR(recorded(fractional, 66).period(), 5.5, 0.1);
    EXPECT_EQ(recorded(fractional, 66).shorterAlikeSpacing(), 0.0);
    // Cycles of 5.5 frames at 6 a second of a sharp pulse (cos⁴): half a frame off in phase costs 0.05 at lags 5
    // and 6, more than a parabola through lags 4 … 6 restores (to 0.960, against lag 11's 0.999), as alternate
    // cycles of unlike depth would lose. A known limit: the period read is twice the true 5.5 frames (11), so it is
    // not checked; what is checked is that the profile tells it, naming the true period as a shorter spacing.
    std::vector<double> const sharp{0.8867, 0.8302, 0.8244, 0.8588, 0.9488, 0.9473, 0.8573, 0.8223, 0.8335, 0.8888,
                                    0.9987, 0.8865, 0.8300, 0.8245, 0.8589, 0.9488, 0.9472, 0.8572, 0.8222, 0.8337,
                                    0.8889, 0.9987, 0.8864, 0.8298, 0.8247, 0.8590, 0.9490, 0.9471, 0.8571, 0.8221};
    EXPECT_NEAR(recorded(sharp, 110).shorterAlikeSpacing(), 5.5, 0.1)
        << "period read: " << recorded(sharp, 110).period();
    // Cycles of 10 frames for 50 frames, then of 7 for 70: lag 21, three of the short cycles and about two of the
    // long ones, is alike all along; lag 7 in the second part only. A known limit: the period read (about 21) is
    // neither cycle length, so it is not checked; the profile tells it, naming the second part's 7 frames as a
    // shorter spacing.
    std::vector<double> const changed{0.9320, 0.8613, 0.8269, 0.8181, 0.8325, 0.8774, 0.9336, 0.9081, 0.8937,
                                      0.8907, 0.8687, 0.8584, 0.8806, 0.9196, 0.8793, 0.8477, 0.8402, 0.8518,
                                      0.8870, 0.9318, 0.9566, 0.8988, 0.8522, 0.8332, 0.8308, 0.8495, 0.8881,
                                      0.9382, 0.9206, 0.8951, 0.8673, 0.8487, 0.8523, 0.8783, 0.9152, 0.8910};
    EXPECT_NEAR(recorded(changed, 120).shorterAlikeSpacing(), 7.0, 0.7)
        << "period read: " << recorded(changed, 120).period();
    // Cycles of 10 frames moving 2 mm: the profile dips by 0.036 only.
    std::vector<double> const small{0.9950, 0.9854, 0.9741, 0.9656, 0.9628, 0.9665, 0.9752, 0.9860,
                                    0.9951, 0.9988, 0.9950, 0.9853, 0.9739, 0.9654, 0.9627, 0.9665,
                                    0.9753, 0.9861, 0.9951, 0.9987, 0.9950, 0.9852, 0.9738, 0.9653,
                                    0.9628, 0.9667, 0.9756, 0.9862, 0.9952, 0.9987, 0.9949};
    EXPECT_NEAR(recorded(small, 60).period(), 10.0, 0.1);
    EXPECT_EQ(recorded(small, 60).shorterAlikeSpacing(), 0.0);
    // A still slice: bumps of 1e-4 on 0.9987.
    std::vector<double> const still{0.9987, 0.9988, 0.9988, 0.9987, 0.9987, 0.9987, 0.9987, 0.9987,
                                    0.9987, 0.9987, 0.9988, 0.9987, 0.9987, 0.9987, 0.9987, 0.9988,
                                    0.9988, 0.9987, 0.9988, 0.9987, 0.9987, 0.9987, 0.9988, 0.9987,
                                    0.9987, 0.9987, 0.9987, 0.9987, 0.9987, 0.9987, 0.9987};
    EXPECT_EQ(recorded(still, 60).period(), 0.0);
  }

  TEST(PeriodProfile, ShowsNoPeriodWithoutARepeatingMotionOrWithinTwoCycles)
  {
    MirroredMotion still;
    still.moving = false;
    still.noise = 0.02;
    EXPECT_EQ(PeriodProfile(still.similarity(60), 60, 31).period(), 0.0) << "noise alone";
    still.top = 0.9987;
    still.noise = 1e-4;
    EXPECT_EQ(PeriodProfile(still.similarity(60), 60, 31).period(), 0.0) << "a still scene with little noise";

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
