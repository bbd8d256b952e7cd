// SPDX-License-Identifier: Apache-2.0
#include "../ProcessingTestSupport.h"

#include "TarvonixLib/processing/ImageProcessing.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageProcessing;
using Testing::imageOf;
using Testing::valuesOf;

namespace ImageProcessingTestFile
{
  namespace
  {
    using V = std::vector<double>;
  } // namespace

  // Halves move away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3, where adding 0.5
  // and rounding down would give -2.
  TEST(ImageSampling, ConversionToIntegersRoundsHalfAwayFromZeroAndSaturates)
  {
    EXPECT_EQ(ImageSampling::toStored<unsigned char>(0.5), 1);
    EXPECT_EQ(ImageSampling::toStored<unsigned char>(2.5), 3);
    EXPECT_EQ(ImageSampling::toStored<unsigned char>(2.49), 2);
    EXPECT_EQ(ImageSampling::toStored<short>(-2.5), -3);
    EXPECT_EQ(ImageSampling::toStored<short>(-0.5), -1);
    // Values beyond the type stop at its limits and do not wrap around: 300 gives 255 and -5 gives
    // 0.
    EXPECT_EQ(ImageSampling::toStored<unsigned char>(300.0), 255);
    EXPECT_EQ(ImageSampling::toStored<unsigned char>(-5.0), 0);
    EXPECT_EQ(ImageSampling::toStored<int>(1e12), std::numeric_limits<int>::max());
    // NaN compares false with both limits, and C++ leaves its cast to an integer undefined, so it
    // needs a result of its own: 0.
    EXPECT_EQ(ImageSampling::toStored<int>(std::nan("")), 0);
    // Floating-point types, half included, keep the fraction.
    EXPECT_EQ(ImageSampling::toStored<float>(2.5), 2.5f);
    EXPECT_EQ(static_cast<float>(ImageSampling::toStored<Eigen::half>(0.25)), 0.25f);
  }

  TEST(ImageProcessing, DownsamplingReducesEachBlockAsTheReductionModeSays)
  {
    struct Case
    {
      char const* name;
      PixelType type;
      V input;
      int reduction;
      V expected;
    };
    // Factor 2 splits the four values into two pairs. The integer cases have means that end in one
    // half: 0.5 and 2.5 become 1 and 3, while -0.5 and -2.5 become -1 and -3.
    Case const cases[] = {
        {"mean of pairs", PixelType::Float, {0, 10, 20, 40}, ReductionMean, {5, 30}},
        {"first of each pair", PixelType::Float, {0, 10, 20, 40}, ReductionFirst, {0, 20}},
        {"maximum of each pair", PixelType::Float, {0, 10, 40, 20}, ReductionMaximum, {10, 40}},
        {"minimum of each pair", PixelType::Float, {0, 10, 40, 20}, ReductionMinimum, {0, 20}},
        {"unsigned means round half up", PixelType::UnsignedByte, {0, 1, 2, 3}, ReductionMean, {1, 3}},
        {"signed means round half away from zero", PixelType::Short, {-1, 0, -3, -2}, ReductionMean, {-1, -3}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto const image = imageOf(c.type, {4, 1, 1}, c.input, {0.5, 1.0, 2.0});
      // The image is one voxel thick in y and z. Those sizes stay 1 although the factor is 2, yet
      // their spacing doubles as well, from 1 to 2 and from 2 to 4.
      auto const reduced = createDownsampled(*image, 2, 2, 2, false, c.reduction);
      ASSERT_TRUE(reduced);
      EXPECT_EQ(reduced->type(), c.type);
      EXPECT_EQ(reduced->descriptor().size(), Eigen::Vector3i(2, 1, 1));
      EXPECT_EQ(reduced->spacing(), Eigen::Vector3d(1.0, 2.0, 4.0)) << "the spacing grows by the factors";
      EXPECT_EQ(valuesOf(*reduced), c.expected);
    }
  }

  TEST(ImageProcessing, DownsamplingKeepsOrDropsAPartialLastBlock)
  {
    auto const image = imageOf(PixelType::Float, {5, 1, 1}, {0, 10, 20, 30, 40});
    // Five voxels give two full pairs and the single value 40. Its mean is taken over the one
    // voxel present, so it stays 40 and is not halved.
    auto const kept = createDownsampled(*image, 2, 1, 1, false, ReductionMean);
    ASSERT_TRUE(kept);
    EXPECT_EQ(valuesOf(*kept), (V{5, 25, 40})) << "the last block holds one voxel";
    auto const dropped = createDownsampled(*image, 2, 1, 1, true, ReductionMean);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(valuesOf(*dropped), (V{5, 25}));
    // No full block of 8 fits in 5 voxels, so dropping partial blocks would leave nothing. One
    // voxel remains, holding the mean of the five values, 100 / 5 = 20.
    auto const whole = createDownsampled(*image, 8, 1, 1, true, ReductionMean);
    ASSERT_TRUE(whole);
    EXPECT_EQ(valuesOf(*whole), (V{20})) << "a factor beyond the size still leaves one voxel";
  }

  TEST(ImageProcessing, DownsamplingAveragesCubesAndChannelsSeparately)
  {
    auto const cube = imageOf(PixelType::Float, {2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7});
    // Without the last two arguments the mean is taken: 28 / 8 = 3.5.
    auto const one = createDownsampled(*cube, 2, 2, 2);
    ASSERT_TRUE(one);
    EXPECT_EQ(valuesOf(*one), (V{3.5}));

    // Channels are interleaved: the first voxel holds (1, 100) and the second (3, 300). Averaging
    // neighbours in memory would mix them, whereas the means per channel are 2 and 200.
    auto const twoChannels = imageOf(PixelType::Float, {2, 1, 1}, {1, 100, 3, 300}, Eigen::Vector3d::Ones(), 2);
    auto const reduced = createDownsampled(*twoChannels, 2, 1, 1);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(valuesOf(*reduced), (V{2, 200}));
  }

  TEST(ImageProcessing, DownsamplingRejectsFactorsBelowOneAndUnknownModes)
  {
    Log::ScopedCapture capture;
    auto const image = imageOf(PixelType::Float, {4, 1, 1}, {0, 1, 2, 3});
    EXPECT_FALSE(createDownsampled(*image, 0, 1, 1));
    EXPECT_FALSE(createDownsampled(*image, 2, 1, 1, false, 7));
    // Two refused calls leave two records, so neither fails silently.
    EXPECT_EQ(capture.sink().records().size(), 2u);
  }

  TEST(ImageProcessing, ThresholdingSelectsByTheComparisonsTheOptionsName)
  {
    struct Case
    {
      char const* name;
      double threshold;
      int options;
      V expected;
    };
    // The input holds 0 itself, which shows whether a comparison includes the threshold: "below" 0
    // selects only -1, and adding ThresholdEqual to "above" brings 0 in.
    V const input{-1, 0, 0.005, 0.02, 5};
    // The second case names no direction and must select the same voxels as the first. In the last
    // one rejected voxels become 0, and the expected 0.02f is a float because the image stores
    // floats, so the double 0.02 would not compare equal.
    Case const cases[] = {
        {"above as a binary mask", 0.01, ThresholdAbove | ThresholdBinary, {0, 0, 0, 1, 1}},
        {"above by default", 0.01, ThresholdBinary, {0, 0, 0, 1, 1}},
        {"below", 0.0, ThresholdBelow | ThresholdBinary, {1, 0, 0, 0, 0}},
        {"above or equal", 0.0, ThresholdAbove | ThresholdEqual | ThresholdBinary, {0, 1, 1, 1, 1}},
        {"relative to the range", 0.5, ThresholdAbove | ThresholdRelative | ThresholdBinary, {0, 0, 0, 0, 1}},
        {"keeping the selected values", 0.01, ThresholdAbove, {0, 0, 0, 0.02f, 5}},
    };
    auto const image = imageOf(PixelType::Float, {5, 1, 1}, input, {2.0, 3.0, 4.0});
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto const result = createThresholded(*image, c.threshold, c.options);
      ASSERT_TRUE(result);
      // Without ThresholdBinary the result carries pixel values and so keeps the type of the
      // input.
      EXPECT_EQ(result->type(), (c.options & ThresholdBinary) ? PixelType::UnsignedByte : PixelType::Float);
      EXPECT_EQ(result->spacing(), image->spacing());
      EXPECT_EQ(valuesOf(*result), c.expected);
    }
  }

  TEST(ImageProcessing, ThresholdingComparesOriginalValuesOnlyWhenAskedTo)
  {
    auto image = imageOf(PixelType::UnsignedByte, {3, 1, 1}, {0, 10, 20});
    image->setShiftAndScale(0.0, 2.0); // original values 0, 5, 10
    // Stored 10 lies above 6, but its original value 10 / 2 = 5 does not. Only the last voxel, 20
    // / 2 = 10, passes both ways.
    auto const stored = createThresholded(*image, 6.0, ThresholdAbove | ThresholdBinary);
    auto const original = createThresholded(*image, 6.0, ThresholdAbove | ThresholdBinary | ThresholdOriginalValues);
    ASSERT_TRUE(stored && original);
    EXPECT_EQ(valuesOf(*stored), (V{0, 1, 1}));
    EXPECT_EQ(valuesOf(*original), (V{0, 0, 1}));
    EXPECT_EQ(original->descriptor().scale, 1.0) << "a binary mask holds plain 0 and 1";
  }

  TEST(ImageProcessing, ClampingLimitsStoredOrOriginalValuesInPlace)
  {
    auto bytes = imageOf(PixelType::UnsignedByte, {3, 1, 1}, {0, 100, 200});
    EXPECT_TRUE(computeClamped(*bytes, 50, 150, DomainStored));
    EXPECT_EQ(valuesOf(*bytes), (V{50, 100, 150}));

    auto ct = imageOf(PixelType::Short, {3, 1, 1}, {0, 1024, 2500});
    ct->setShiftAndScale(1024.0, 1.0); // original = stored - 1024: -1024, 0, 1476
    // The bounds 0 and 1300 are original values and correspond to stored 1024 and 2324. Stored 0
    // therefore rises to 1024 and 2500 falls to 2324.
    EXPECT_TRUE(computeClamped(*ct, 0, 1300, DomainOriginal));
    EXPECT_EQ(valuesOf(*ct), (V{1024, 1024, 2324}));

    auto fractional = imageOf(PixelType::Short, {3, 1, 1}, {1, 2, 3});
    // Without a domain the bounds apply to stored values. Only 2 lies between 1.5 and 2.5;
    // rounding the upper bound would give 3, which is outside the range.
    EXPECT_TRUE(computeClamped(*fractional, 1.5, 2.5));
    EXPECT_EQ(valuesOf(*fractional), (V{2, 2, 2})) << "integers stay inside a range with fractional bounds";
  }

  TEST(ImageProcessing, ClampingToAnEmptyRangeChangesNothing)
  {
    Log::ScopedCapture capture;
    auto image = imageOf(PixelType::Float, {2, 1, 1}, {1, 2});
    // The lower bound 3 lies above the upper bound 1. The next call has valid bounds but an
    // unknown domain.
    EXPECT_FALSE(computeClamped(*image, 3, 1));
    EXPECT_FALSE(computeClamped(*image, 0, 1, 5));
    // Clamping works in place, so a refused call must return before it touches a pixel.
    EXPECT_EQ(valuesOf(*image), (V{1, 2}));
    EXPECT_EQ(capture.sink().records().size(), 2u);
  }

  TEST(ImageProcessing, FloatCopiesHoldStoredOriginalOrNormalisedValues)
  {
    auto image = imageOf(PixelType::UnsignedByte, {3, 1, 1}, {10, 20, 30}, {0.5, 0.5, 1.0});
    image->setShiftAndScale(1.0, 2.0); // original = stored / 2 - 1: 4, 9, 14
    struct Case
    {
      int mode;
      V expected;
    };
    // The middle value shows the three modes: stored 20, original 20 / 2 - 1 = 9, and (20 - 10) /
    // (30 - 10) = 0.5 within the range.
    for (Case const& c : {Case{NormalizationNone, {10, 20, 30}}, Case{NormalizationOriginal, {4, 9, 14}},
                          Case{NormalizationMinMax, {0, 0.5, 1}}})
    {
      SCOPED_TRACE(c.mode);
      auto const result = createFloat(*image, c.mode);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->type(), PixelType::Float);
      // The floats already hold the final numbers, so the copy must not keep the old shift and
      // scale; reading original values from it would apply the mapping twice.
      EXPECT_EQ(result->descriptor().shift, 0.0);
      EXPECT_EQ(result->descriptor().scale, 1.0);
      EXPECT_EQ(result->spacing(), image->spacing());
      EXPECT_EQ(valuesOf(*result), c.expected);
    }
    // Minimum and maximum are equal here, so the usual formula would compute 0 / 0. The result is
    // 0 in both voxels.
    auto const constant = imageOf(PixelType::Short, {2, 1, 1}, {7, 7});
    auto const flat = createFloat(*constant, NormalizationMinMax);
    ASSERT_TRUE(flat);
    EXPECT_EQ(valuesOf(*flat), (V{0, 0}));
  }

  TEST(ImageProcessing, GradientsArePerMillimetreWithOneSidedDifferencesAtTheBorders)
  {
    // The value rises by 1, 10 and 100 per voxel along x, y and z. Divided by the spacings 1, 2
    // and 4 that gives slopes of 1, 5 and 25 per millimetre, the same at the borders as in the
    // middle.
    V ramp;
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
          ramp.push_back(x + 10 * y + 100 * z);
    auto const linear = imageOf(PixelType::Float, {3, 3, 3}, ramp, {1.0, 2.0, 4.0});
    // The caller allocates the three targets, and they must have the size of the image.
    TypedImage<float> dx(3, 3, 3), dy(3, 3, 3), dz(3, 3, 3);
    ASSERT_TRUE(computeGradient3D(*linear, dx, dy, dz));
    EXPECT_EQ(valuesOf(dx), V(27, 1.0));
    EXPECT_EQ(valuesOf(dy), V(27, 5.0));
    EXPECT_EQ(valuesOf(dz), V(27, 25.0));

    // On a curve the two kinds of difference give distinct results: 1 - 0 = 1 at the left border,
    // (4 - 0) / 2 = 2 in the middle and 4 - 1 = 3 at the right border.
    auto const curved = imageOf(PixelType::Float, {3, 1, 1}, {0, 1, 4});
    TypedImage<float> cx(3, 1, 1), cy(3, 1, 1), cz(3, 1, 1);
    ASSERT_TRUE(computeGradient3D(*curved, cx, cy, cz));
    EXPECT_EQ(valuesOf(cx), (V{1, 2, 3}));
    EXPECT_EQ(valuesOf(cy), (V{0, 0, 0})) << "no derivative along an axis of one voxel";
  }

  TEST(ImageProcessing, GradientTargetsMustMatchTheImage)
  {
    Log::ScopedCapture capture;
    auto const image = imageOf(PixelType::Float, {3, 1, 1}, {0, 1, 4});
    TypedImage<float> good(3, 1, 1), small(2, 1, 1);
    // One target of the wrong size is enough to refuse the call, even though the other two fit.
    EXPECT_FALSE(computeGradient3D(*image, good, small, good));
    EXPECT_EQ(capture.sink().records().size(), 1u);
  }

  TEST(ImageProcessing, CopyingABoxClipsItToBothImages)
  {
    struct Case
    {
      char const* name;
      int start;
      int targetStart;
      int extent;
      V expected;
    };
    // Clipping one image shifts the start in the other by the same amount. Starting at source -1,
    // the first target voxel gets nothing and the value 1 lands at target 1. Starting at target
    // -2, the first two source values are lost and 3 lands at target 0.
    Case const cases[] = {
        {"source starts before the image", -1, 0, 3, {0, 1, 2}},
        {"source ends after the image", 2, 1, 5, {0, 3, 4}},
        {"target starts before the image", 0, -2, 4, {3, 4, 0}},
        {"nothing overlaps", 5, 0, 2, {0, 0, 0}},
    };
    auto const source = imageOf(PixelType::Float, {4, 1, 1}, {1, 2, 3, 4});
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // A new target for each case: voxels the copy does not reach must still read 0.
      TypedImage<float> target(3, 1, 1);
      // A box without any overlap also returns true: there is nothing to copy, and that is not an
      // error.
      EXPECT_TRUE(copyPixelData(*source, {c.start, 0, 0}, target, {c.targetStart, 0, 0}, {c.extent, 1, 1}));
      EXPECT_EQ(valuesOf(target), c.expected);
    }
  }

  TEST(ImageProcessing, CopyingABlockConvertsTheElementType)
  {
    // The rows are (0, 1, 2), (3, 4.5, 5) and (6, 7, 8.5). A block of 2 x 2 from (1, 1) takes 4.5,
    // 5, 7 and 8.5.
    auto const source = imageOf(PixelType::Float, {3, 3, 1}, {0, 1, 2, 3, 4.5, 5, 6, 7, 8.5});
    TypedImage<short> target(2, 2, 1);
    ASSERT_TRUE(copyPixelData(*source, {1, 1, 0}, target, {0, 0, 0}, {2, 2, 1}));
    EXPECT_EQ(valuesOf(target), (V{5, 5, 7, 9})) << "4.5 and 8.5 round half away from zero";

    Log::ScopedCapture capture;
    TypedImage<float> twoChannels(2, 2, 1, 2);
    // One channel cannot be copied into two. The call is refused and the eight target values stay
    // 0.
    EXPECT_FALSE(copyPixelData(*source, {0, 0, 0}, twoChannels, {0, 0, 0}, {2, 2, 1}));
    EXPECT_EQ(valuesOf(twoChannels), V(8, 0.0));
    EXPECT_EQ(capture.sink().records().size(), 1u);
  }

  TEST(ImageProcessing, FlippingMirrorsAlongOneAxis)
  {
    auto const image = imageOf(PixelType::Short, {3, 2, 1}, {0, 1, 2, 3, 4, 5});
    // The rows are (0, 1, 2) and (3, 4, 5). Axis 0 reverses the values within a row, axis 1 swaps
    // the rows, and axis 2 has a single slice and so leaves the image as it is.
    auto const alongX = createFlipped(*image, 0);
    auto const alongY = createFlipped(*image, 1);
    auto const alongZ = createFlipped(*image, 2);
    ASSERT_TRUE(alongX && alongY && alongZ);
    EXPECT_EQ(valuesOf(*alongX), (V{2, 1, 0, 5, 4, 3}));
    EXPECT_EQ(valuesOf(*alongY), (V{3, 4, 5, 0, 1, 2}));
    EXPECT_EQ(valuesOf(*alongZ), valuesOf(*image));

    Log::ScopedCapture capture;
    EXPECT_FALSE(createFlipped(*image, 3));
  }
} // namespace ImageProcessingTestFile
