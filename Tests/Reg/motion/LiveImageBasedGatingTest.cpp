// SPDX-License-Identifier: Apache-2.0
#include "MotionTestSupport.h"
#include "Support/BreathingSequencePhantom.h"
#include "Support/ScopedLogLevel.h"

#include "Reg/motion/LiveImageBasedGating.h"
#include "Reg/motion/LiveImageBasedGatingTestAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <ostream>
#include <string>

using namespace Tarvonix;

namespace
{
  using PhaseChoice = LiveImageBasedGating::PhaseChoice;

  /// A phase history of `n` distinct values.
  std::vector<double> history(int n)
  {
    // The entries rise in steps of 0.001, so 99 of them end at 0.098 and none equals another. A
    // test that needs a repeated phase has to write it in by hand, and an index found by comparing
    // phases can only stem from that one entry.
    std::vector<double> values(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      values[static_cast<std::size_t>(i)] = i / 1000.0;
    return values;
  }

  TEST(LiveImageBasedGating, ThePhaseIsReadOneRoundedPeriodBack)
  {
    // The history holds frames 0 to 98, so the frame being placed is number 99. One period of
    // 10.3, rounded to 10, leads back from there to index 99 − 10 = 89.
    std::vector<double> h = history(99);
    // Only the new frame's row among the maxima: the position is observed as it is.
    PhaseChoice choice = LiveImageBasedGating::choosePhase({98}, 0, h, 10.3);
    EXPECT_EQ(choice.index, 89);
    // The estimate moves slowly: 99 parts of the old period and one part of the observed distance
    // of 10 rows give (1019.7 + 10) / 100 = 10.297.
    EXPECT_DOUBLE_EQ(choice.periodEstimate, (99 * 10.3 + 10) / 100);

    // Rounded up by more than 0.4 onto a phase that repeats the last one: one frame later.
    h[88] = h[98];
    // 10.55 rounds up to 11, which points at 99 − 11 = 88. As entry 88 now equals the last phase,
    // the result steps on to 89; without that step the new frame would show the same phase as the
    // frame before it.
    EXPECT_EQ(LiveImageBasedGating::choosePhase({98}, 0, h, 10.55).index, 89);
    h = history(99);
    // The distinct values have to be restored first. With nothing repeated, the same rounding
    // stays at 88, which shows that the step depends on the equal phases and not on the rounding
    // alone.
    EXPECT_EQ(LiveImageBasedGating::choosePhase({98}, 0, h, 10.55).index, 88);

    // A rounding of 0.45 from 0.55 onto the last phase itself moves past the history: no phase.
    EXPECT_EQ(LiveImageBasedGating::choosePhase({98}, 0, h, 0.55).index, -1);
    // A period longer than the history would point at 99 − 120 = −21, and −1 is the answer for
    // that too. A caller has to check for −1 before it uses the index.
    EXPECT_EQ(LiveImageBasedGating::choosePhase({98}, 0, h, 120.0).index, -1);
  }

  TEST(LiveImageBasedGating, TheEstimateFollowsANearbyMaximum)
  {
    // The second argument is the position of the new frame's own row, 98, within the list of
    // maxima. It changes with the length of the list in the calls below.
    std::vector<double> const h = history(99);
    // One period back is index 89, and the maximum at 80 lies 9 rows from it. It is left out of
    // the estimate, which keeps its 10.0.
    PhaseChoice const far = LiveImageBasedGating::choosePhase({80, 98}, 1, h, 10.0);
    EXPECT_EQ(far.index, 89);
    EXPECT_DOUBLE_EQ(far.periodEstimate, 10.0) << "9 rows away is more than a fifth of a period";
    // The maximum at 87 lies exactly 2 rows from 89, and the limit itself still counts. It is 99 −
    // 87 = 12 rows back, so the estimate becomes (990 + 12) / 100 = 10.02.
    PhaseChoice const near = LiveImageBasedGating::choosePhase({87, 98}, 1, h, 10.0);
    EXPECT_EQ(near.index, 89) << "the phase is still read one period back";
    EXPECT_DOUBLE_EQ(near.periodEstimate, 10.02) << "2 rows away is not more than 2.0";
    EXPECT_DOUBLE_EQ(LiveImageBasedGating::choosePhase({86, 92, 98}, 2, h, 10.0).periodEstimate, 10.0)
        << "86 and 92 lie 3 rows away, more than 2";
  }

  TEST(LiveImageBasedGating, ReplayMismatchComparesCycleLengthsInOrder)
  {
    // Builds phases from cycle lengths: each cycle climbs in steps of 1 / length and closes with a
    // 0.0 that also opens the next one. Lengths 10, 11 and 10 give 32 values with zeros at 0, 10,
    // 21 and 31, so the distances between zeros are the lengths put in.
    auto const phases = [](std::vector<int> const& lengths)
    {
      std::vector<double> values = {0.0};
      for (int length : lengths)
      {
        for (int k = 1; k < length; ++k)
          values.push_back(static_cast<double>(k) / length);
        values.push_back(0.0);
      }
      return values;
    };
    // Cycles are paired by position: 10 with 10 differs by nothing, 11 with 10 by one frame. The
    // third cycle has no partner in the second list and adds nothing.
    auto const mismatch =
        LiveImageBasedGatingTestAlgorithm::cycleLengthMismatch(phases({10, 11, 10}), phases({10, 10}));
    EXPECT_EQ(mismatch.total, 1);
    EXPECT_EQ(mismatch.absolute, 1);
    // Neither list returns to the start of a cycle, so there is no full cycle to measure and both
    // sums stay at zero.
    auto const none = LiveImageBasedGatingTestAlgorithm::cycleLengthMismatch({0.5, 0.7}, {0.1});
    EXPECT_EQ(none.total, 0);
    EXPECT_EQ(none.absolute, 0);
  }

  // A range that leaves nothing to replay, runs backwards or lies outside the sequence is refused before either
  // gating runs, naming the range and the sequence's frames: the default 0 79 on 80 frames replayed nothing and
  // reported success, 50 10 failed as if the frames had no timestamps.
  struct RangeCase
  {
    // Becomes the suffix of the generated test's name, so it has to be unique among the cases and
    // hold only letters, digits and underscores, as GoogleTest demands.
    char const* name;
    int frames;
    Eigen::Vector2i initRange;
    Eigen::Vector2i evalRange;
    // The whole message, compared word for word, and also searched for in the log behind a fixed
    // prefix. A change of wording in the algorithm has to be made here as well.
    char const* refusal;
  };

  // GoogleTest finds this overload through the argument's namespace and prints the case by its
  // name when a test fails. Without it the raw bytes of the struct would be shown.
  void PrintTo(RangeCase const& c, std::ostream* out)
  {
    *out << c.name;
  }

  class LiveReplayRanges : public ::testing::TestWithParam<RangeCase>
  {
  };

  TEST_P(LiveReplayRanges, AreRefusedNamingTheRangeAndTheFrames)
  {
    RangeCase const& c = GetParam();
    Testing::BreathingSequencePhantom phantom;
    // The algorithm below gets a plain pointer into this sequence, so the sequence is declared
    // first and thereby outlives it.
    Testing::BreathingSequencePhantom::Sequence const sequence = phantom.sequence({c.frames});
    // The expected messages quote the number of frames, so a phantom of another length would make
    // the comparisons below meaningless; hence an assertion that ends the test.
    ASSERT_EQ(sequence.set->size(), c.frames);
    LiveImageBasedGatingTestAlgorithm replay(sequence.set.get());
    Properties settings;
    settings.setParam("initRange", c.initRange);
    settings.setParam("evalRange", c.evalRange);
    replay.configure(&settings);
    // The refusal can be asked for as soon as the settings are configured, before compute() is
    // called.
    EXPECT_EQ(replay.inputRefusal(), c.refusal);
    // Refused before anything runs: no GL is needed to see it.
    Log::ScopedCapture capture;
    replay.compute();
    // InvalidInput marks settings turned down beforehand; a run that starts and then breaks off
    // reports Error instead, as the evalRange test further down expects.
    EXPECT_EQ(replay.status(), Algorithm::InvalidInput);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", std::string("The live gating test cannot run: ") + c.refusal));
    EXPECT_TRUE(replay.takeOutput().empty());
    EXPECT_TRUE(replay.estimatedPhases().empty());
  }

  // Both ends of a range count: 10 to 23 is 14 frames, one short of the 15 needed, and 85 to 120
  // cut at frame 90 leaves 6. Where several refusals could apply, the case fixes which one is
  // given: 0 79 on a single frame is answered with the length of the sequence, not with the range.
  INSTANTIATE_TEST_SUITE_P(
      LiveImageBasedGatingTestAlgorithm, LiveReplayRanges,
      ::testing::Values(
          RangeCase{"DefaultOn80Frames",
                    80,
                    {0, 79},
                    {0, 0},
                    "initRange is 0 79, which leaves no frame to replay: the sequence has 80 frames (0 … 79) and the "
                    "frames after the range's last are replayed; end the range before frame 79"},
          RangeCase{"PastTheEnd",
                    91,
                    {0, 200},
                    {0, 0},
                    "initRange is 0 200, which leaves no frame to replay: the sequence has 91 frames (0 … 90) and the "
                    "frames after the range's last are replayed; end the range before frame 90"},
          RangeCase{"Reversed",
                    91,
                    {50, 10},
                    {0, 0},
                    "initRange is 50 10: its first frame lies after its last; give the first and the last frame, the "
                    "first not after the last"},
          RangeCase{"BeforeTheFirstFrame",
                    91,
                    {-20, -5},
                    {0, 0},
                    "initRange is -20 -5: it lies outside the sequence, whose frames are 0 … 90"},
          RangeCase{"EvalRangeReversed",
                    91,
                    {0, 40},
                    {60, 45},
                    "evalRange is 60 45: its first frame lies after its last; give the first and the last frame, the "
                    "first not after the last"},
          RangeCase{"EvalRangePastTheEnd",
                    91,
                    {0, 40},
                    {95, 120},
                    "evalRange is 95 120: it lies outside the sequence, whose frames are 0 … 90"},
          // Fewer frames than the live gating sets up on, counted after the cut: the setup failed after the whole
          // offline gating had run (a failed evalRange setup even reported success).
          RangeCase{"InitRangeOfOneFrame",
                    91,
                    {40, 40},
                    {0, 0},
                    "initRange is 40 40: it holds 1 frame, and the live gating needs at least 15 to set up (in "
                    "practice three motion cycles)"},
          RangeCase{"InitRangeCutToOneFrame",
                    91,
                    {-5, 0},
                    {0, 0},
                    "initRange is -5 0, cut to the sequence's frames 0 … 0: it holds 1 frame, and the live gating "
                    "needs at least 15 to set up (in practice three motion cycles)"},
          RangeCase{"InitRangeOneFrameShort",
                    91,
                    {10, 23},
                    {0, 0},
                    "initRange is 10 23: it holds 14 frames, and the live gating needs at least 15 to set up (in "
                    "practice three motion cycles)"},
          RangeCase{"EvalRangeOfTwoFrames",
                    91,
                    {0, 59},
                    {89, 90},
                    "evalRange is 89 90: it holds 2 frames, and the live gating needs at least 15 to set up (in "
                    "practice three motion cycles)"},
          RangeCase{"EvalRangeCutToSixFrames",
                    91,
                    {0, 59},
                    {85, 120},
                    "evalRange is 85 120, cut to the sequence's frames 85 … 90: it holds 6 frames, and the live gating "
                    "needs at least 15 to set up (in practice three motion cycles)"},
          RangeCase{"EvalRangeCutToOneFrame",
                    91,
                    {0, 59},
                    {90, 95},
                    "evalRange is 90 95, cut to the sequence's frames 90 … 90: it holds 1 frame, and the live gating "
                    "needs at least 15 to set up (in practice three motion cycles)"},
          RangeCase{"OneFrame",
                    1,
                    {0, 79},
                    {0, 0},
                    "the live gating test needs a sequence of at least two frames; it has 1"}),
      [](::testing::TestParamInfo<RangeCase> const& info) { return std::string(info.param.name); });

  // Setting up through MotionGLTest registers the similarity measures before each test, which the
  // plain parameterised tests above do without.
  class LiveImageBasedGatingGL : public Testing::MotionGLTest
  {
  protected:
    static constexpr int kPeriod = 16;
    // Hides the base class's member of the same name, so `phantom` means the breathing phantom in
    // these tests and not the MotionSequencePhantom.
    Testing::BreathingSequencePhantom phantom;
  };

  // A range reaching past either end of the sequence is cut to it, and the run says which frames it takes.
  TEST_F(LiveImageBasedGatingGL, ARangeReachingOutsideTheSequenceIsCutSayingSo)
  {
    Testing::BreathingSequencePhantom::Sequence const sequence = phantom.regular(5, kPeriod);
    ASSERT_EQ(sequence.set->size(), 80);
    LiveImageBasedGatingTestAlgorithm replay(sequence.set.get());
    Properties settings;
    // Cut to 0 … 47 this is 48 frames, three whole cycles of 16, and it leaves frames 48 to 79 to
    // be replayed. The evalRange below is cut to 40 … 79, which is 40 frames.
    settings.setParam("initRange", Eigen::Vector2i(-5, 47));
    settings.setParam("evalRange", Eigen::Vector2i(40, 200));
    replay.configure(&settings);
    // Overlapping the sequence is enough to be accepted; only a range wholly outside it, such as
    // -20 -5 above, is refused.
    ASSERT_EQ(replay.inputRefusal(), "");
    Log::ScopedCapture capture;
    replay.compute();
    EXPECT_TRUE(capture.sink().contains(Log::Warning, "",
                                        "initRange -5 47 reaches outside the sequence's frames 0 … 79: frames 0 … 47 "
                                        "are taken"));
    EXPECT_TRUE(capture.sink().contains(Log::Warning, "",
                                        "evalRange 40 200 reaches outside the sequence's frames 0 … 79: frames 40 … "
                                        "79 are taken"));
  }

  // An evalRange long enough to be let through but too short a stretch of the motion to set the live gating up fails
  // the run: the updates went on from the half-done setup and the run reported success.
  TEST_F(LiveImageBasedGatingGL, AnEvalRangeThatSetsNothingUpFailsTheRun)
  {
    Testing::BreathingSequencePhantom::Sequence const sequence = phantom.regular(5, kPeriod);
    LiveImageBasedGatingTestAlgorithm replay(sequence.set.get());
    Properties settings;
    settings.setParam("initRange", Eigen::Vector2i(0, 47));
    // Frames 60 to 74 are exactly 15, the least that passes the check of the ranges, yet one fewer
    // than the 16 frames of a single cycle.
    settings.setParam("evalRange", Eigen::Vector2i(60, 74));
    replay.configure(&settings);
    ASSERT_EQ(replay.inputRefusal(), "");
    Log::ScopedCapture capture;
    replay.compute();
    EXPECT_EQ(replay.status(), Algorithm::Error);
    EXPECT_TRUE(capture.sink().contains(
        Log::Error, "", "The live gating test stops: the live gating found no phases on evalRange frames 60 … 74"));
    EXPECT_TRUE(replay.takeOutput().empty());
    EXPECT_TRUE(replay.estimatedPhases().empty());
  }

  TEST_F(LiveImageBasedGatingGL, WithoutTimestampsNothingIsInitialisedAndUpdatesGiveNoPhase)
  {
    LiveImageBasedGating live;
    // The temporary sequence lives until the end of the full expression, so its image is still
    // valid while update() runs. NaN is how update() says that it has no phase.
    EXPECT_TRUE(std::isnan(live.update(phantom.regular(1, 1).set->getShared(0), 0.0))) << "before any initialisation";
    SharedImageSet sweep;
    auto const sequence = phantom.regular(1, 4);
    // The frames are added without setTimestamp, unlike in the tests below; that alone is what the
    // initialisation is to complain about, and the logged message confirms the reason.
    for (int i = 0; i < 4; ++i)
      sweep.add(sequence.set->getShared(i));
    Log::ScopedCapture capture;
    EXPECT_TRUE(live.initialize(sweep, nullptr).empty());
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Initialization sequence doesn't contain timestamps!"));
    EXPECT_FALSE(live.simBand());
    EXPECT_TRUE(std::isnan(live.update(sequence.set->getShared(0), 1.0)));
  }

  TEST_F(LiveImageBasedGatingGL, InitialisesOnASweepAndFollowsNewFrames)
  {
    Testing::BreathingSequencePhantom::Sequence const sequence = phantom.regular(5, kPeriod);
    SharedImageSet sweep;
    int const initial = 3 * kPeriod;
    for (int i = 0; i < initial; ++i)
    {
      sweep.add(sequence.set->getShared(i));
      sweep.setTimestamp(sequence.set->timestamp(i), i);
    }

    LiveImageBasedGating live;
    live.setSimBandWidth(kPeriod - 2); // used as it is: no 60 % rule here
    GatingMetadata given;
    // Set apart from the true 16 on purpose: the live estimate has to start from this 12, while
    // the period written back into the component has to be the one found.
    given.period = 12.0;
    given.phaseOffset = 0.25;
    Testing::ScopedLogLevel const verbose(Log::Info);
    Log::ScopedCapture capture;
    std::vector<double> const phases = live.initialize(sweep, &given);
    ASSERT_EQ(phases.size(), static_cast<std::size_t>(initial));
    EXPECT_EQ(phases[3], 0.0) << "the given offset and period put the first start at round(12 · 0.25)";
    EXPECT_EQ(live.currentPeriodEstimate(), 12.0);
    EXPECT_NEAR(live.currentRatePerMinEstimate(), 30.0, 2.0);
    // The metadata is both input and output: its period and offset are read first, then its phases
    // and period are overwritten with the results.
    EXPECT_EQ(given.phases, phases);
    EXPECT_NEAR(given.period, kPeriod, 0.5) << "the component holds the period found";
    EXPECT_TRUE(capture.sink().containsText("Initialising to a period of "));
    auto const band = live.simBand();
    ASSERT_TRUE(band);
    EXPECT_EQ(band->width(), kPeriod - 2);
    // The band has one row per frame of the sweep, here 48.
    EXPECT_EQ(band->height(), initial);
    EXPECT_FALSE(sweep.components().get<GatingMetadata>()) << "the sweep itself is not changed";

    // Without a given metadata the computed period counts; the band width stays as configured.
    std::vector<double> const own = live.initialize(sweep, nullptr);
    ASSERT_EQ(own.size(), static_cast<std::size_t>(initial));
    EXPECT_NEAR(live.currentPeriodEstimate(), kPeriod, 0.5);
    EXPECT_EQ(live.simBandWidth(), kPeriod - 2);

    // Every replayed frame shows the phase of the frame one period earlier.
    std::vector<double> all = own;
    for (int g = initial; g < sequence.set->size(); ++g)
    {
      // `all` starts with one phase per sweep frame, so after this push the last entry has index
      // g, and g − kPeriod is the same place one cycle earlier.
      all.push_back(live.update(sequence.set->getShared(g), sequence.set->timestamp(g)));
      double const difference = all.back() - all[static_cast<std::size_t>(g - kPeriod)];
      // Phases wrap at one, so whole cycles are taken off first: 0.02 against 0.98 gives −0.96,
      // rounds to −1 and leaves 0.04. The limit is one and a half frames, 1.5 / 16 ≈ 0.094. A NaN
      // from update() fails the comparison too.
      EXPECT_LE(std::abs(difference - std::round(difference)), 1.5 / kPeriod) << g;
      EXPECT_EQ(live.simBand()->height(), initial) << "the band keeps its height";
    }
    EXPECT_NEAR(live.currentPeriodEstimate(), kPeriod, 1.0);
  }

  TEST_F(LiveImageBasedGatingGL, UpdatesGoOnWithTheMaximaPerCycleThatFoundThePeriodAndTheSettingStaysAsSet)
  {
    Testing::BreathingSequencePhantom::Sequence const sequence = phantom.regular(5, kPeriod);
    SharedImageSet sweep;
    int const initial = 3 * kPeriod;
    for (int i = 0; i < initial; ++i)
    {
      sweep.add(sequence.set->getShared(i));
      sweep.setTimestamp(sequence.set->timestamp(i), i);
    }
    LiveImageBasedGating live;
    live.setSimBandWidth(kPeriod - 2);
    live.setMinimalPhases(1); // the cos⁴ pulse passes its own frames twice a cycle: matched at half cycles first
    Log::ScopedCapture quiet;
    // Writes the settings into fresh properties, as saving would. The fallback of −1 differs from
    // the 1 that was set, so a missing entry shows up as well.
    auto const settingAfterwards = [&]
    {
      Properties configuration;
      live.configuration(&configuration);
      return configuration.paramOr("minimalPhases", -1);
    };

    // Twice, as a replay initialises once more: each time from the value set, not from the last one doubled.
    for (int round = 0; round < 2; ++round)
    {
      SCOPED_TRACE(round);
      ASSERT_EQ(live.initialize(sweep, nullptr).size(), static_cast<std::size_t>(initial));
      EXPECT_EQ(live.phasesPerCycle(), 2) << "two similarity maxima per cycle gave the whole cycle";
      EXPECT_NEAR(live.currentPeriodEstimate(), kPeriod, 0.5);
      EXPECT_EQ(live.minimalPhases(), 1);
      EXPECT_EQ(settingAfterwards(), 1) << "the saved configuration keeps what the user set";
    }

    std::vector<double> all = live.initialize(sweep, nullptr);
    // Frames 48 to 79 are two more cycles, enough for a value of phasesPerCycle lost during the
    // updates to show in the checks after the loop.
    for (int g = initial; g < sequence.set->size(); ++g)
    {
      all.push_back(live.update(sequence.set->getShared(g), sequence.set->timestamp(g)));
      double const difference = all.back() - all[static_cast<std::size_t>(g - kPeriod)];
      EXPECT_LE(std::abs(difference - std::round(difference)), 1.5 / kPeriod) << g;
    }
    EXPECT_EQ(live.phasesPerCycle(), 2) << "the updates read the value that found the period";
    EXPECT_NEAR(live.currentPeriodEstimate(), kPeriod, 1.0);
    EXPECT_EQ(settingAfterwards(), 1);
  }
} // namespace
