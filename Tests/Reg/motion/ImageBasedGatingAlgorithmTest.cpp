// SPDX-License-Identifier: Apache-2.0
#include "MotionTestSupport.h"
#include "Support/BreathingSequencePhantom.h"
#include "Support/ScopedLogLevel.h"

#include "Reg/motion/FrameMatching.h"
#include "Reg/motion/ImageBasedGatingAlgorithm.h"
#include "Reg/motion/SimilarityBand.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

using namespace Tarvonix;

namespace
{
  /// The largest circular distance between estimated and true phases from frame `first` on, after removing the
  /// one constant offset that fits best (their circular mean difference).
  double largestPhaseError(std::vector<double> const& estimated, std::vector<double> const& truth, int first)
  {
    // Phases wrap at 1, so the differences are averaged as angles: 0.99 and 0.01 average to 0 on
    // the circle, where a plain mean would give 0.5.
    double s = 0.0, c = 0.0;
    // The bound comes from `truth`, so `estimated` needs at least as many entries.
    for (std::size_t i = static_cast<std::size_t>(first); i < truth.size(); ++i)
    {
      double const angle = 2.0 * std::numbers::pi * (estimated[i] - truth[i]);
      s += std::sin(angle), c += std::cos(angle);
    }
    double const offset = std::atan2(s, c) / (2.0 * std::numbers::pi);
    double largest = 0.0;
    for (std::size_t i = static_cast<std::size_t>(first); i < truth.size(); ++i)
    {
      // Subtracting the nearest integer takes the short way round the circle: −0.95 becomes 0.05,
      // and the magnitude stays within 0.5.
      double d = estimated[i] - truth[i] - offset;
      d -= std::round(d);
      // A missing phase counts as 1, more than a real circular distance can reach, because
      // std::max would otherwise drop the NaN and hide it.
      largest = std::max(largest, std::isnan(d) ? 1.0 : std::abs(d));
    }
    return largest;
  }

  /// Whether a line of that level in the empty category contains `text`.
  bool hasLine(Log::ScopedCapture const& capture, int level, std::string const& text)
  {
    // The level has to match exactly: a text logged as Info does not satisfy a search for a
    // Warning.
    for (Log::Record const& record : capture.sink().records())
      if (record.level == level && record.category.empty() && record.message.find(text) != std::string::npos)
        return true;
    return false;
  }

  // Turns the per-frame marks of cycleStarts into ascending frame indices: {0, 1, 0, 0, 1} gives
  // {1, 4}.
  std::vector<int> startsOf(GatingMetadata const& metadata)
  {
    std::vector<int> starts;
    for (std::size_t i = 0; i < metadata.cycleStarts.size(); ++i)
      if (metadata.cycleStarts[i] == 1.0)
        starts.push_back(static_cast<int>(i));
    return starts;
  }

  /// Short sequences at 8 Hz (16 frames a cycle, 30 per minute) keep the GPU band quick on a software renderer.
  constexpr int kPeriod = 16;

  class ImageBasedGatingGL : public Testing::MotionGLTest
  {
  protected:
    // GoogleTest builds a new fixture object for each test, so changes to the phantom's settings
    // do not carry over from one test to the next.
    Testing::BreathingSequencePhantom phantom;
  };

  TEST_F(ImageBasedGatingGL, FindsPeriodCycleStartsAndPhasesOfABreathingSequence)
  {
    Testing::BreathingSequencePhantom::Sequence const sequence = phantom.regular(5, kPeriod);
    ImageBasedGatingAlgorithm gating(sequence.set.get());
    // Setting the width keeps the run off the estimate. 16 rows span a whole cycle, well above the
    // 60% below which the band is widened, so the width must come back unchanged in the metadata.
    gating.setSimBandWidth(kPeriod);
    gating.compute();
    ASSERT_EQ(gating.status(), 0);
    auto const* metadata = sequence.set->components().get<GatingMetadata>();
    ASSERT_TRUE(metadata);
    EXPECT_NEAR(metadata->period, kPeriod, 0.5);
    std::vector<int> const starts = startsOf(*metadata);
    // Four starts guarantee at least three distances for the loop below, which would pass without
    // checking anything on a shorter list.
    ASSERT_GE(starts.size(), 4u);
    for (std::size_t k = 0; k + 1 < starts.size(); ++k)
      EXPECT_NEAR(starts[k + 1] - starts[k], kPeriod, 1.0) << starts[k];
    // phaseOffset is a fraction of the period, so the product is a frame: an offset of 0.25 in a
    // period of 16 means frame 4. Frames before the first start are left out of the phase
    // comparison.
    int const first = static_cast<int>(std::lround(metadata->period * metadata->phaseOffset));
    EXPECT_EQ(first, starts.front());
    // One and a half frames of a 16-frame cycle, about 0.094 of a cycle.
    EXPECT_LE(largestPhaseError(metadata->phases, sequence.phases, first), 1.5 / kPeriod);
    EXPECT_EQ(metadata->bandWidth, kPeriod);
    EXPECT_TRUE(metadata->shiftCorrected);
  }

  TEST_F(ImageBasedGatingGL, MatchesOnTheBackwardBandAloneWhenAsked)
  {
    Testing::BreathingSequencePhantom::Sequence const sequence = phantom.regular(4, kPeriod);
    ImageBasedGatingAlgorithm gating(sequence.set.get());
    Properties settings;
    // Restricts the matching to the backward band; the search for the cycle starts still reads
    // both, as the size of the similarity signal shows further down.
    settings.setParam("useForwardImage", false);
    settings.setParam("optimizeCandidateGrid", false);
    settings.setParam("simBandWidth", kPeriod);
    settings.setParam("createDebugData", true);
    gating.configure(&settings);
    gating.compute();
    ASSERT_EQ(gating.status(), 0);
    auto const* metadata = sequence.set->components().get<GatingMetadata>();
    EXPECT_NEAR(metadata->period, kPeriod, 1.0);
    EXPECT_EQ(metadata->similaritySignal.size(), sequence.phases.size()) << "the cycle starts use both bands";

    // The votes the run cast (debug "frame pairings", its first image) are those of the backward band, each frame
    // compared by the block of band columns before it. Both bands compared around each frame, or the forward band
    // alone, vote otherwise on this sequence.
    OwningDataList debug = gating.takeOutput();
    // Items are fetched by position, in the order the debug data test below spells out. Checking
    // the names first makes a changed order fail here and not in the casts that follow.
    ASSERT_EQ(debug.getItem(1)->name(), "Similarity");
    ASSERT_EQ(debug.getItem(3)->name(), "frame pairings");
    // Both pointers lead into images held by `debug`, which therefore has to outlive them.
    auto const* backward = dynamic_cast<TypedImage<float>*>(dynamic_cast<SharedImageSet*>(debug.getItem(1))->mem(0));
    auto const* votesCast =
        dynamic_cast<TypedImage<unsigned char>*>(dynamic_cast<SharedImageSet*>(debug.getItem(3))->mem(0));
    ASSERT_TRUE(backward && votesCast);
    // The band has one column per frame and as many rows as the band is wide.
    int const n = backward->width(), w = backward->height();
    ASSERT_EQ(n, static_cast<int>(sequence.phases.size()));
    ASSERT_EQ(w, kPeriod);

    // The forward band is derived from the backward one the run put out, so the votes recast below
    // rest on the same similarities.
    std::unique_ptr<TypedImage<float>> const forward = computeInverseSimilarityBand(backward);
    // A second instance recasts the votes. The phases per cycle are taken from `gating`, since the
    // run may have matched with another number than the one set.
    ImageBasedGatingAlgorithm voter(sequence.set.get());
    // Casts the votes of the chosen bands into one shared count, so that with both bands the
    // forward votes add to the backward ones. The flag after `votes` is false only when the
    // backward band votes alone.
    auto const votesOf = [&](bool useBackward, bool useForward)
    {
      FrameVotes votes;
      if (useBackward)
        voter.findMatchingFrameCandidates(*backward, w, 3, votes, useForward, gating.phasesPerCycle());
      if (useForward)
        voter.findMatchingFrameCandidates(*forward, w, 3, votes, true, gating.phasesPerCycle());
      // The image keeps the low 8 bits of a count, so the comparison below is one of counts modulo
      // 256.
      return framePairingsToImage(votes, n);
    };
    auto const same = [n](TypedImage<unsigned char> const& a, TypedImage<unsigned char> const& b)
    {
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          if (a.value(x, y) != b.value(x, y))
            return false;
      return true;
    };
    EXPECT_TRUE(same(*votesCast, *votesOf(true, false))) << "matched on the backward band alone";
    // The two negative checks give the positive one its weight: if the choice of bands made no
    // difference on this sequence, it would pass whatever the setting did.
    EXPECT_FALSE(same(*votesCast, *votesOf(false, true))) << "not on the forward band";
    EXPECT_FALSE(same(*votesCast, *votesOf(true, true))) << "not on both bands";
  }

  TEST_F(ImageBasedGatingGL, CollectsDebugDataInTheOrderOfTheStepsAndKeepsItUntilTaken)
  {
    auto const sequence = phantom.regular(4, kPeriod);
    ImageBasedGatingAlgorithm gating(sequence.set.get());
    Properties settings;
    settings.setParam("createDebugData", true);
    settings.setParam("simBandWidth", kPeriod);
    gating.configure(&settings);
    // The similarity offset is logged at Info, so that level has to be in force before the run
    // starts.
    Testing::ScopedLogLevel const verbose(Log::Info);
    Log::ScopedCapture capture;
    gating.compute();
    ASSERT_EQ(gating.status(), 0);
    // Takes the items out of the algorithm; the second call at the end of the test therefore finds
    // an empty list.
    OwningDataList output = gating.takeOutput();
    std::vector<std::string> names;
    for (int i = 0; i < output.size(); ++i)
      names.push_back(output.getItem(i)->name());
    // Read row by row, left to right: the order is part of what is checked, and other tests fetch
    // items by these positions.
    std::vector<std::string> const expected = {"frame times",     "Similarity",
                                               "simsum",          "frame pairings",
                                               "matching frames", "backwards raw",
                                               "forwards raw",    "backwards",
                                               "forwards",        "forwards shifted",
                                               "matching minima", "cleaned minima",
                                               "max similarity",  "max similarity de-trend",
                                               "sim diff avg"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(dynamic_cast<SharedImageSet*>(output.getItem(3))->size(), 3) << "votes, after phase 1, after phase 2";
    EXPECT_TRUE(hasLine(capture, Log::Info, "Similarity offset is "));
    EXPECT_TRUE(gating.takeOutput().empty());
  }

  TEST_F(ImageBasedGatingGL, WidensANarrowBandAndReportsTheWidthUsed)
  {
    auto const sequence = phantom.regular(4, kPeriod);
    ImageBasedGatingAlgorithm gating(sequence.set.get());
    // Too narrow on either reading of the motion: 60% of a 16-frame cycle is 9.6 rows, and 60% of
    // a half cycle of 8 frames is still 4.8.
    gating.setSimBandWidth(3);
    gating.setMinimalPhases(1); // matches half cycles apart as well: about 8 frames
    Testing::ScopedLogLevel const verbose(Log::Info);
    Log::ScopedCapture capture;
    gating.compute();
    ASSERT_EQ(gating.status(), 0);
    EXPECT_TRUE(
        hasLine(capture, Log::Warning, "Similarity band is too narrow, you should cover at least 60% of a cycle ("));
    EXPECT_TRUE(hasLine(capture, Log::Warning, "Trying again with "));
    // The configuration reports the widened width but leaves minimalPhases at the 1 that was set;
    // the number used in matching is available from phasesPerCycle().
    Properties configuration;
    gating.configuration(&configuration);
    EXPECT_GT(configuration.paramOr("simBandWidth", 0), 3);
    EXPECT_EQ(configuration.paramOr("minimalPhases", -1), 1) << "matched with " << gating.phasesPerCycle();
    // The metadata and the configuration have to name the same width, the one the accepted matches
    // were made with.
    EXPECT_EQ(sequence.set->components().get<GatingMetadata>()->bandWidth, configuration.paramOr("simBandWidth", 0));
  }

  // A rate outside the range set is more often a part or a multiple of the motion's period than its own: the run
  // fails naming both, and leaves the sequence without phases.
  TEST_F(ImageBasedGatingGL, FailsAMotionRateOutsideTheRangeSet)
  {
    // 16 frames at 8 per second: 30 cycles a minute. A bound just beside the rate is printed as given, so that the
    // rate does not read as lying on it.
    struct Case
    {
      // Lower and upper bound of the accepted rate, in cycles per minute.
      Eigen::Vector2d cyclesPerMinRange;
      bool fails;
      // Stays empty for the case that passes: the search text then ends before the bounds, so the
      // error must be absent whatever range it would name.
      char const* range = "";
    };
    // The motion runs at 60 · 8 / 16 = 30 cycles per minute: below the first range, above the
    // second, a hair below the third and inside the last.
    for (Case const& c : {Case{{40.0, 60.0}, true, "(40 - 60)"}, Case{{10.0, 25.0}, true, "(10 - 25)"},
                          Case{{30.01, 60.0}, true, "(30.01 - 60)"}, Case{{20.0, 120.0}, false}})
    {
      SCOPED_TRACE(testing::Message() << c.cyclesPerMinRange.transpose());
      // A new sequence for each case, because a run leaves its metadata on the sequence and a
      // later failing case would find the phases of an earlier one.
      auto const sequence = phantom.regular(4, kPeriod);
      ImageBasedGatingAlgorithm gating(sequence.set.get());
      Properties settings;
      settings.setParam("simBandWidth", kPeriod);
      settings.setParam("cyclesPerMinRange", c.cyclesPerMinRange);
      gating.configure(&settings);
      Log::ScopedCapture capture;
      gating.compute();
      EXPECT_EQ(gating.status() != 0, c.fails);
      EXPECT_EQ(hasLine(capture, Log::Error,
                        std::string("The motion period found, 16 frames (30 cycles per minute), lies outside "
                                    "cyclesPerMinRange ") +
                            c.range),
                c.fails);
      // After a failure the metadata may be missing or may exist without phases; both count as no
      // result.
      GatingMetadata const* metadata = sequence.set->components().get<GatingMetadata>();
      if (c.fails)
        EXPECT_TRUE(!metadata || metadata->phases.empty());
      else
        EXPECT_NEAR(metadata->period, kPeriod, 0.5);
    }
  }

  // A range that holds no rate would fail every run only after it has run: it is refused before.
  TEST_F(ImageBasedGatingGL, RefusesARateRangeThatHoldsNoRate)
  {
    auto const sequence = phantom.regular(4, kPeriod);
    // In turn: bounds the wrong way round, two equal bounds with nothing between them, both bounds
    // zero, and a negative lower bound, which is refused although the range spans ordinary rates.
    for (Eigen::Vector2d const& range : {Eigen::Vector2d(200.0, 10.0), Eigen::Vector2d(60.0, 60.0),
                                         Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(-5.0, 200.0)})
    {
      SCOPED_TRACE(testing::Message() << range.transpose());
      ImageBasedGatingAlgorithm gating(sequence.set.get());
      Properties settings;
      settings.setParam("cyclesPerMinRange", range);
      gating.configure(&settings);
      // The refusal is available right after configure(), without compute() having been called.
      EXPECT_NE(gating.inputRefusal().find("cyclesPerMinRange is "), std::string::npos) << gating.inputRefusal();
    }
    // The first pair again, with its bounds in rising order, is accepted.
    ImageBasedGatingAlgorithm gating(sequence.set.get());
    Properties settings;
    settings.setParam("cyclesPerMinRange", Eigen::Vector2d(10.0, 200.0));
    gating.configure(&settings);
    EXPECT_EQ(gating.inputRefusal(), "");
  }

  TEST_F(ImageBasedGatingGL, RefusesTooFewFramesAndSequencesWithoutMotion)
  {
    auto const single = phantom.regular(1, 1);
    ImageBasedGatingAlgorithm one(single.set.get());
    // A null configuration has to be accepted too; the second call then switches the debug data
    // on.
    one.configure(nullptr);
    Properties debug;
    debug.setParam("createDebugData", true);
    one.configure(&debug);
    one.compute();
    EXPECT_EQ(one.status(), 2);
    EXPECT_FALSE(single.set->components().get<GatingMetadata>());
    // The run ends before it has collected anything, so there is no output although debug data was
    // asked for.
    EXPECT_TRUE(one.takeOutput().empty());

    // Identical frames: no similarity maxima, no matches inside the sequence, no period.
    Testing::BreathingSequencePhantom still;
    // Motion and noise both have to be off: noise alone would make the frames differ and could
    // produce similarity maxima.
    still.amplitudeMm = 0.0, still.hysteresisMm = 0.0, still.noise = 0.0;
    // 3 · 8 = 24 frames exceed the minimum of 15, so the run is not refused for its length and
    // gets as far as looking for a period.
    auto const frozen = still.regular(3, 8);
    // A recognisable value planted before the run; a failed run must not overwrite it.
    frozen.set->components().getOrCreate<GatingMetadata>().period = 42.0;
    ImageBasedGatingAlgorithm gating(frozen.set.get());
    // 6 rows cover more than 60% of an 8-frame cycle (4.8).
    gating.setSimBandWidth(6);
    Testing::ScopedLogLevel const verbose(Log::Info);
    Log::ScopedCapture capture;
    gating.compute();
    EXPECT_EQ(gating.status(), 2);
    EXPECT_TRUE(hasLine(capture, Log::Error, "No motion period found"));
    EXPECT_EQ(frozen.set->components().get<GatingMetadata>()->period, 42.0) << "the metadata stays as it was";
  }

  TEST_F(ImageBasedGatingGL, WarnsAboutUnevenFrameTimesAndReportsThePeriod)
  {
    auto const sequence = phantom.regular(3, kPeriod);
    // Frame 47 is the last of 3 · 16 = 48, so just one interval grows, from 0.125 s to 1.125 s,
    // the maximum the warning names. Delaying a frame further inside would also make the next
    // interval negative.
    sequence.set->setTimestamp(sequence.set->timestamp(47) + 1.0, 47);
    ImageBasedGatingAlgorithm gating(sequence.set.get());
    gating.setSimBandWidth(kPeriod);
    Testing::ScopedLogLevel const verbose(Log::Info);
    Log::ScopedCapture capture;
    gating.compute();
    EXPECT_TRUE(hasLine(capture, Log::Warning, "Ultrasound sweep has strongly varying frame times (max 1.125"));
    EXPECT_TRUE(hasLine(capture, Log::Info, "Average period "));
    EXPECT_TRUE(hasLine(capture, Log::Info, " minima per cycle"));
  }

  TEST_F(ImageBasedGatingGL, EstimatesTheBandWidthFromTheBreathingRate)
  {
    auto const sequence = phantom.regular(5, 12);
    ImageBasedGatingAlgorithm gating(sequence.set.get());
    Testing::ScopedLogLevel const verbose(Log::Info);
    Log::ScopedCapture capture;
    // Runs the estimate by itself, without compute(), so the width read below has not been widened
    // by a later matching step.
    gating.estimateSimilarityBandWidth();
    // 40 breaths per minute at 8 Hz: at most a cycle of 12 frames (or its half, when the frame-to-frame similarity
    // dips twice a cycle), never more than 3.9 s = 32 frames.
    EXPECT_GE(gating.simBandWidth(), 5);
    // One frame more than the cycle, which leaves room for rounding up to whole frames.
    EXPECT_LE(gating.simBandWidth(), 13);
    EXPECT_TRUE(hasLine(capture, Log::Info, "Setting sim band size to "));
  }

  TEST(ImageBasedGating, ANarrowBandIsWidenedToAtLeastTheMeanPeriod)
  {
    struct Case
    {
      // The mean period is in frames and can be fractional; `expected` is the new width, or 0 when
      // the band is to stay as it is.
      double meanPeriod;
      int width, frames, expected;
    };
    // The need is 60% of the period, rounded up: 0.6 · 20 = 12 rows in the first two cases, 0.6 ·
    // 1.8 = 1.08 and so 2 rows in the third. A band that falls short grows to the period, at most
    // to one less than the number of frames: 50 is cut to 29 for 30 frames.
    Case const cases[] = {
        {20.0, 3, 100, 20}, // 12 rows needed
        {20.0, 12, 100, 0}, // wide enough
        {1.8, 1, 100, 2},   // 2 rows needed: the truncated period (1) would never get there
        {50.0, 3, 30, 29},  // not beyond the frames
        {0.5, 1, 10, 0},
    };
    for (Case const& c : cases)
      EXPECT_EQ(ImageBasedGatingAlgorithm::widerBandWidth(c.meanPeriod, c.width, c.frames), c.expected)
          << c.meanPeriod << " " << c.width;
  }

  TEST(ImageBasedGating, WithoutCycleStartsTheMetadataStaysAsItWas)
  {
    // The pixels play no part here. The sequence only has to have as many frames as the bands
    // below have columns, 40.
    SharedImageSet sequence;
    for (int i = 0; i < 40; ++i)
      sequence.add(std::make_unique<TypedImage<unsigned char>>(2, 2));
    ImageBasedGatingAlgorithm gating(&sequence);
    auto const flat = TypedImage<float>::create(40, 10, 1, 1);
    flat->fill(0.5f);
    auto const empty = TypedImage<float>::create(40, 10, 1, 1);
    empty->fill(0.0f);

    // The period is an input of the search. The offset of 0.7 is there to show that a failed
    // search writes nothing back.
    GatingMetadata metadata;
    metadata.period = 10.0;
    metadata.phaseOffset = 0.7;
    Testing::ScopedLogLevel const verbose(Log::Info);
    Log::ScopedCapture capture;
    // A flat similarity has no minima: the histogram fit keeps no start.
    Properties histogram;
    histogram.setParam("optimizeCandidateGrid", false);
    gating.configure(&histogram);
    EXPECT_FALSE(gating.findJointSimilarityMinima(*flat, *flat, metadata));
    EXPECT_TRUE(hasLine(capture, Log::Error, "No cycle start found"));

    // Without any similarity there is no candidate: a grid would start wherever the sequence begins.
    Properties grid;
    grid.setParam("optimizeCandidateGrid", true);
    gating.configure(&grid);
    // Dropping the lines of the histogram run ensures that the error found next comes from the
    // grid run.
    capture.sink().clear();
    EXPECT_FALSE(gating.findJointSimilarityMinima(*empty, *empty, metadata));
    EXPECT_TRUE(hasLine(capture, Log::Error, "No cycle start found: no frame is less similar"));
    // Checked after both failures, so neither way of placing the starts may leave a partial
    // result.
    EXPECT_EQ(metadata.phaseOffset, 0.7);
    EXPECT_TRUE(metadata.cycleStarts.empty());
    EXPECT_TRUE(metadata.similaritySignal.empty());
  }

  TEST(ImageBasedGating, CycleStartsLieWhereTheFramesAreLeastLikeBothNeighbourhoodsAlsoWhereTheirMinimaDoNotPair)
  {
    // Bands whose integrated backward similarity dips 3 frames after each turn of a 20-frame cycle and the forward
    // one 3 frames before it: 6 frames apart, too far for a matching distance of 2. The higher of the two is lowest at
    // the turns, frames 7, 27, …; a grid without candidates would start at frame 0 instead.
    int const n = 100, rows = 12;
    double const period = 20.0;
    // One period apart and starting at frame 7, so that a grid beginning at frame 0 would miss
    // them.
    std::vector<int> const turns = {7, 27, 47, 67, 87};
    // Builds a band of similarity 1 that dips to about 0.7 at `shift` frames from each turn. The
    // dips are 3 frames wide (one standard deviation) and 20 apart, so neighbouring ones hardly
    // add up.
    auto const bandDippingAt = [&](int shift)
    {
      auto band = TypedImage<float>::create(n, rows, 1, 1);
      for (int x = 0; x < n; ++x)
      {
        double dip = 0.0;
        for (int turn : turns)
          dip += std::exp(-0.5 * std::pow((x - turn - shift) / 3.0, 2));
        // The rows of a column are equal, so summing over them keeps the shape of the dip.
        for (int y = 0; y < rows; ++y)
          band->setValue(static_cast<float>(1.0 - 0.3 * dip), x, y);
      }
      return band;
    };
    SharedImageSet sequence;
    for (int i = 0; i < n; ++i)
      sequence.add(std::make_unique<TypedImage<unsigned char>>(2, 2));
    ImageBasedGatingAlgorithm gating(&sequence);
    Properties settings;
    // The dips around the first turn lie at frames 10 and 4. Their distance of 6 exceeds 2, so
    // pairing the minima yields no candidate.
    settings.setParam("minimaMatchingDistance", 2);
    // Left on, this correction could move one signal towards the other and close the gap of 6
    // frames that the case depends on.
    settings.setParam("correctSmoothingShift", false);
    for (bool grid : {true, false})
    {
      SCOPED_TRACE(grid ? "grid fit" : "histogram fit");
      settings.setParam("optimizeCandidateGrid", grid);
      gating.configure(&settings);
      GatingMetadata metadata;
      metadata.period = period;
      Log::ScopedCapture quiet;
      // At turn 7 both bands are 3 frames from their dip and read about 1 − 0.3 · 0.61 = 0.82. At
      // frame 10 the backward band falls to 0.7 but the forward one reads about 0.96, so the
      // higher of the two is lowest at the turn.
      ASSERT_TRUE(gating.findJointSimilarityMinima(*bandDippingAt(3), *bandDippingAt(-3), metadata));
      EXPECT_EQ(startsOf(metadata), turns);
      // The starts must hit the turns exactly, while the offset of the grid may lie up to 2 frames
      // beside them.
      EXPECT_NEAR(metadata.phaseOffset * period, 7.0, 2.0) << "within the grid fit's reach of a candidate";
    }
  }

  TEST(ImageBasedGating, RefusesSequencesItCannotGateBeforeComputingAnything)
  {
    struct Case
    {
      char const* name;
      int frames;
      // 0 leaves the width to be estimated, which needs timestamps; a positive width makes a
      // sequence without them acceptable.
      int simBandWidth;
      // Applied once the frames and their regular timestamps are in place, so each case spoils one
      // thing in an otherwise good sequence.
      std::function<void(SharedImageSet&)> edit;
      std::vector<std::string> refusal; ///< parts of the refusal; none for a sequence it takes
      // The same as the algorithm's default, so only the case that sets it departs from the usual
      // configuration.
      int minimaMatchingDistance = 5;
    };
    auto const none = [](SharedImageSet&) {};
    // 14 and 15 frames mark both sides of the limit. The fragments checked include the advice a
    // user gets, such as setting simBandWidth when there are no timestamps.
    Case const cases[] = {
        {"two frames", 2, 0, none, {"the sequence has 2 frames; ", "needs at least 15"}},
        {"one frame short", 14, 0, none, {"the sequence has 14 frames; ", "needs at least 15"}},
        {"the fewest frames", 15, 0, none, {}},
        {"a frame of another size",
         20,
         0,
         [](SharedImageSet& set)
         { set.replace(12, std::make_shared<SharedImage>(TypedImage<unsigned char>::create(6, 4, 1, 1))); },
         {"frame 12 is 6 × 4 pixels, frame 0 4 × 4: ", "must all have one size"}},
        {"no timestamps",
         20,
         0,
         [](SharedImageSet& set) { set.setTimestamp(std::nan(""), 3); },
         {"no timestamps", "set simBandWidth"}},
        {"one timestamp for all frames",
         20,
         0,
         [](SharedImageSet& set)
         {
           for (int i = 0; i < set.size(); ++i)
             set.setTimestamp(1.0, i);
         },
         {"the timestamps do not increase from frame to frame: frame 1 is at 1 s, the same time as frame 0"}},
        {"no timestamps but a band width", 20, 12, [](SharedImageSet& set) { set.setTimestamp(std::nan(""), 3); }, {}},
        {"a negative smoothing distance",
         20,
         0,
         none,
         {"minimaMatchingDistance is -1: the cycle starts are found on signals smoothed over that many frames "
          "either way, which must be 0 or more"},
         -1},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      SharedImageSet sequence;
      for (int i = 0; i < c.frames; ++i)
      {
        sequence.add(TypedImage<unsigned char>::create(4, 4, 1, 1));
        sequence.setTimestamp(0.125 * i, i);
      }
      c.edit(sequence);
      ImageBasedGatingAlgorithm gating(&sequence);
      gating.setSimBandWidth(c.simBandWidth);
      Properties settings;
      settings.setParam("minimaMatchingDistance", c.minimaMatchingDistance);
      gating.configure(&settings);
      std::string const refusal = gating.inputRefusal();
      for (std::string const& part : c.refusal)
        EXPECT_NE(refusal.find(part), std::string::npos) << refusal;
      // Works in both directions: an accepted sequence must give no text, and a refused one must
      // give some even if its fragments were left out.
      EXPECT_EQ(refusal.empty(), c.refusal.empty()) << refusal;
      // Accepted sequences stop here, since a real run would go on to compute similarities, for
      // which there is no GL context.
      if (refusal.empty())
        continue;
      // Without a GL context: a run on what is refused ends before its first similarity.
      Log::ScopedCapture capture;
      gating.compute();
      EXPECT_EQ(gating.status(), Algorithm::InvalidInput);
      // compute() has to log the whole text of inputRefusal(), so a caller who did not ask
      // beforehand learns the same reason.
      EXPECT_TRUE(hasLine(capture, Log::Error, refusal));
      EXPECT_FALSE(sequence.components().get<GatingMetadata>());
    }
  }

  TEST(ImageBasedGating, CreatedForOneSequenceAndConfiguredByItsKeys)
  {
    SharedImageSet sequence;
    // Three frames are enough to create the algorithm although a run needs 15: that limit is left
    // to inputRefusal(), which can say why.
    for (int i = 0; i < 3; ++i)
      sequence.add(std::make_unique<TypedImage<unsigned char>>(4, 4));
    SharedImageSet other;
    other.add(std::make_unique<TypedImage<unsigned char>>(4, 4));
    EXPECT_TRUE(ImageBasedGatingAlgorithm::createCompatible(DataList{&sequence}, nullptr));
    // The number of inputs counts, not their content: the same sequence given twice is turned
    // down. The next line turns down a sequence of a single frame.
    EXPECT_FALSE(ImageBasedGatingAlgorithm::createCompatible(DataList{&sequence, &sequence}, nullptr));
    EXPECT_FALSE(ImageBasedGatingAlgorithm::createCompatible(DataList{&other}, nullptr));

    ImageBasedGatingAlgorithm gating(&sequence);
    Properties defaults;
    // Read from an instance that was not configured, so the values are the defaults.
    gating.configuration(&defaults);
    std::vector<std::string> keys;
    for (auto const& entry : defaults.entries())
      keys.push_back(entry.key);
    // The comparison covers the order of the keys as well as their names, so adding, renaming or
    // moving a setting has to be followed here.
    EXPECT_EQ(keys, (std::vector<std::string>{"correctSmoothingShift", "skipNeighbourFrames", "optimizeCandidateGrid",
                                              "createDebugData", "simBandWidth", "minimaMatchingDistance",
                                              "minimalPhases", "cyclesPerMinRange", "useForwardImage"}));
    EXPECT_EQ(defaults.paramOr("cyclesPerMinRange", Eigen::Vector2d::Zero().eval()), Eigen::Vector2d(20, 120));
    EXPECT_EQ(defaults.paramOr("minimaMatchingDistance", 0), 5);
  }
} // namespace
