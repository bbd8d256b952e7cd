// SPDX-License-Identifier: Apache-2.0
#include "MeasureTestSupport.h"

#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <limits>
#include <stdexcept>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace PixelWiseMeasureCpuTestFile
{
  namespace
  {
    /// Expected values of one image pair under SAD, SSD and NCC ("absolute" off), and the overlap count.
    struct ValueCase
    {
      std::string name;
      std::function<ImagePair()> make;
      // The three expectations follow the mode numbers 0, 1 and 2 used in the test loop. NaN means
      // that no value is given for that mode, and the loop then skips it.
      double sad;
      double ssd;
      double ncc;
      // Number of pixel pairs that enter the sums. All images in the table are 5 x 4 x 3, so full
      // overlap is 60.
      unsigned long count;
    };

    // Two constant 5 x 4 x 3 images. SAD and SSD then follow from a single difference, and the
    // correlation is expected to be 0 because neither image varies.
    template <class F, class M>
    ImagePair pair(double fixedValue, double movingValue, bool withTransformer = false)
    {
      auto fixed = makeImage<F>(5, 4, 3, [=](int, int, int) { return fixedValue; });
      auto moving = makeImage<M>(5, 4, 3, [=](int, int, int) { return movingValue; });
      return {std::move(fixed), std::move(moving), withTransformer};
    }

    // Linear in the index and small enough for an unsigned byte: on 5 x 4 x 3 the largest value is
    // 40 + 9 + 80 = 129, so storing it in any pixel type used here loses nothing.
    double ramp(int x, int y, int z)
    {
      return 10 * x + 3 * y + 40 * z;
    }

    std::vector<ValueCase> valueCases()
    {
      // Expected SAD is 1 - mean(|f - m|) / s and SSD is 1 - mean((f - m)^2) / s^2, where s comes
      // from the fixed image's type: 255 for unsigned byte, 65535 for unsigned short, 1 for float.
      // For unsigned shorts 1000 and 2000 this gives 1 - 1000 / 65535 and 1 - 1e6 / 4294836225,
      // the divisor being 65535 squared. A moving type with a larger range can push the result far
      // below 0.
      return {
          {"identical non-constant unsigned-byte images without transformer",
           [] {
             return ImagePair{makeImage<unsigned char>(5, 4, 3, ramp), makeImage<unsigned char>(5, 4, 3, ramp), false};
           },
           1.0, 1.0, 1.0, 60},
          {"identical non-constant images through an identity transformer",
           [] {
             return ImagePair{makeImage<float>(5, 4, 3, ramp), makeImage<float>(5, 4, 3, ramp), true};
           },
           1.0, 1.0, 1.0, 60},
          {"a fixed unsigned-byte 0 against a moving 255 is as far apart as the type allows",
           [] { return pair<unsigned char, unsigned char>(0, 255); }, 0.0, 0.0, 0.0, 60},
          {"a float pair of 0 and 255 is not normalised", [] { return pair<float, float>(0, 255); }, 1.0 - 255.0,
           1.0 - 65025.0, 0.0, 60},
          {"an unsigned-byte fixed image normalises an unsigned-short moving one by 255",
           [] { return pair<unsigned char, unsigned short>(0, 65535); }, 1.0 - 65535.0 / 255.0,
           1.0 - 65535.0 * 65535.0 / 65025.0, 0.0, 60},
          {"an unsigned-short fixed image normalises by 65535",
           [] { return pair<unsigned short, unsigned char>(65535, 0); }, 0.0, 0.0, 0.0, 60},
          {"unsigned short against unsigned short", [] { return pair<unsigned short, unsigned short>(1000, 2000); },
           1.0 - 1000.0 / 65535.0, 1.0 - 1e6 / 4294836225.0, 0.0, 60},
          {"anti-correlated images have a correlation of -1",
           []
           {
             return ImagePair{makeImage<float>(5, 4, 3, ramp),
                              makeImage<float>(5, 4, 3, [](int x, int y, int z) { return 7.0 - 2.0 * ramp(x, y, z); }),
                              true};
           },
           std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), -1.0, 60},
          {"a constant fixed image has no correlation with anything",
           []
           {
             // With zero variance in the fixed image the correlation would be 0 / 0; the measure
             // is expected to give 0 instead.
             return ImagePair{makeImage<float>(5, 4, 3, [](int, int, int) { return 3.0; }),
                              makeImage<float>(5, 4, 3, ramp), true};
           },
           std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 0.0, 60},
          {"a moving image far away overlaps nothing",
           []
           {
             ImagePair p{makeImage<float>(5, 4, 3, ramp), makeImage<float>(5, 4, 3, ramp), true};
             // The shift of 100 along x is far more than the five columns, so no fixed pixel lands
             // in the moving image. The expected result is 0 with a count of 0, not the 1 that
             // identical pixels would otherwise give.
             p.moving->setMatrix(poseMatrix(0.0, {100.0, 0.0, 0.0}));
             return p;
           },
           0.0, 0.0, 0.0, 0},
          {"a fixed mask leaves out its pixels",
           []
           {
             ImagePair p = pair<float, float>(2.0, 5.0, true);
             // The predicate is true for pixels that stay in: two columns of 4 x 3 pixels, hence
             // 24. The images are constant, so the values match the unmasked ones and the count
             // shows the mask's effect.
             p.fixed->setMask(explicitMask({5, 4, 3}, [](int x, int, int) { return x < 2; }));
             return p;
           },
           1.0 - 3.0, 1.0 - 9.0, 0.0, 24},
          {"a moving mask leaves out the pixels that fall into its outside",
           []
           {
             ImagePair p = pair<float, float>(2.0, 5.0, true);
             // One slice of 5 x 4 pixels stays in, hence 20.
             p.moving->setMask(explicitMask({5, 4, 3}, [](int, int, int z) { return z == 1; }));
             return p;
           },
           1.0 - 3.0, 1.0 - 9.0, 0.0, 20},
          {"an intensity mask on the moving image without transformer",
           []
           {
             ImagePair p{makeImage<float>(5, 4, 3, [](int, int, int) { return 1.0; }),
                         makeImage<float>(5, 4, 3, [](int x, int, int) { return x == 0 ? 0.0 : 2.0; }), false};
             p.moving->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
             return p;
           },
           0.0, 0.0, 0.0, 48},
          {"switched-off masks are not applied",
           []
           {
             ImagePair p = pair<float, float>(2.0, 5.0, true);
             p.fixed->setMask(explicitMask({5, 4, 3}, [](int x, int, int) { return x < 2; }));
             p.moving->setMask(explicitMask({5, 4, 3}, [](int, int, int z) { return z == 1; }));
             // The masks stay attached and the switches travel with the pair until evaluate()
             // hands them to the measure. Applied together, the masks would leave 2 x 4 x 1 = 8
             // pixels instead of the expected 60.
             p.useMask1 = false;
             p.useMask2 = false;
             return p;
           },
           1.0 - 3.0, 1.0 - 9.0, 0.0, 60},
      };
    }

    struct Evaluation
    {
      double value;
      unsigned long count;
    };

    // Runs one measure on a pair. The measure and the transformer are built from raw pointers into
    // the pair, so the pair has to outlive the call, and its matrices and masks must be set
    // beforehand. Without a transformer, compute() receives null and pixels are compared index by
    // index.
    Evaluation evaluate(ImagePair& p, int mode, bool absolute)
    {
      SimilarityMeasurePixelWise_CPU measure(p.fixed.get(), p.moving.get(), mode);
      measure.setAbsolute(absolute);
      measure.enableImage1Mask(p.useMask1);
      measure.enableImage2Mask(p.useMask2);
      ImageTransformer const transformer(p.fixed.get(), p.moving.get());
      // A start value that no case expects, so a compute() that leaves the count unwritten fails
      // even where the expected overlap is 0.
      unsigned long count = 999;
      double const value = measure.compute(p.withTransformer ? &transformer : nullptr, &count);
      return {value, count};
    }
  } // namespace

  TEST(PixelWiseMeasureCpu, GivesTheExpectedValuesAndOverlapForEveryImagePair)
  {
    for (ValueCase const& c : valueCases())
    {
      SCOPED_TRACE(c.name);
      double const expected[] = {c.sad, c.ssd, c.ncc};
      for (int mode = 0; mode < 3; ++mode)
      {
        // NaN compares unequal to everything, so it has to be filtered out before the comparison.
        if (std::isnan(expected[mode]))
          continue;
        // A fresh pair for each mode keeps anything cached or changed by one evaluation out of the
        // next.
        ImagePair p = c.make();
        Evaluation const e = evaluate(p, mode, false);
        // The tolerance is relative for large results and absolute below 1. The unsigned-byte
        // against unsigned-short SSD is 1 - 257^2 = -66048, which allows about 6.6e-8.
        EXPECT_NEAR(e.value, expected[mode], 1e-12 * std::max(1.0, std::abs(expected[mode]))) << "mode " << mode;
        EXPECT_EQ(e.count, c.count) << "mode " << mode;
      }
    }
  }

  TEST(PixelWiseMeasureCpu, AbsoluteCorrelationTurnsAntiCorrelationIntoOne)
  {
    auto fixed = makeImage<unsigned char>(6, 5, 2, ramp);
    // On 6 x 5 x 2 the ramp reaches 50 + 12 + 40 = 102, so the mirrored values run from 153 to 255
    // and do not wrap in an unsigned byte.
    auto moving = makeImage<unsigned char>(6, 5, 2, [](int x, int y, int z) { return 255 - ramp(x, y, z); });
    SimilarityMeasureNCC_CPU measure(fixed.get(), moving.get());
    // Taken before setAbsolute() is called, so this also pins down that the absolute value is the
    // default of this measure.
    EXPECT_NEAR(measure.compute(nullptr), 1.0, 1e-12);
    measure.setAbsolute(false);
    EXPECT_NEAR(measure.compute(nullptr), -1.0, 1e-12);
  }

  TEST(PixelWiseMeasureCpu, InterpolatesInsideUpToTheLastVoxelCentreAndExtrapolatesBetweenMinusOneAndZero)
  {
    // A 2-slice image whose value is 10 x + 100 y + 1000 z, linear, so every inside sample is exact.
    auto image = makeImage<float>(4, 3, 2, [](int x, int y, int z) { return 10 * x + 100 * y + 1000 * z; });
    // The unchecked cast relies on the image having been made with float pixels. The reference
    // points into memory held by `image`, which must stay alive while it is used.
    auto const& pixels = static_cast<TypedImage<float> const&>(*image->mem());
    auto flat = makeImage<float>(4, 3, 1, [](int x, int y, int) { return 10 * x + 100 * y; });
    auto const& flatPixels = static_cast<TypedImage<float> const&>(*flat->mem());
    struct Case
    {
      char const* name;
      // Position in voxel units, with voxel centres at whole numbers.
      Eigen::Vector3f p;
      bool inside;
      double value;
      bool flatImage = false;
    };
    // Extrapolation keeps the first two voxels and lets the weight go negative: at x = -0.5, y = 1
    // it is 1.5 * 100 - 0.5 * 110 = 95, which is -5 + 100. On the last column the fraction is 0,
    // so the missing neighbour must not be needed.
    std::vector<Case> const cases = {
        {"a voxel centre", {1, 2, 0}, true, 210},
        {"between voxels in all three axes", {1.5f, 0.25f, 0.5f}, true, 15 + 25 + 500},
        {"exactly on the last column (fraction 0) uses that column alone", {3, 1, 1}, true, 30 + 100 + 1000},
        {"just beyond the last column is outside", {3.001f, 1, 0}, false, 0},
        {"exactly on the last slice", {0, 0, 1}, true, 1000},
        {"just beyond the last slice is outside", {0, 0, 1.01f}, false, 0},
        {"between -1 and 0 truncates to 0 and extrapolates from the first two voxels", {-0.5f, 1, 0}, true, -5 + 100},
        {"-1 itself is outside", {-1.0f, 1, 0}, false, 0},
        {"a negative slice position between -1 and 0 extrapolates too", {0, 0, -0.25f}, true, -250},
        {"an image of one slice is sampled bilinearly whatever z", {2.5f, 1.5f, 7.0f}, true, 25 + 150, true},
        {"not a number is outside", {std::numeric_limits<float>::quiet_NaN(), 0, 0}, false, 0},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      double value = -12345.0;
      bool const inside = SimilarityMeasurePixelWise_CPU::interpolate(c.flatImage ? flatPixels : pixels, c.p, value);
      EXPECT_EQ(inside, c.inside);
      // For outside positions the test asks for the return value alone and makes no demand on what
      // `value` holds.
      if (c.inside)
      {
        EXPECT_NEAR(value, c.value, 1e-3);
      }
    }
  }

  TEST(PixelWiseMeasureCpu, ReportsWhatCannotBeEvaluatedAndReturnsZero)
  {
    auto one = makeImage<float>(4, 4, 2, ramp);
    auto twoChannels = std::make_unique<SharedImage>(TypedImage<float>::create(4, 4, 2, 2));
    auto larger = makeImage<float>(5, 4, 2, ramp);
    auto empty = std::unique_ptr<SharedImage>();
    {
      // Building a SharedImage around a null Image may log, so it happens under a capture of its
      // own that ends before the cases open theirs. The pointer is declared outside the block to
      // survive it.
      Log::ScopedCapture quiet;
      empty = std::make_unique<SharedImage>(std::shared_ptr<Image>());
    }
    struct Case
    {
      char const* name;
      // Non-owning pointers to the images above; null stands for a missing image.
      SharedImage* fixed;
      SharedImage* moving;
      bool withTransformer;
      char const* message; ///< null: no message
    };
    std::vector<Case> const cases = {
        {"a missing fixed image", nullptr, one.get(), true, nullptr},
        {"a missing moving image", one.get(), nullptr, true, nullptr},
        {"an image without pixels", one.get(), empty.get(), true, "Failed to retrieve image"},
        {"a two-channel moving image", one.get(), twoChannels.get(), true,
         "SSD on the CPU cannot take a moving image of 2 channels; it takes images of one channel"},
        {"a two-channel fixed image", twoChannels.get(), one.get(), true,
         "SSD on the CPU cannot take a fixed image of 2 channels; it takes images of one channel"},
        {"images of different sizes without transformer", one.get(), larger.get(), false,
         "Images of different sizes need a transformer to be compared"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      SimilarityMeasureSSD_CPU measure(c.fixed, c.moving);
      // Built from a valid image on both sides because the case's own pointers may be null. Its
      // mapping does not matter, as compute() is expected to give up before sampling.
      ImageTransformer const transformer(one.get(), one.get());
      // An arbitrary start value: a failed compute() must leave the caller's count untouched
      // rather than set it to 0.
      unsigned long count = 77;
      // Opened after the measure and the transformer exist, so the records checked below come from
      // compute() alone.
      Log::ScopedCapture capture;
      EXPECT_EQ(measure.compute(c.withTransformer ? &transformer : nullptr, &count), 0.0);
      EXPECT_EQ(count, 77u);
      if (c.message)
      {
        EXPECT_TRUE(capture.sink().contains(Log::Error, "", c.message));
      }
      else
      {
        // A missing image is a silent 0: not even a message of a lower level is accepted.
        EXPECT_TRUE(capture.sink().records().empty());
      }
    }
  }

  TEST(PixelWiseMeasureCpu, PixelCountBeyondSignedSixtyFourBitsIsAnOverflow)
  {
    // (2^31 - 1)^3 is about 9.9e27, while a signed 64-bit integer ends near 9.2e18.
    ImageDescriptor huge(PixelType::Float, std::numeric_limits<int>::max(), std::numeric_limits<int>::max(),
                         std::numeric_limits<int>::max());
    EXPECT_THROW(SimilarityMeasurePixelWise_CPU::pixelCount(huge), std::overflow_error);
    // The product -24 would fit, yet a negative extent must be refused with the same exception.
    ImageDescriptor negative(PixelType::Float, -4, 3, 2);
    EXPECT_THROW(SimilarityMeasurePixelWise_CPU::pixelCount(negative), std::overflow_error);
    // 70000 * 70000 is already 4.9e9, beyond 32 bits, so this fails if the product is formed in
    // int before it is widened.
    EXPECT_EQ(SimilarityMeasurePixelWise_CPU::pixelCount(ImageDescriptor(PixelType::Float, 70000, 70000, 2)),
              9800000000LL);
  }

  TEST(PixelWiseMeasureCpu, ParallelLoopEqualsThePlainSerialDefinitionBitForBitWhateverTheThreadCount)
  {
    struct Case
    {
      char const* name;
      std::function<ImagePair()> make;
    };
    std::vector<Case> const cases = {
        {"float volumes under a rotation",
         []
         {
           ImagePair p{smoothImage<float>({31, 27, 13}, 500.0, 1), smoothImage<float>({29, 30, 12}, 500.0, 2), true};
           p.moving->setMatrix(poseMatrix(12.0, {0.7, -1.3, 0.4}));
           return p;
         }},
        {"unsigned-short volume against an unsigned-byte one with masks",
         []
         {
           ImagePair p{smoothImage<unsigned short>({33, 20, 9}, 60000.0, 3),
                       smoothImage<unsigned char>({30, 22, 9}, 250.0, 4), true};
           p.moving->setMatrix(poseMatrix(-7.0, {1.1, 0.3, -0.2}));
           // Drops pixels along diagonals, so masked and unmasked pixels alternate within each row
           // instead of forming one block.
           p.fixed->setMask(explicitMask({33, 20, 9}, [](int x, int y, int) { return (x + y) % 3 != 0; }));
           p.moving->setMask(std::make_shared<IntensityMask>(PixelType::UnsignedByte, 0.0));
           return p;
         }},
        {"a deformed moving volume",
         []
         {
           ImagePair p{smoothImage<float>({24, 22, 10}, 1.0, 5), smoothImage<float>({24, 22, 10}, 1.0, 6), true};
           p.moving->setDeformation(std::make_shared<WavyDeformation>(1.5));
           return p;
         }},
        {"float volumes large enough for several threads",
         []
         {
           // 96 x 90 x 70 is 604800 fixed pixels, against 10881 in the first case.
           ImagePair p{smoothImage<float>({96, 90, 70}, 500.0, 9), smoothImage<float>({90, 92, 66}, 500.0, 10), true};
           p.moving->setMatrix(poseMatrix(9.0, {-0.6, 1.7, 0.9}));
           return p;
         }},
        {"a 2-D pair with a rotation", []
         {
           // One slice on both sides, which takes the bilinear path instead of the trilinear one.
           ImagePair p{smoothImage<unsigned char>({64, 48, 1}, 255.0, 7),
                       smoothImage<unsigned char>({60, 50, 1}, 255.0, 8), true};
           p.moving->setMatrix(poseMatrix(31.0, {2.0, -1.0, 0.0}));
           return p;
         }}};
    // Read before the loop changes it, because omp_set_num_threads() also alters what
    // omp_get_max_threads() returns.
    int const all = omp_get_max_threads();
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      for (int mode = 0; mode < 3; ++mode)
      {
        ImagePair p = c.make();
        ImageTransformer const transformer(p.fixed.get(), p.moving.get());
        SimilarityMeasurePixelWise_CPU measure(p.fixed.get(), p.moving.get(), mode);
        // Must agree with the `false` passed to serialReference() below, or a negative correlation
        // would differ in sign.
        measure.setAbsolute(false);
        std::vector<double> values;
        std::vector<unsigned long> counts;
        // The single-threaded run comes first and is the yardstick for the other two. The same
        // measure object serves all three, so a result must not depend on an earlier compute()
        // either.
        for (int threads : {1, 2, all})
        {
          omp_set_num_threads(threads);
          unsigned long count = 0;
          values.push_back(measure.compute(&transformer, &count));
          counts.push_back(count);
        }
        // Restores the setting so that the next mode, and tests run later in this process, do not
        // inherit the last thread count.
        omp_set_num_threads(all);
        // Exact equality on purpose. Floating-point addition is not associative, so this holds
        // only if the way partial sums are split and joined does not depend on the number of
        // threads.
        EXPECT_EQ(values[1], values[0]) << "mode " << mode;
        EXPECT_EQ(values[2], values[0]) << "mode " << mode;
        EXPECT_EQ(counts[1], counts[0]);
        EXPECT_EQ(counts[2], counts[0]);

        unsigned long count = 0;
        double reference = 0.0;
        PixelType const f = p.fixed->descriptor().pixelType;
        // The branch looks at the fixed type alone and takes the moving type for granted: float
        // with float, unsigned short with unsigned byte, unsigned byte with unsigned byte. A new
        // case with another pairing needs its own branch here.
        if (f == PixelType::Float)
          reference = serialReference<float, float>(*p.fixed, *p.moving, &transformer, mode, false, &count);
        else if (f == PixelType::UnsignedShort)
          reference =
              serialReference<unsigned short, unsigned char>(*p.fixed, *p.moving, &transformer, mode, false, &count);
        else
          reference =
              serialReference<unsigned char, unsigned char>(*p.fixed, *p.moving, &transformer, mode, false, &count);
        // The serial sum adds in another order: agreement to the rounding of a few thousand additions.
        EXPECT_NEAR(values[0], reference, 1e-12 * std::max(1.0, std::abs(reference))) << "mode " << mode;
        // Counts are integers, so the order of adding cannot excuse a difference.
        EXPECT_EQ(counts[0], count);
        // Keeps the comparison meaningful: with no overlap, both sides could agree on 0 without
        // having sampled anything.
        EXPECT_GT(count, 100u);
      }
    }
  }
} // namespace PixelWiseMeasureCpuTestFile
