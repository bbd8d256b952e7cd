// SPDX-License-Identifier: Apache-2.0
#include "MotionTestSupport.h"

#include "Reg/measures/SimilarityMeasureWrapper.h"
#include "Reg/motion/ImageSetAutoCorrelation.h"
#include "Reg/motion/SimilarityBandAnalysis.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include <gtest/gtest.h>

#include <array>

using namespace Tarvonix;

namespace
{
  // Frames are 2 × 2 with one channel, and the set takes ownership of them. Their content plays no
  // part in the tests that use this helper: the similarity is supplied, the band analysis is
  // called directly, or the input is refused before any frame is compared.
  std::unique_ptr<SharedImageSet> tinySequence(int frames)
  {
    auto set = std::make_unique<SharedImageSet>();
    for (int i = 0; i < frames; ++i)
      set->add(std::make_unique<TypedImage<unsigned char>>(2, 2));
    return set;
  }

  // The bright value sits at index 1, but a match is reported at the start column plus half the
  // width: a pattern at column 8 gives a peak at frame 8 + 4 / 2 = 10.
  constexpr std::array<float, 4> kPattern = {0.1f, 0.9f, 0.1f, 0.1f};

  /// The kernel of the band tests: one bright column among four, peaking at its centre (+2).
  TypedImage<float> patternKernel()
  {
    TypedImage<float> kernel(4, 1);
    std::copy(kPattern.begin(), kPattern.end(), kernel.pointer());
    return kernel;
  }

  /// A two-row band over `frames` frames, flat but for the kernel's pattern in its first row at each of `starts`.
  std::unique_ptr<TypedImage<float>> bandWithPatternAt(int frames, std::vector<int> const& starts)
  {
    // Columns are frames and rows are lags. The flat 0.5 correlates to 0 with the kernel, so peaks
    // arise just where the pattern is written.
    auto band = TypedImage<float>::create(frames, 2);
    band->fill(0.5f);
    // Callers keep start + 4 within `frames` and the starts at least 4 apart, since a later
    // pattern would overwrite the columns it shares with an earlier one.
    for (int start : starts)
      for (int x = 0; x < 4; ++x)
        band->setValue(kPattern[static_cast<std::size_t>(x)], start + x, 0);
    return band;
  }

  // Stands in for a precomputed similarity, where `width` must equal the frame count and `height`
  // is the number of lags, and also serves as a kernel image to write to disk.
  std::unique_ptr<SharedImageSet> floatImage(int width, int height, float value = 0.0f)
  {
    auto image = TypedImage<float>::create(width, height);
    image->fill(value);
    return std::make_unique<SharedImageSet>(std::move(image));
  }

  // The result refers to an image owned by `output`, so the list has to outlive it. That is why
  // the tests keep what takeOutput() returns in a local variable instead of passing the call
  // straight in.
  TypedImage<float> const& similarityOf(OwningDataList const& output)
  {
    return dynamic_cast<TypedImage<float> const&>(*dynamic_cast<SharedImageSet*>(output.getItem(0))->mem(-1));
  }

  using ImageSetAutoCorrelationGL = Testing::MotionGLTest;
} // namespace

TEST(ImageSetAutoCorrelation, AcceptsOneSequenceOfOneChannelAndAnOptionalFloatImageAsWideAsItIsLong)
{
  auto const sequence = tinySequence(5);
  auto const matching = floatImage(5, 3);
  auto const narrow = floatImage(4, 3);
  // Two frames make this a sequence like the accepted one, so the three channels are what gets it
  // refused.
  auto colour = std::make_unique<SharedImageSet>();
  colour->add(std::make_unique<TypedImage<unsigned char>>(2, 2, 1, 3));
  colour->add(std::make_unique<TypedImage<unsigned char>>(2, 2, 1, 3));
  EXPECT_TRUE(ImageSetAutoCorrelation::createCompatible(DataList{sequence.get()}, nullptr));
  EXPECT_TRUE(ImageSetAutoCorrelation::createCompatible(DataList{sequence.get(), matching.get()}, nullptr));
  EXPECT_FALSE(ImageSetAutoCorrelation::createCompatible(DataList{sequence.get(), narrow.get()}, nullptr));
  EXPECT_FALSE(ImageSetAutoCorrelation::createCompatible(DataList{colour.get()}, nullptr));
  EXPECT_FALSE(ImageSetAutoCorrelation::createCompatible(DataList{}, nullptr));
}

TEST(ImageSetAutoCorrelation, APrecomputedImageSetsTheBandSizeFromItsHeight)
{
  auto const sequence = tinySequence(6);
  // A height equal to the 6 frames means a full matrix, which is band size 0. A height of 5 is a
  // band of 5 lags.
  for (auto [height, band] : {std::pair{6, 0}, std::pair{5, 5}})
  {
    auto const similarity = floatImage(6, height, 0.5f);
    ImageSetAutoCorrelation algorithm(*sequence, similarity.get());
    // A deliberately different size: the height of the given image must win over the configured 2.
    algorithm.setBandSize(2);
    algorithm.compute();
    EXPECT_EQ(algorithm.bandSize(), band);
    EXPECT_EQ(algorithm.status(), 0);
    // With the similarity given, no frame pair may be evaluated, which also lets this test run
    // without a GL context.
    EXPECT_EQ(algorithm.evaluationCount(), 0);
  }
}

TEST(ImageSetAutoCorrelation, AnEmptySequenceIsReportedAsIncompleteInput)
{
  SharedImageSet empty;
  ImageSetAutoCorrelation algorithm(empty, nullptr);
  // The capture has to exist before compute() so that it receives the message logged there.
  Log::ScopedCapture capture;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::IncompleteInput);
  EXPECT_TRUE(capture.sink().containsText("needs a sequence with frames"));
  EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST(ImageSetAutoCorrelation, SelectsTheChosenFallingSegmentOfAGivenBand)
{
  // Two falling runs separated by a break at column 12; sorted by length, "setResult" 3 of two picks the second.
  int const n = 30, rows = 3;
  auto band = TypedImage<float>::create(n, rows);
  band->fill(0.0f);
  // Row r compares a column with the frame r + 1 before it, so cells with c <= r have no partner
  // and stay 0. The others fall with the lag: 0.9, 0.8, 0.7.
  for (int r = 0; r < rows; ++r)
    for (int c = r + 1; c < n; ++c)
      band->setValue(1.0f - 0.1f * static_cast<float>(r + 1), c, r);
  // Raises lag 2 at column 12 above lag 1 (0.95 against 0.9), so the similarity no longer falls
  // there. Column 12 at lag 2 pairs frames 12 and 10, and the second run starts at frame 10.
  band->setValue(0.95f, 12, 1);
  SharedImageSet const similarity(std::move(band));
  auto const sequence = tinySequence(n);
  // The longer run, frames 10 to 27, ranks first, and the shorter one, frames 0 to 9, second. A
  // start of -1 marks the case that must select nothing.
  for (auto [setResult, start, length] : {std::tuple{0, -1, 0}, std::tuple{1, 10, 18}, std::tuple{3, 0, 10}})
  {
    // The sequence is shared by the cases, so a selection left by the previous one has to be
    // cleared before it can be mistaken for a new result.
    sequence->setSelection(Selection());
    ImageSetAutoCorrelation algorithm(*sequence, const_cast<SharedImageSet*>(&similarity));
    Properties settings;
    settings.setParam("setResult", setResult);
    // The second run is exactly 10 frames long, so this also checks that the minimum length is
    // inclusive.
    settings.setParam("minLength", 10);
    algorithm.configure(&settings);
    algorithm.compute();
    std::vector<int> const selected = sequence->selectedIndices(Selection::EmptyIfNone);
    if (start < 0)
    {
      EXPECT_TRUE(selected.empty()) << "setResult 0 switches the band analysis off";
      continue;
    }
    // Has to be an ASSERT: front() below is undefined on an empty selection.
    ASSERT_EQ(static_cast<int>(selected.size()), length) << "setResult " << setResult;
    EXPECT_EQ(selected.front(), start);
    EXPECT_EQ(sequence->focus(), start);
  }
}

TEST(ImageSetAutoCorrelation, RegularKernelPeaksAreStoredAndSelectOneFramePerCycle)
{
  // A one-row band whose pattern of 4 columns repeats every 20 frames, at 8, 28, 48 and 68: with the kernel centred
  // (+2) the peaks are the frames 10, 30, 50 and 70.
  int const n = 80;
  auto const band = bandWithPatternAt(n, {8, 28, 48, 68});
  TypedImage<float> const kernel = patternKernel();

  auto const sequence = tinySequence(n);
  ImageSetAutoCorrelation algorithm(*sequence, nullptr);
  // analyzeKernel() gets a bare pointer without dimensions, so the band size set here must match
  // the two rows of the band, and the sequence length its columns.
  algorithm.setBandSize(2);
  Log::ScopedCapture capture;
  // The peak statistics are logged at Info, so the global level is set to that for the call.
  // exchange() returns the old level, which is put back afterwards so that later tests are
  // unaffected.
  int const level = Log::g_globalLevel.exchange(Log::Info);
  algorithm.analyzeKernel(band->pointer(), kernel);
  Log::g_globalLevel = level;
  std::vector<int> peaks;
  ASSERT_TRUE(sequence->properties().param("peaks", peaks));
  EXPECT_EQ(peaks, (std::vector<int>{10, 30, 50, 70}));
  // Skipping 19 frames after each pick is a step of 20: frames 10, 30, 50 and 70. The next would
  // be 90, beyond the last frame 72.
  EXPECT_EQ(sequence->selection(), Selection::fromFirstLastSkip(10, 72, 19));
  EXPECT_TRUE(capture.sink().containsText("Median gap 20 (0 seconds), range 20 - 20"));
  EXPECT_EQ(algorithm.kernelCorrelation().size(), static_cast<std::size_t>(n - 1));
}

// A peak is a finding in itself and is kept in the properties, while a selection needs a cycle
// length, which takes the gap between two peaks. The pattern at 8 gives the peak at 10.
TEST(ImageSetAutoCorrelation, ASinglePeakIsStoredButSelectsNothing)
{
  TypedImage<float> const kernel = patternKernel();
  int const n = 40;
  auto const band = bandWithPatternAt(n, {8});
  auto const sequence = tinySequence(n);
  ImageSetAutoCorrelation algorithm(*sequence, nullptr);
  algorithm.setBandSize(2);
  algorithm.analyzeKernel(band->pointer(), kernel);
  std::vector<int> peaks;
  ASSERT_TRUE(sequence->properties().param("peaks", peaks));
  EXPECT_EQ(peaks, std::vector<int>{10});
  EXPECT_TRUE(sequence->selectedIndices(Selection::EmptyIfNone).empty()) << "one peak tells no cycle length";
  EXPECT_EQ(algorithm.failure(), "no period found: only one peak (frame 10), and a period needs two");
}

TEST(ImageSetAutoCorrelation, AKernelAnalysisWithoutTwoPeaksSaysWhyItFoundNoPeriod)
{
  TypedImage<float> const kernel = patternKernel();
  // One band and its expected outcome: either a failure text or a period, not both.
  struct Case
  {
    char const* name;
    // Must be at least the last pattern start plus 4, or the pattern would be written outside the
    // band.
    int frames;
    std::vector<int> patternAt; ///< columns where the band repeats the kernel; flat elsewhere
    std::string failure;        ///< the start of the reason; empty for a period
    int period = 0;             ///< the period reported when there is one
  };
  // A gap confirms the kernel's cycle of 4 frames when it is within 4 / 4 + 1 = 2 frames of it.
  // Patterns at 5 and 10 peak at 7 and 12: the gap of 5 is 1 off and passes. Gaps of 8 or 15 are 4
  // and 11 off and fail.
  Case const cases[] = {
      {"too short", 6, {}, "the sequence of 6 frames is too short for the kernel of 4 frames: a peak needs at least 7"},
      {"flat", 30, {}, "no period found: the correlation of the band with the kernel reaches 0 at most"},
      {"two cycles", 30, {5, 10}, "", 5},
      // Gaps of 5, 4 and 5 differ, so they confirm no period themselves; their median is the kernel's cycle (4 frames,
      // within a quarter of it plus a frame), which does.
      {"irregular gaps whose median is the kernel's cycle", 30, {5, 10, 14, 19}, "", 5},
      // Gaps that agree but are below 10 frames, whose tenth is no whole frame, must be the kernel's cycle too: two
      // of its cycles apart they may be half cycles of the motion.
      {"equal gaps of two kernel cycles",
       40,
       {5, 13, 21, 29},
       "no period found: the peaks at frames 7, 15, 23, 31 lie "
       "8, 8, 8 frames apart, whose median of 8 frames is not "
       "the one motion cycle of the kernel (4 frames"},
      // One gap has nothing to agree with but the kernel's cycle: three of them apart is no period.
      {"two peaks three cycles apart",
       30,
       {5, 20},
       "no period found: only two peaks, at frames 7 and 22, whose gap of 15 "
       "frames is not the one motion cycle of the kernel (4 frames"},
      // Gaps of one and two cycles of their median, which spans two of the kernel's cycles: no period either.
      {"four peaks, gaps of 8 and 16",
       50,
       {5, 13, 21, 37},
       "no period found: the peaks at frames 7, 15, 23, 39 lie 8, "
       "8, 16 frames apart, whose median of 8 frames is not the "
       "one motion cycle of the kernel (4 frames"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto const band = bandWithPatternAt(c.frames, c.patternAt);
    auto const sequence = tinySequence(c.frames);
    ImageSetAutoCorrelation algorithm(*sequence, nullptr);
    algorithm.setBandSize(2);
    algorithm.analyzeKernel(band->pointer(), kernel);
    // Compares just the beginning, so a case can leave out the end of a long message. For an
    // expected success the prefix is empty and this check passes whatever the text, so the next
    // one is needed to catch an unexpected failure.
    EXPECT_EQ(algorithm.failure().substr(0, c.failure.size()), c.failure);
    EXPECT_EQ(algorithm.failure().empty(), c.failure.empty()) << algorithm.failure();
    ResultValues const result = algorithm.resultValues();
    if (c.period > 0)
    {
      // Guards the front() calls below, which are undefined on an empty list.
      ASSERT_FALSE(result.values.empty());
      EXPECT_EQ(result.values.front().name, "period (frames)");
      EXPECT_EQ(result.values.front().value, c.period);
    }
    else
      EXPECT_TRUE(result.values.empty()) << "no period";
  }
}

TEST(ImageSetAutoCorrelation, GapsBetweenPeaksMustSpanWholeCyclesOfThePeriod)
{
  // Within a quarter of the period plus a frame of one, two or three cycles.
  for (auto [gap, period, cycles] : {std::tuple{10, 10, 1},
                                     {13, 10, 1},
                                     {14, 10, 0},
                                     {7, 10, 1},
                                     {6, 10, 0},
                                     {17, 10, 2},
                                     {15, 10, 0},
                                     {33, 10, 3},
                                     {40, 10, 0},
                                     {5, 30, 0},
                                     {3, 0, 0}})
    EXPECT_EQ(SimilarityBandAnalysis::cyclesIn(gap, period), cycles) << gap << " frames of cycles of " << period;

  // The period is given here rather than derived from the peaks, so the gap check is tested apart
  // from the median.
  struct Case
  {
    char const* name;
    std::vector<int> peaks;
    int period;
    std::vector<int> off; ///< the gaps that span no whole number of cycles
  };
  // Gaps are the differences of neighbouring peaks. {0, 10, 40} has gaps of 10 and 30, one and
  // three cycles, so none is off. {0, 10, 15, 25} has 10, 5 and 10, and the 5 is more than 3
  // frames from one cycle, so it is returned.
  Case const cases[] = {
      {"regular", {10, 30, 50, 70}, 20, {}},
      {"cycles of 9 to 12 frames", {0, 9, 21, 30}, 10, {}},
      {"a missed peak", {10, 20, 40, 50}, 10, {}},
      {"two missed peaks", {0, 10, 40}, 10, {}},
      {"a gap of half a period", {35, 40, 70}, 30, {5}},
      {"a spurious peak between two", {0, 10, 15, 25}, 10, {5}},
      {"a gap beyond three cycles", {0, 10, 50}, 10, {40}},
      {"a gap of 1.5 cycles", {0, 10, 25}, 10, {15}},
  };
  for (Case const& c : cases)
    EXPECT_EQ(SimilarityBandAnalysis::gapsOffPeriod(c.peaks, c.period), c.off) << c.name;
}

TEST(ImageSetAutoCorrelation, PeaksWhoseGapsDisagreeGiveNoPeriodAndAreNamed)
{
  // The kernel's pattern at 33, 38 and 68 (peaks at its centre, +2): gaps of 5 and 30 frames, whose median is no
  // period of both.
  TypedImage<float> const kernel = patternKernel();
  int const n = 80;
  // The median of the two gaps 5 and 30 is the larger one. A quarter of 30 plus a frame allows
  // about 8 frames of deviation, and the gap of 5 is 25 away from one cycle, so the period is
  // rejected.
  auto const band = bandWithPatternAt(n, {33, 38, 68});
  auto const sequence = tinySequence(n);
  ImageSetAutoCorrelation algorithm(*sequence, nullptr);
  algorithm.setBandSize(2);
  Log::ScopedCapture capture;
  // The list of peaks is logged at Info, so the level is set for this call and restored after it.
  int const level = Log::g_globalLevel.exchange(Log::Info);
  algorithm.analyzeKernel(band->pointer(), kernel);
  Log::g_globalLevel = level;
  EXPECT_EQ(algorithm.failure(), "no period found: the peaks at frames 35, 40, 70 lie 5, 30 frames apart, gaps that "
                                 "are not all 1 to 3 times their median of 30 frames (within a quarter of it plus a "
                                 "frame each)");
  EXPECT_TRUE(capture.sink().containsText("Signal peaks at frames: 35 40 70")) << "numbered as in the failure";
  EXPECT_TRUE(algorithm.resultValues().values.empty()) << "no period";
  // Although three peaks were found, no frames may be selected from gaps that contradict each
  // other.
  EXPECT_TRUE(sequence->selectedIndices(Selection::EmptyIfNone).empty());
}

TEST(ImageSetAutoCorrelation, AStretchAnalysisThatFindsNoStretchFails)
{
  // Similarity that rises with the lag: nothing falls steadily.
  int const n = 20, rows = 3;
  auto band = TypedImage<float>::create(n, rows);
  band->fill(0.0f);
  // The rows hold 0.5, 0.6 and 0.7, the reverse of the falling similarity that a stretch is made
  // of.
  for (int r = 0; r < rows; ++r)
    for (int c = r + 1; c < n; ++c)
      band->setValue(0.5f + 0.1f * static_cast<float>(r), c, r);
  SharedImageSet similarity(std::move(band));
  auto const sequence = tinySequence(n);
  ImageSetAutoCorrelation algorithm(*sequence, &similarity);
  // Asks for the longest stretch. The minimum length is left unset, so the 10 frames in the
  // message are the default.
  algorithm.setSetResult(1);
  Log::ScopedCapture capture;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_TRUE(capture.sink().containsText("Auto-correlation: no stretch of at least 10 frames (minLength)"));
  // A failed run must not offer a summary that could be taken for a result.
  EXPECT_EQ(algorithm.resultSummary(), "");

  // The same object is run again, so compute() has to replace the error status of the first run.
  algorithm.setSetResult(0);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0) << "without a stretch asked for, the band is the result";
  EXPECT_NE(algorithm.resultSummary().find("no period is sought without a kernel image"), std::string::npos);
}

TEST(ImageSetAutoCorrelation, FramesOfDifferentSizesAreRefusedUnlessTheirSimilarityIsGiven)
{
  auto const sequence = tinySequence(6);
  // Frame 4 becomes 3 × 2 while the others stay 2 × 2. Pairs are compared pixel by pixel, so the
  // first frame that differs from frame 0 is named.
  sequence->replace(4, std::make_shared<SharedImage>(TypedImage<unsigned char>::create(3, 2, 1, 1)));
  ImageSetAutoCorrelation algorithm(*sequence, nullptr);
  // A find() result of 0 means the text starts with this. The refusal can be asked for before
  // compute() has run.
  EXPECT_EQ(algorithm.inputRefusal().find("frame 4 is 3 × 2 pixels, frame 0 2 × 2: "), 0u) << algorithm.inputRefusal();
  Log::ScopedCapture capture;
  algorithm.compute(); // refused before any similarity: no GL context needed
  EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
  EXPECT_TRUE(capture.sink().containsText("Auto-correlation: frame 4 is 3 × 2 pixels"));
  EXPECT_EQ(algorithm.evaluationCount(), 0);

  // Six columns match the six frames. With their similarity given, the mismatched sizes no longer
  // matter and the refusal is empty.
  auto const given = floatImage(6, 3, 0.5f);
  EXPECT_EQ(ImageSetAutoCorrelation(*sequence, given.get()).inputRefusal(), "") << "no frames are compared";
}

TEST_F(ImageSetAutoCorrelationGL, FullMatrixIsSymmetricWithOnesOnTheDiagonal)
{
  int const n = 5;
  auto const sequence = phantom.translating(n, 32, 1.0);
  ImageSetAutoCorrelation algorithm(*sequence, nullptr);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  // Each unordered pair is evaluated once: 5 · 4 / 2 = 10. The diagonal and the mirrored half cost
  // no evaluation.
  EXPECT_EQ(algorithm.evaluationCount(), n * (n - 1) / 2);
  OwningDataList const output = algorithm.takeOutput();
  TypedImage<float> const& matrix = similarityOf(output);
  ASSERT_EQ(matrix.width(), n);
  ASSERT_EQ(matrix.height(), n);
  for (int y = 0; y < n; ++y)
  {
    // Exact equality is justified because the diagonal is not among the counted evaluations, so no
    // rounding enters it.
    EXPECT_EQ(matrix.value(y, y), 1.0f);
    for (int x = 0; x < n; ++x)
      EXPECT_EQ(matrix.value(x, y), matrix.value(y, x));
  }
  EXPECT_NE(algorithm.resultSummary().find("the similarity of every pair of the 5 frames (5 × 5 matrix); no period is "
                                           "sought without a kernel image"),
            std::string::npos)
      << algorithm.resultSummary();
  // The GPU value of a pair against the wrapper's CPU measure of the same frames.
  SimilarityMeasureWrapper cpu(sequence->get(3), sequence->get(1), 2);
  // Has to precede compute(), so that the reference value comes from a different code path than
  // the matrix under test.
  cpu.setUseGPU(false);
  // The two paths round differently, so they are compared with a tolerance.
  EXPECT_NEAR(matrix.value(3, 1), cpu.compute(nullptr, nullptr), 1e-4);
  EXPECT_LT(matrix.value(4, 0), matrix.value(1, 0)) << "farther frames are less similar";
}

TEST_F(ImageSetAutoCorrelationGL, BandHoldsTheNearestEarlierFramesOnly)
{
  int const n = 6, b = 3;
  auto const sequence = phantom.translating(n, 32, 1.0);
  ImageSetAutoCorrelation algorithm(*sequence, nullptr);
  algorithm.setBandSize(b);
  algorithm.compute();
  // One term per frame: frame i has min(i, 3) earlier frames within the band, which makes 12
  // evaluations instead of the 15 of the full matrix.
  EXPECT_EQ(algorithm.evaluationCount(), 0 + 1 + 2 + 3 + 3 + 3);
  OwningDataList const output = algorithm.takeOutput();
  TypedImage<float> const& band = similarityOf(output);
  ASSERT_EQ(band.height(), b);
  for (int r = 0; r < b; ++r)
    for (int i = 0; i < n; ++i)
    {
      // Row r holds the similarity to the frame r + 1 earlier: column 4, row 1 is the pair of
      // frames 4 and 2. Where no such frame exists, as in column 1, row 1, the cell must be 0.
      double const expected =
          i > r ? Testing::MotionSequencePhantom::ncc(*sequence->mem(i), *sequence->mem(i - r - 1)) : 0.0;
      EXPECT_NEAR(band.value(i, r), expected, 1e-3) << "column " << i << ", row " << r;
    }
}

TEST_F(ImageSetAutoCorrelationGL, PairsWithAConstantFrameHaveNoSimilarityAndFailTheRunWithOneError)
{
  auto const sequence = phantom.translating(5, 16, 1.0);
  auto constant = TypedImage<unsigned char>::create(16, 16, 1, 1);
  // Normalized correlation divides by the variance, which is 0 for a constant frame, so its pairs
  // have no value.
  constant->fill(90);
  sequence->replace(2, std::make_shared<SharedImage>(std::move(constant)));
  ImageSetAutoCorrelation algorithm(*sequence, nullptr);
  Log::ScopedCapture capture;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  // Frame 2 is in 4 of the 10 pairs: with 0, 1, 3 and 4. The message gives the total and explains
  // one of them, over 16 × 16 = 256 voxels.
  EXPECT_EQ(algorithm.failure(), "4 of 10 frame pairs have no similarity (frames 2 and 0: the frame 2 image is "
                                 "constant over the 256 voxels where the images overlap)");
  int errors = 0;
  // Counts the Error records alone, so messages at other levels do not disturb the result.
  for (Log::Record const& record : capture.sink().records())
    errors += record.level == Log::Error;
  EXPECT_EQ(errors, 1) << "one line for the run, not one per pair";
}

TEST_F(ImageSetAutoCorrelationGL, ACancelledComputationKeepsThePartialImageAndReports1000)
{
  auto const sequence = phantom.translating(4, 16, 1.0);
  ImageSetAutoCorrelation algorithm(*sequence, nullptr);
  Progress progress;
  // Cancelled before the start, so the run stops at its first check. That check comes after a
  // frame is finished, which makes the partial result predictable.
  progress.cancel();
  algorithm.setProgress(&progress);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), ImageSetAutoCorrelation::CanceledStatus);
  // Cancelling does not discard the output: finished columns keep their values and the rest stay
  // 0.
  OwningDataList const output = algorithm.takeOutput();
  EXPECT_EQ(similarityOf(output).value(0, 0), 1.0f) << "the first frame was done";
  EXPECT_EQ(similarityOf(output).value(3, 3), 0.0f) << "the last one was not";
}

TEST_F(ImageSetAutoCorrelationGL, ReadsTheKernelOnlyFromARegularDataFile)
{
  auto const sequence = phantom.translating(6, 16, 1.0);
  Filesystem::TemporaryDirectory folder("tarvonix-kernel");
  std::filesystem::path const dir = folder.directory().stdPath();
  // Four rows, fewer than the 6 frames, so that a kernel that was read shows up as band size 4
  // rather than as the full matrix.
  auto const kernel = floatImage(3, 4, 0.5f);
  ASSERT_EQ(TarvonixFile::write({kernel.get()}, dir / "kernel.tvf"), "");
  // A directory with the right extension shows that the name alone is not enough.
  std::filesystem::create_directory(dir / "folder.tvf");
  // The same bytes under another extension show that readable content is not enough either.
  std::filesystem::copy_file(dir / "kernel.tvf", dir / "kernel.nii");
  for (auto [name, read] : {std::pair{"kernel.tvf", true}, std::pair{"folder.tvf", false},
                            std::pair{"kernel.nii", false}, std::pair{"missing.tvf", false}})
  {
    ImageSetAutoCorrelation algorithm(*sequence, nullptr);
    algorithm.setKernelImageFile((dir / name).string());
    // Created after the path is set, so the message it must contain comes from compute(), not from
    // the setter.
    Log::ScopedCapture capture;
    algorithm.compute();
    // Without a readable kernel the band size stays at its default of 0, the full matrix.
    EXPECT_EQ(algorithm.bandSize(), read ? 4 : 0) << name << ": the kernel's height raises the band size";
    EXPECT_EQ(capture.sink().containsText("not a readable .tvf file"), !read && std::string(name) != "kernel.tvf")
        << name;
  }
}
