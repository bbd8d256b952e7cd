// SPDX-License-Identifier: Apache-2.0
#include "MeasureTestSupport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasureDotProduct.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace DotProductMeasureTestFile
{
  namespace
  {
    using DotProductMeasure = RegGLTest;

    /// A feature image of `channels` channels whose values vary along every axis and from channel to channel.
    template <class T = float>
    std::unique_ptr<SharedImage> featureImage(Eigen::Vector3i const& size, int channels, double phase,
                                              double amplitude = 1.0)
    {
      std::shared_ptr<MemImage> image =
          MemImage::create(ImageDescriptor(Utils::PixelTypeOf<T>::value, size.x(), size.y(), size.z(), channels));
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
            for (int c = 0; c < channels; ++c)
            {
              // The factor c + 1 on y and the offset c give each channel its own pattern, so a
              // swapped or dropped channel changes the dot product. The value v stays between -1
              // and 1.2.
              double const v = std::sin(0.37 * x + 0.21 * y * (c + 1) + 0.5 * z + phase + c) + 0.2 * c / channels;
              // Integer images get an offset of 1.5 before scaling and rounding, so that no value
              // is negative and unsigned types can hold them. With amplitude 100 the stored values
              // lie between 50 and 270.
              image->setValueDouble(std::is_integral_v<T> ? std::round(amplitude * (v + 1.5)) : amplitude * v, x, y, z,
                                    c);
            }
      return std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(image)));
    }

    /// The measure on the CPU for a moving image shifted by `shift` voxels along x, with the interpolation rules of
    /// the plugin's measures: the integer part truncates toward zero, a position past the last voxel centre is
    /// outside and one between -1 and 0 extrapolates from the first two voxels. Pairs the first `channels`
    /// channels; counts the pixels that entered.
    double reference(SharedImage& fixed, SharedImage& moving, double shift, int channels, unsigned long* count)
    {
      MemImage const& f = *fixed.mem();
      MemImage const& m = *moving.mem();
      ImageDescriptor const& d = f.descriptor();
      double sum = 0.0;
      unsigned long entered = 0;
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
          {
            // With shift = -1.25, x = 1 gives px = -0.25, so ix = 0 and fx = -0.25: the pixel
            // enters with weights 1.25 and -0.25 on the first two voxels. For x = 0, px = -1.25
            // truncates to ix = -1 and the pixel is left out.
            double const px = x + shift;
            int const ix = static_cast<int>(px);
            double const fx = px - ix;
            // On the last voxel only an exact hit counts, since a fraction would need the voxel at
            // ix + 1. With width 19 and shift 0.5, x = 18 gives px = 18.5 and is dropped, while x
            // = 17 still reads voxels 17 and 18.
            if (ix < 0 || ix >= d.width || (ix == d.width - 1 && fx != 0.0))
              continue;
            ++entered;
            for (int c = 0; c < channels; ++c)
            {
              double mv = (1.0 - fx) * m.valueDouble(ix, y, z, c);
              // The second voxel is read only for a non-zero fraction; on the last voxel, ix + 1
              // would lie outside the row.
              if (fx != 0.0)
                mv += fx * m.valueDouble(ix + 1, y, z, c);
              sum += f.valueDouble(x, y, z, c) * mv;
            }
          }
      if (count)
        *count = entered;
      // The sum is divided by the pixel count of the whole fixed image, not by the pixels that
      // entered, so a smaller overlap lowers the magnitude of the value.
      return sum / static_cast<double>(d.numberOfPixels());
    }

    // One row of the reference comparison. A NaN shift selects the evaluation without transformer,
    // which differs from a shift of 0 in the code path the measure takes.
    struct DotCase
    {
      char const* name;
      Eigen::Vector3i size;
      int fixedChannels;
      int movingChannels;
      double shift; ///< voxels along x; NaN evaluates without transformer
    };

    // Each case evaluates the measure once and repeats the sum in reference() on the same two
    // images. The cases vary the number of four-channel groups, 2-D against 3-D, and whole,
    // fractional and negative shifts, so that every branch of the reference is used.
    TEST_F(DotProductMeasure, MatchesTheCpuReferenceForChannelGroupsShiftsAndSlices)
    {
      double const none = std::nan("");
      DotCase const cases[] = {
          {"4 channels, one group, 2-D, no transformer", {23, 17, 1}, 4, 4, none},
          {"6 channels, two groups, 3-D, no transformer", {13, 11, 5}, 6, 6, none},
          {"16 channels, four groups, 3-D, whole-voxel shift", {12, 9, 6}, 16, 16, 2.0},
          {"16 channels, 2-D, half-voxel shift", {19, 8, 1}, 16, 16, 0.5},
          {"3 channels, 3-D, shift back past the first voxel", {10, 7, 4}, 3, 3, -1.25},
          {"8 against 4 channels: the first group is paired", {9, 9, 3}, 8, 4, 1.0},
      };
      for (DotCase const& c : cases)
      {
        SCOPED_TRACE(c.name);
        auto fixed = featureImage(c.size, c.fixedChannels, 0.0);
        auto moving = featureImage(c.size, c.movingChannels, 0.4);
        // NaN compares unequal to everything, itself included, so the marker has to be found with
        // isnan.
        bool const withTransformer = !std::isnan(c.shift);
        double const shift = withTransformer ? c.shift : 0.0;
        // Moving pixel = fixed pixel + shift along x (spacing 1, both centred).
        moving->setMatrix(poseMatrix(0.0, {-shift, 0.0, 0.0}));
        ImageTransformer transformer(fixed.get(), moving.get());
        SimilarityMeasureDotProduct measure(fixed.get(), moving.get());
        unsigned long count = 0;
        double const value = measure.compute(withTransformer ? &transformer : nullptr, &count);
        unsigned long expectedCount = 0;
        // Channels are compared in groups of four, and only groups that both images have take
        // part. For 8 against 4 channels this is 4 * min(2, 1) = 4. For 6 against 6 it is 8, which
        // the minimum in the next statement cuts to the 6 channels that exist; the padding would
        // add only zeros.
        int const paired = 4 * std::min((c.fixedChannels + 3) / 4, (c.movingChannels + 3) / 4);
        double const expected =
            reference(*fixed, *moving, shift, std::min({paired, c.fixedChannels, c.movingChannels}), &expectedCount);
        // The tolerance is relative for values above 1 and absolute below, so that an expected
        // value near zero does not demand an impossible precision.
        EXPECT_NEAR(value, expected, 1e-4 * std::max(1.0, std::abs(expected)));
        EXPECT_EQ(count, expectedCount);
      }
    }

    // Checks the images that splitChannels() makes before any dot product: the group count is the
    // channel count divided by four, rounded up, and size and spacing stay those of the source.
    TEST_F(DotProductMeasure, SplitsChannelsIntoZeroPaddedGroupsOfFour)
    {
      struct SplitCase
      {
        int channels;
        std::size_t groups;
      };
      for (SplitCase const c : {SplitCase{4, 1}, SplitCase{6, 2}, SplitCase{16, 4}, SplitCase{1, 1}})
      {
        SCOPED_TRACE(c.channels);
        auto image = featureImage({5, 4, 3}, c.channels, 0.0);
        auto const groups = SimilarityMeasureDotProduct::splitChannels(image.get());
        // The loop below indexes both the groups and the source channels by g, so a wrong count
        // ends the test here.
        ASSERT_EQ(groups.size(), c.groups);
        for (std::size_t g = 0; g < groups.size(); ++g)
        {
          ImageDescriptor const& d = groups[g]->descriptor();
          EXPECT_EQ(d.channels, 4);
          EXPECT_EQ(d.pixelType, PixelType::Float);
          EXPECT_EQ(d.size(), Eigen::Vector3i(5, 4, 3));
          EXPECT_EQ(d.spacing, Eigen::Vector3d::Ones());
          for (int j = 0; j < 4; ++j)
          {
            // Channel j of group g is source channel 4g + j. With 6 channels, group 1 holds source
            // channels 4 and 5, and its last two channels (6 and 7) have no source and must be 0.
            int const source = 4 * static_cast<int>(g) + j;
            double const expected = source < c.channels ? image->mem()->valueDouble(3, 2, 1, source) : 0.0;
            EXPECT_FLOAT_EQ(static_cast<float>(groups[g]->mem()->valueDouble(3, 2, 1, j)), expected);
          }
        }
      }
      EXPECT_TRUE(SimilarityMeasureDotProduct::splitChannels(nullptr).empty());
    }

    // Five channels of unsigned short make two groups, the second padded with three zeros. The
    // offset in featureImage() keeps every product positive, so the expected value is well above
    // zero and a purely relative tolerance works.
    TEST_F(DotProductMeasure, IntegerImagesAreComparedThroughTheirValues)
    {
      auto fixed = featureImage<unsigned short>({11, 7, 3}, 5, 0.0, 100.0);
      auto moving = featureImage<unsigned short>({11, 7, 3}, 5, 0.3, 100.0);
      SimilarityMeasureDotProduct measure(fixed.get(), moving.get());
      double const expected = reference(*fixed, *moving, 0.0, 5, nullptr);
      EXPECT_NEAR(measure.compute(nullptr), expected, 1e-4 * expected);
    }

    // The value is divided by the normaliser, the mean of the fixed weights here. A constant
    // weight of 2.5 scales the sum and the normaliser alike and cancels, so the weighted value
    // must equal the unweighted one.
    TEST_F(DotProductMeasure, AConstantFixedWeightIsItsOwnNormaliser)
    {
      auto fixed = featureImage({12, 10, 4}, 8, 0.0);
      auto moving = featureImage({12, 10, 4}, 8, 0.7);
      auto weights = makeImage<float>(12, 10, 4, [](int, int, int) { return 2.5; });
      SimilarityMeasureDotProduct measure(fixed.get(), moving.get());
      EXPECT_EQ(measure.normaliser(), 1.0);
      double const unweighted = measure.compute(nullptr);
      measure.setWeights(weights.get(), nullptr);
      EXPECT_NEAR(measure.normaliser(), 2.5, 1e-12);
      EXPECT_NEAR(measure.compute(nullptr), unweighted, 1e-5 * std::max(1.0, std::abs(unweighted)));

      // A weight that varies weights each pixel: zero on the left half leaves the right half's terms.
      auto halves = makeImage<float>(12, 10, 4, [](int x, int, int) { return x < 6 ? 0.0 : 2.0; });
      // Half of the pixels weigh 0 and half weigh 2, so the mean is (6 * 0 + 6 * 2) / 12 = 1 and
      // the normaliser leaves the sum as it is.
      measure.setWeights(halves.get(), nullptr);
      EXPECT_NEAR(measure.normaliser(), 1.0, 1e-12);
      double rightHalf = 0.0;
      for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 10; ++y)
          for (int x = 6; x < 12; ++x)
            for (int c = 0; c < 8; ++c)
              rightHalf += 2.0 * fixed->mem()->valueDouble(x, y, z, c) * moving->mem()->valueDouble(x, y, z, c);
      // With a normaliser of 1, only the division by the 480 pixels of the whole image remains,
      // although just half of them carry weight.
      EXPECT_NEAR(measure.compute(nullptr), rightHalf / (12 * 10 * 4), 1e-4);
    }

    // The first evaluation comes before the replacements on purpose: anything the measure keeps
    // from the old image would make the second or third value repeat an earlier one.
    TEST_F(DotProductMeasure, ReplacingAnImageAfterAnEvaluationTakesEffect)
    {
      auto fixed = featureImage({9, 8, 3}, 4, 0.0);
      auto first = featureImage({9, 8, 3}, 4, 0.2);
      auto second = featureImage({9, 8, 3}, 4, 1.9);
      SimilarityMeasureDotProduct measure(fixed.get(), first.get());
      EXPECT_NEAR(measure.compute(nullptr), reference(*fixed, *first, 0.0, 4, nullptr), 1e-4);
      ASSERT_TRUE(measure.setImage2(second.get()));
      EXPECT_NEAR(measure.compute(nullptr), reference(*fixed, *second, 0.0, 4, nullptr), 1e-4);
      // The former moving image now takes the fixed side while the second image stays, so the two
      // setters are shown to act independently.
      ASSERT_TRUE(measure.setImage1(first.get()));
      EXPECT_NEAR(measure.compute(nullptr), reference(*first, *second, 0.0, 4, nullptr), 1e-4);
    }

    TEST_F(DotProductMeasure, LeavesOutNonFiniteVoxelsTakesAnyScaleAndFailsWithoutOverlap)
    {
      // One slice without transformer: a pixel reads its own moving voxel (its neighbours with weight 0), so a
      // non-finite fixed voxel and a non-finite moving voxel at the first corner leave out one pixel each.
      Eigen::Vector3i const size(10, 8, 1);
      auto fixed = featureImage(size, 6, 0.0);
      auto moving = featureImage(size, 6, 0.5);
      auto zeroedFixed = featureImage(size, 6, 0.0);
      auto zeroedMoving = featureImage(size, 6, 0.5);
      // Channel 5 lies in the second group and channel 1, spoiled on the next line, in the first.
      // One bad channel in either group must therefore remove the whole pixel, not just its own
      // group's term.
      fixed->mem()->setValueDouble(std::nan(""), 4, 5, 0, 5);
      moving->mem()->setValueDouble(-std::numeric_limits<double>::infinity(), 0, 0, 0, 1);
      for (int c = 0; c < 6; ++c)
      {
        // The reference has no rule for non-finite values, so its copies hold 0 in all six
        // channels of the two pixels. Those terms vanish from the sum, but the reference still
        // counts the pixels.
        zeroedFixed->mem()->setValueDouble(0.0, 4, 5, 0, c);
        zeroedMoving->mem()->setValueDouble(0.0, 0, 0, 0, c);
      }
      unsigned long count = 0;
      unsigned long referenceCount = 0;
      SimilarityMeasureDotProduct spoiled(fixed.get(), moving.get());
      double const value = spoiled.compute(nullptr, &count);
      EXPECT_EQ(spoiled.failure(), "");
      EXPECT_NEAR(value, reference(*zeroedFixed, *zeroedMoving, 0.0, 6, &referenceCount), 1e-4);
      // The reference counts all 80 pixels; the measure must report 78. The values agree all the
      // same because the division is by the full pixel count in both.
      EXPECT_EQ(count, referenceCount - 2);

      // Values far from 1 keep their products in single precision: scaled into range, undone on the value.
      for (double amplitude : {1e-30, 1e18})
      {
        SCOPED_TRACE(amplitude);
        auto small = featureImage(size, 6, 0.0, amplitude);
        auto other = featureImage(size, 6, 0.5, amplitude);
        SimilarityMeasureDotProduct measure(small.get(), other.get());
        double const expected = reference(*small, *other, 0.0, 6, nullptr);
        // No absolute floor here: at amplitude 1e-30 the expected value is around 1e-60, and a
        // floor would let a result of 0 pass.
        EXPECT_NEAR(measure.compute(nullptr), expected, 1e-4 * std::abs(expected));
        EXPECT_EQ(measure.failure(), "");
      }
      // Each value of 1e300 fits a double, but a product of two is near 1e600, past the largest
      // double of about 1.8e308. The measure must answer with 0 and a reason instead of infinity.
      auto huge = featureImage<double>(size, 6, 0.0, 1e300);
      SimilarityMeasureDotProduct beyond(huge.get(), huge.get());
      EXPECT_EQ(beyond.compute(nullptr), 0.0);
      EXPECT_TRUE(beyond.failure().starts_with("the dot products of the images' feature vectors lie beyond double "
                                               "precision"))
          << beyond.failure();

      auto away = featureImage(size, 6, 0.5);
      // The images are only 10 mm wide, so a shift of 500 mm leaves no pixel in common.
      away->setMatrix(poseMatrix(0.0, {500.0, 0.0, 0.0}));
      ImageTransformer const transformer(fixed.get(), away.get());
      SimilarityMeasureDotProduct apart(fixed.get(), away.get());
      EXPECT_EQ(apart.compute(&transformer), 0.0);
      EXPECT_TRUE(apart.failure().starts_with("the images do not overlap")) << apart.failure();
    }

    TEST_F(DotProductMeasure, NullOverlapPointerAndMissingImagesAreHarmless)
    {
      auto fixed = featureImage({6, 5, 1}, 4, 0.0);
      SimilarityMeasureDotProduct missing(fixed.get(), nullptr);
      // An arbitrary start value shows that a failed evaluation leaves the caller's count
      // untouched rather than setting it to 0.
      unsigned long count = 77;
      EXPECT_EQ(missing.compute(nullptr, &count), 0.0);
      EXPECT_EQ(count, 77u);
      SimilarityMeasureDotProduct self(fixed.get(), fixed.get());
      // An image against itself gives a sum of squares, which is positive for this content; a null
      // count pointer must not matter.
      EXPECT_GT(self.compute(nullptr, nullptr), 0.0);
      EXPECT_TRUE(self.supportsWeights());
    }
  } // namespace
} // namespace DotProductMeasureTestFile
