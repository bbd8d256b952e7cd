// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/SimilarityBandAnalysis.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using Segment = SimilarityBandAnalysis::Segment;

namespace
{
  /// A band of `rows` rows over n frames where similarity falls steadily with the lag (1 − 0.1 · lag) except in the
  /// columns listed as broken, whose second row rises instead.
  std::vector<float> band(int n, int rows, std::vector<int> const& broken)
  {
    std::vector<float> pixels(static_cast<std::size_t>(n * rows), 0.0f);
    for (int r = 0; r < rows; ++r)
      for (int c = r + 1; c < n; ++c)
        pixels[static_cast<std::size_t>(r * n + c)] = 1.0f - 0.1f * static_cast<float>(r + 1);
    for (int c : broken)
      pixels[static_cast<std::size_t>(n + c)] = 0.95f;
    return pixels;
  }
} // namespace

TEST(SimilarityBandAnalysis, FindsFallingStretchesFromTheEndAndCutsThoseReachingBeforeTheFirstFrame)
{
  struct Case
  {
    char const* name;
    int n, rows, minLength;
    std::vector<int> broken;
    std::vector<Segment> segments;
  };
  Case const cases[] = {
      // Column 20 breaks the run: from end 29 back to it, length 29 − 20 + 1 = 10, start 29 − 10 − 1 = 18.
      {"one break", 30, 3, 10, {20}, {{18, 10}}},
      // No break: the run reaches column 1 and would start at −1; cut to start at 0, it is still long enough.
      {"no break", 20, 3, 10, {}, {{0, 18}}},
      // A one-row band cannot test a fall: every run reaches back to the start (−1, cut to 0).
      {"one row", 15, 1, 10, {}, {{0, 13}}},
      // Cut at the start, the run of end frame 10 is one frame short of minLength 10.
      {"cut too short", 11, 3, 10, {}, {}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<float> const pixels = band(c.n, c.rows, c.broken);
    auto const found = SimilarityBandAnalysis::findSegments({pixels.data(), c.n, c.rows}, c.minLength);
    ASSERT_FALSE(found.empty() && !c.segments.empty());
    EXPECT_EQ(std::vector<Segment>(found.begin(),
                                   found.begin() + static_cast<long>(std::min(found.size(), c.segments.size()))),
              c.segments);
    for (Segment const& s : found)
    {
      EXPECT_GE(s.start, 0);
      EXPECT_GE(s.length, c.minLength);
    }
  }
}

TEST(SimilarityBandAnalysis, RegularPeaksGiveTheirGapStatistics)
{
  SimilarityBandAnalysis::Gaps const regular = SimilarityBandAnalysis::gapsOf({10, 30, 50, 70}, 100);
  EXPECT_EQ(regular.smallest, 20);
  EXPECT_EQ(regular.largest, 20);
  EXPECT_EQ(regular.median, 20);
  EXPECT_TRUE(regular.regular());

  SimilarityBandAnalysis::Gaps const uneven = SimilarityBandAnalysis::gapsOf({10, 30, 52, 70}, 100);
  EXPECT_EQ(uneven.median, 20) << "gaps 20, 22, 18: the middle one";
  EXPECT_FALSE(uneven.regular()) << "a spread of 4 is not below 20 / 10";

  SimilarityBandAnalysis::Gaps const even = SimilarityBandAnalysis::gapsOf({0, 10, 30}, 100);
  EXPECT_EQ(even.median, 20) << "the upper median of gaps 10 and 20";
}

TEST(SimilarityBandAnalysis, PeaksAreStrictLocalMaximaAboveTheThresholdMovedToTheKernelCentre)
{
  std::vector<double> const series = {0.0, 1.0, 0.2, 0.7, 0.8, 0.8, 0.1, 0.9, 0.3};
  EXPECT_EQ(SimilarityBandAnalysis::findPeaks(series, 75, 6), (std::vector<int>{4, 10})) << "plateau 0.8 is no peak";
  EXPECT_EQ(SimilarityBandAnalysis::findPeaks(series, 95, 0), (std::vector<int>{1}));
  EXPECT_TRUE(SimilarityBandAnalysis::findPeaks({0.0, 1.0}, 75, 4).empty());

  // A band that correlates weakly with the kernel everywhere (random frames) has no peak, however its values rise
  // and fall.
  std::vector<double> weak = series;
  for (double& value : weak)
    value *= 0.45;
  EXPECT_TRUE(SimilarityBandAnalysis::findPeaks(weak, 75, 6).empty());
  weak[7] = SimilarityBandAnalysis::kLeastPeakCorrelation;
  EXPECT_EQ(SimilarityBandAnalysis::findPeaks(weak, 75, 6), (std::vector<int>{10})) << "at the least correlation";
}

TEST(SimilarityBandAnalysis, KernelCorrelationFindsTheKernelAndIsAlignedWithTheFramePairs)
{
  // One row of band, the kernel pattern at columns 3..6, flat elsewhere.
  int const n = 12;
  std::vector<float> pixels(2 * n, 0.5f);
  std::vector<float> const kernel = {0.2f, 0.9f, 0.4f, 0.6f};
  std::copy(kernel.begin(), kernel.end(), pixels.begin() + 3);
  std::vector<double> const series =
      SimilarityBandAnalysis::kernelCorrelation({pixels.data(), n, 2}, {kernel.data(), 4, 1}, 2);
  ASSERT_EQ(series.size(), 8u) << "starts 0 .. n − u − 1";
  EXPECT_NEAR(series[3], 1.0, 1e-6);
  EXPECT_EQ(series[7], 0.0) << "a flat window has no spread";

  EXPECT_TRUE(SimilarityBandAnalysis::kernelCorrelation({pixels.data(), n, 2}, {pixels.data(), n, 1}, 2).empty())
      << "a kernel as wide as the band";
  std::vector<double> const aligned = SimilarityBandAnalysis::alignToFramePairs(series, 4, n);
  ASSERT_EQ(aligned.size(), 11u);
  EXPECT_EQ(aligned[0], 0.0);
  EXPECT_EQ(aligned[4], series[3]) << "u / 2 − 1 = 1 zero in front";
  EXPECT_EQ(SimilarityBandAnalysis::alignToFramePairs({}, 20, 5), std::vector<double>(9, 0.0));
}

TEST(SimilarityBandAnalysis, OrdersFramesByTheirTotalSimilarity)
{
  // Frame 2 is the most similar to the others, frame 0 the least.
  std::vector<float> const matrix = {1.0f, 0.1f, 0.3f, 0.1f, 1.0f, 0.8f, 0.3f, 0.8f, 1.0f};
  EXPECT_EQ(SimilarityBandAnalysis::orderBySimilarity({matrix.data(), 3, 3}), (std::vector<int>{2, 1, 0}));
}
