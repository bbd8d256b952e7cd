// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/MotionEstimator.h"

#include "TarvonixLib/data/Table.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  /// A field of one pixel per vector.
  TypedImage<float> field(std::vector<Eigen::Vector2f> const& vectors, int channels = 2)
  {
    // One row with a pixel per vector. At least two channels are needed, since x and y go into
    // channels 0 and 1; further ones keep the zero of the fill.
    TypedImage<float> image(static_cast<int>(vectors.size()), 1, 1, channels);
    image.fill(0.0f);
    for (std::size_t i = 0; i < vectors.size(); ++i)
      for (int c = 0; c < 2; ++c)
        image.setValue(vectors[i][c], static_cast<int>(i), 0, 0, c);
    return image;
  }
} // namespace

TEST(MotionEstimator, EstimatorsIgnoreTheStillPixelsBelowTheirThresholds)
{
  struct Case
  {
    char const* name;
    std::vector<Eigen::Vector2f> vectors;
    Eigen::Vector2d mean, median, mode;
  };
  // The thresholds apply to x and y separately, not to the length: (0.05, 0.09) is 0.103 long and
  // still counts as still for median and mode. In the last case the y median drops both zeros and
  // is −0.5, while the mean divides by the three moving vectors. The y bins span −0.5 to 0.1, so
  // the lowest is centred at −0.490625.
  Case const cases[] = {
      {"all below 0.01", {{0.01f, -0.005f}, {0.0f, 0.0f}}, {0, 0}, {0, 0}, {0, 0}},
      {"all below 0.1", {{0.05f, 0.09f}, {-0.09f, 0.02f}}, {-0.02, 0.055}, {0, 0}, {0, 0}},
      // Median: the upper one of an even count; mode: -0.1 .. 3 in 32 bins, the fuller bin of the 3s.
      {"moving and still",
       {{3.0f, 0.0f}, {3.0f, -0.5f}, {1.0f, 0.0f}, {0.0f, 0.0f}},
       {7.0 / 3.0, -0.5 / 3.0},
       {3.0, -0.5},
       {-0.1 + 31.5 * 3.1 / 32, -0.5 + 0.5 * 0.6 / 32}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    TypedImage<float> const f = field(c.vectors);
    for (int k = 0; k < 2; ++k)
    {
      EXPECT_NEAR(MotionEstimator::mean(f)[k], c.mean[k], 1e-6);
      EXPECT_NEAR(MotionEstimator::median(f)[k], c.median[k], 1e-6);
    }
    EXPECT_NEAR(MotionEstimator::mode(f).x(), c.mode.x(), 1e-6);
    EXPECT_NEAR(MotionEstimator::mode(f).y(), c.mode.y(), 1e-6);
  }
}

TEST(MotionEstimator, ModeOfEvenlySpreadValuesPutsTheExtremesIntoTheOuterBins)
{
  std::vector<Eigen::Vector2f> vectors;
  // 41 values 0.05 apart fall into 32 bins 0.0625 wide, so a bin holds two at most.
  for (int i = 0; i <= 40; ++i)
    vectors.push_back({-1.0f + 0.05f * i, 0.0f});
  vectors.push_back({1.0f, 0.0f}); // the top bin now holds the most
  double const width = 2.0;
  // The maximum itself belongs to the last bin, which now holds 0.95 and 1.0 twice; its centre is
  // 0.96875.
  EXPECT_NEAR(MotionEstimator::mode(field(vectors)).x(), -1.0 + 31.5 * width / 32, 1e-6);
  // Two more are needed: one would only draw level at three each, the second makes four against
  // three.
  vectors.push_back({-1.0f, 0.0f});
  vectors.push_back({-1.0f, 0.0f});
  EXPECT_NEAR(MotionEstimator::mode(field(vectors)).x(), -1.0 + 0.5 * width / 32, 1e-6);
}

TEST(MotionEstimator, AppendsTheChosenEstimatesXFirstThenY)
{
  struct Case
  {
    int estimatorMode;
    std::vector<std::string> columns;
  };
  // 0 to 2 pick one estimate, 3 appends all of them, and other values add no column.
  Case const cases[] = {
      {0, {"Motion X Mean", "Motion Y Mean"}},
      {1, {"Motion X Median", "Motion Y Median"}},
      {2, {"Motion X Mode", "Motion Y Mode"}},
      {3, {"Motion X Mean", "Motion X Median", "Motion X Mode", "Motion Y Mean", "Motion Y Median", "Motion Y Mode"}},
      {4, {}},
      {-1, {}},
  };
  TypedImage<float> const f = field({{1.0f, 2.0f}});
  for (Case const& c : cases)
  {
    Table table;
    MotionEstimator::appendEstimates(table, f, c.estimatorMode);
    std::vector<std::string> columns;
    for (int i = 0; i < table.cols(); ++i)
      columns.push_back(table.colName(i));
    EXPECT_EQ(columns, c.columns) << "estimatorMode " << c.estimatorMode;
  }
}

TEST(MotionEstimator, OneChannelFramesHoldNoMotionVectors)
{
  TypedImage<float> single(3, 1, 1, 1);
  // 5.0 lies far above the thresholds, so the zeros below come from the missing second channel and
  // not from stillness.
  single.fill(5.0f);
  EXPECT_TRUE(MotionEstimator::mean(single).isZero());
  EXPECT_TRUE(MotionEstimator::mode(single).isZero());
  Table table;
  // Mode 3 would append six columns for a frame of two channels.
  MotionEstimator::appendEstimates(table, single, 3);
  EXPECT_EQ(table.cols(), 0);
}
