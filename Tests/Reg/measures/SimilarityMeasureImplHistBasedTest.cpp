// SPDX-License-Identifier: Apache-2.0
#include "MeasureToolsTestSupport.h"

#include "Reg/measures/SimilarityMeasureImplHistBased.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace SimilarityMeasureImplHistBasedTestFile
{
  namespace
  {
    using Histogram = std::vector<int>;

    // One row of the distance table: two bin-count arrays, the equalisation switch and the
    // distance expected for them. Both arrays of a row must have the same length, because the test
    // sets the number of bins from the first one alone and then hands over bare pointers.
    struct DistanceCase
    {
      std::string name;
      Histogram first;
      Histogram second;
      bool equalize;
      double expected;
    };

    // The rows cover the degenerate outcomes as well as ordinary overlaps. Bin 0 never counts, so
    // two histograms with nothing in the other bins are at distance 0, while one such histogram
    // against a filled one is at distance 1.
    std::vector<DistanceCase> distanceCases()
    {
      return {
          {"identical histograms", {3, 1, 2, 5}, {3, 1, 2, 5}, false, 0.0},
          {"identical histograms, equalised", {3, 1, 2, 5}, {3, 1, 2, 5}, true, 0.0},
          {"histograms that differ only in bin 0", {9, 1, 2, 5}, {0, 1, 2, 5}, false, 0.0},
          {"two histograms empty outside bin 0", {4, 0, 0, 0}, {7, 0, 0, 0}, false, 0.0},
          {"two histograms empty outside bin 0, equalised", {4, 0, 0, 0}, {7, 0, 0, 0}, true, 0.0},
          {"one histogram empty outside bin 0", {4, 0, 0, 0}, {0, 2, 0, 0}, false, 1.0},
          {"one histogram empty outside bin 0, equalised", {0, 2, 0, 0}, {4, 0, 0, 0}, true, 1.0},
          {"disjoint histograms", {0, 4, 0, 0}, {0, 0, 0, 4}, false, 1.0},
          // Equalisation moves all of each histogram's mass to the last bin: the same after it.
          {"disjoint single-bin histograms, equalised", {0, 4, 0, 0}, {0, 0, 0, 4}, true, 0.0},
          // Coefficient sqrt(1 · 1) / (sqrt(2) · sqrt(2)) = 0.5.
          {"half-overlapping histograms", {0, 1, 1, 0}, {0, 0, 1, 1}, false, 0.5},
          // Equalised, both become (0, 1, 0, 1): the cumulative halves map onto bin 1.5 → 1, the wholes onto bin 3.
          {"shifted two-bin histograms, equalised", {0, 1, 1, 0}, {0, 0, 1, 1}, true, 0.0},
          // Coefficient (sqrt(1 · 4) + sqrt(4 · 1)) / (sqrt(5) · sqrt(5)) = 0.8.
          {"crossed histograms", {0, 1, 4, 0}, {0, 4, 1, 0}, false, 0.2},
      };
    }

    // Empty fixture that only carries the DistanceCase parameter. The suite is named after it, so
    // the TEST_P and its instantiation must both use this class.
    class BhattacharyaDistance : public ::testing::TestWithParam<DistanceCase>
    {
    };

    /// An unsigned-byte image of the given size whose value at (x, y) is `value(x, y)`.
    std::unique_ptr<SharedImage> byteImage(int width, int height, std::function<double(int, int)> const& value)
    {
      // makeImage passes three coordinates. The slice index is dropped here because the image has
      // a single slice.
      return makeImage<unsigned char>(width, height, 1, [&](int x, int y, int) { return value(x, y); });
    }

    // A single-slice image with random values over the whole byte range. Tests that need two
    // differing images pass different seeds.
    std::unique_ptr<SharedImage> randomBytes(int width, int height, unsigned seed)
    {
      return randomImage<unsigned char>({width, height, 1}, seed, 0.0, 255.0);
    }

    /// The measure's definition evaluated plainly in one thread: patch centres every five pixels from p on, the
    /// distances of each row of centres summed first, then the rows in order.
    double reference(SimilarityMeasureImplHistBased const& measure, MemImage const& fixed, MemImage const& moving)
    {
      // Patch size and bin count are read back from the measure, so the reference follows whatever
      // the test has set.
      int const p = measure.patchSize();
      int const bins = measure.numberOfBins();
      // Rounds 256 / bins up, so that value 255 still falls inside the array. For 100 bins this is
      // 355 / 100 = 3 and 255 / 3 = 85; for 7 bins it is 262 / 7 = 37 and 255 / 37 = 6. Rounding
      // down would give width 2 for 100 bins and index 127, past the end.
      int const binSize = (256 + bins - 1) / bins;
      double total = 0.0;
      int count = 0;
      // Centres keep p pixels from every border, so a patch never reads outside the image. With
      // height 43 and p = 8, y runs over 8, 13, 18, 23, 28 and 33, and the last patch ends at row
      // 41.
      for (int y = p; y < fixed.height() - p; y += 5)
      {
        // Each row has its own sum because floating-point addition depends on its order. Adding
        // every distance straight into the total could change the last bits and break the exact
        // comparison with the measure.
        double row = 0.0;
        for (int x = p; x < fixed.width() - p; x += 5)
        {
          // The vectors start at zero and are created anew for each centre, so no counts carry
          // over from the patch before.
          Histogram h1(static_cast<std::size_t>(bins));
          Histogram h2(static_cast<std::size_t>(bins));
          // A patch spans (2p + 1) · (2p + 1) pixels including its centre; p = 0 leaves a single
          // pixel.
          for (int v = y - p; v <= y + p; ++v)
            for (int u = x - p; u <= x + p; ++u)
            {
              // The value is truncated to an integer before the integer division, which gives the
              // bin index: with width 4, value 7 goes to bin 1.
              ++h1[static_cast<std::size_t>(int(fixed.valueDouble(u, v, 0)) / binSize)];
              ++h2[static_cast<std::size_t>(int(moving.valueDouble(u, v, 0)) / binSize)];
            }
          // The distance comes from the measure itself, equalisation included. The reference
          // therefore checks the patch grid, the binning and the summation, while the distance
          // formula is checked by the table above.
          row += measure.bhattacharyaDistance(h1.data(), h2.data());
          ++count;
        }
        total += row;
      }
      // The result is the mean over all patches. Callers must pass images that hold at least one
      // patch, since a count of zero would divide 0 by 0.
      return total / count;
    }
  } // namespace

  TEST_P(BhattacharyaDistance, IsOneMinusTheCoefficientOfBinsOneAndUp)
  {
    DistanceCase const& c = GetParam();
    // No images are needed, because the distance is computed from the two count arrays alone.
    SimilarityMeasureImplHistBased measure(nullptr, nullptr);
    // The arrays are passed without a length, so the bin count has to match them before the call.
    measure.setNumberOfBins(static_cast<int>(c.first.size()));
    measure.setEqualize(c.equalize);
    // A small tolerance is needed since the coefficient goes through square roots: 1 - 0.8 need
    // not be exactly 0.2 in binary.
    EXPECT_NEAR(measure.bhattacharyaDistance(c.first.data(), c.second.data()), c.expected, 1e-12);
  }

  INSTANTIATE_TEST_SUITE_P(Table, BhattacharyaDistance, ::testing::ValuesIn(distanceCases()),
                           [](auto const& info)
                           {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, and names must be unique in the suite. Each other
                             // character becomes an underscore, so "disjoint histograms" turns
                             // into "disjoint_histograms". Rows of the table must still differ
                             // after this replacement.
                             std::string name;
                             for (char const ch : info.param.name)
                               name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                           });

  // With one bin there is only bin 0, which does not count. Both histograms are then empty in the
  // sense of the measure, and even counts of 5 and 0 give distance 0.
  TEST(SimilarityMeasureImplHistBased, IsZeroForASingleBin)
  {
    SimilarityMeasureImplHistBased measure(nullptr, nullptr);
    measure.setNumberOfBins(1);
    int const a[] = {5};
    int const b[] = {0};
    EXPECT_EQ(measure.bhattacharyaDistance(a, b), 0.0);
  }

  TEST(SimilarityMeasureImplHistBased, StartsWithItsDefaultsAndReadsAndWritesItsKeys)
  {
    SimilarityMeasureImplHistBased measure(nullptr, nullptr);
    EXPECT_EQ(measure.numberOfBins(), 64);
    EXPECT_EQ(measure.patchSize(), 20);
    EXPECT_TRUE(measure.equalize());
    EXPECT_FALSE(measure.supportsWeights());

    Properties defaults;
    SimilarityMeasureImplHistBased::defaultConfiguration(&defaults);
    // The key order is compared too. Equalisation has a setter and a default but no key in this
    // list.
    EXPECT_EQ(defaults.keys(), (std::vector<std::string>{"useImg1Mask", "useImg2Mask", "numberOfBins", "patchSize"}));
    EXPECT_EQ(defaults.paramOr("numberOfBins", 0), 64);
    EXPECT_EQ(defaults.paramOr("patchSize", 0), 20);

    Properties p;
    p.setParam("numberOfBins", 32);
    p.setParam("patchSize", 6);
    // Only the mask switch of image 2 is given, to see that a key inherited from the base is read
    // together with the measure's own two.
    p.setParam("useImg2Mask", false);
    measure.configure(&p);
    EXPECT_EQ(measure.numberOfBins(), 32);
    EXPECT_EQ(measure.patchSize(), 6);
    EXPECT_FALSE(measure.image2MaskEnabled());

    // Writing the configuration back must give the same keys in the same order as the defaults,
    // now with the values just read.
    Properties written;
    measure.configuration(&written);
    EXPECT_EQ(written.keys(), defaults.keys());
    EXPECT_EQ(written.paramOr("numberOfBins", 0), 32);
    EXPECT_EQ(written.paramOr("patchSize", 0), 6);

    // Neither an empty tree nor a null pointer may reset anything: the bin count stays at the 32
    // read before instead of returning to 64.
    Properties empty;
    measure.configure(&empty);
    measure.configure(nullptr);
    EXPECT_EQ(measure.numberOfBins(), 32);
  }

  TEST(SimilarityMeasureImplHistBased, GivesZeroForTwoIdenticalImagesAlsoWhenAPatchLiesEntirelyInBinZero)
  {
    // Value 2 falls into bin 0 at the default width of 4. With patch size 4 the first centre is x
    // = 4 and covers columns 0 to 8, all below 12, so both histograms of that patch are empty
    // outside bin 0. Such a pair has to contribute exactly 0, where a plain normalisation would
    // divide by zero.
    auto image = byteImage(40, 36, [](int x, int y) { return x < 12 ? 2.0 : (x * 7 + y * 3) % 256; });
    auto copy = byteImage(40, 36, [](int x, int y) { return x < 12 ? 2.0 : (x * 7 + y * 3) % 256; });
    SimilarityMeasureImplHistBased measure(image.get(), copy.get());
    measure.setPatchSize(4);
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    measure.setEqualize(false);
    EXPECT_EQ(measure.compute(nullptr), 0.0);
  }

  // Runs every combination of three bin counts, three patch sizes and both equalisation settings
  // against reference().
  TEST(SimilarityMeasureImplHistBased, EqualsItsDefinitionEvaluatedPlainly)
  {
    auto fixed = randomBytes(57, 43, 1);
    auto moving = randomBytes(57, 43, 2);
    // The counts stand for different divisions of 256: 64 bins are exactly 4 wide, 100 bins are 3
    // wide and leave the upper ones unused, and 7 bins are 37 wide with a shorter last one
    // covering 222 to 255.
    for (int const bins : {64, 100, 7})
      for (int const patch : {0, 3, 8})
        for (bool const equalize : {true, false})
        {
          SimilarityMeasureImplHistBased measure(fixed.get(), moving.get());
          measure.setNumberOfBins(bins);
          measure.setPatchSize(patch);
          measure.setEqualize(equalize);
          SCOPED_TRACE(testing::Message() << bins << " bins, patch " << patch << ", equalise " << equalize);
          double const value = measure.compute(nullptr);
          // Exact equality is intended: the measure has to add the distances in the same order as
          // the reference, row by row.
          EXPECT_EQ(value, reference(measure, *fixed->mem(), *moving->mem()));
          EXPECT_GT(value, 0.0);
          EXPECT_LE(value, 1.0);
        }
  }

  // Patch size 3 on 75 rows gives 14 rows of centres, which four threads cannot share evenly. The
  // bits of the sum agree only if the way it is grouped does not depend on which thread handles
  // which row.
  TEST(SimilarityMeasureImplHistBased, DoesNotDependOnTheNumberOfThreads)
  {
    auto fixed = randomBytes(80, 75, 3);
    auto moving = randomBytes(80, 75, 4);
    SimilarityMeasureImplHistBased measure(fixed.get(), moving.get());
    measure.setPatchSize(3);
    double serial = 0.0;
    double parallel = 0.0;
    {
      ScopedThreadCount threads(1);
      serial = measure.compute(nullptr);
    }
    {
      ScopedThreadCount threads(4);
      parallel = measure.compute(nullptr);
    }
    EXPECT_EQ(serial, parallel);
  }

  TEST(SimilarityMeasureImplHistBased, SixtyFourBinsAreFourValuesWideAndAHundredBinsThree)
  {
    // 4 and 7 share a bin of width 4 (bin 1) but not of width 3 (bins 1 and 2); without equalisation a patch
    // pair in different bins is at distance 1.
    auto fours = byteImage(11, 11, [](int, int) { return 4.0; });
    // The images are constant, so every patch fills one bin only. With 11 pixels and patch size 2
    // the centres are 2 and 7 along each axis, four patches in all, and their mean is exactly 0 or
    // 1.
    auto sevens = byteImage(11, 11, [](int, int) { return 7.0; });
    SimilarityMeasureImplHistBased measure(fours.get(), sevens.get());
    measure.setPatchSize(2);
    // Equalisation has to be off, because it moves the mass of any single-bin histogram to the
    // last bin and would make every pair of these patches equal.
    measure.setEqualize(false);
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    measure.setNumberOfBins(100);
    EXPECT_EQ(measure.compute(nullptr), 1.0);

    // With a hundred bins only bins 0 … 85 are used: 255 falls into bin 85, 254 into 84.
    auto top = byteImage(11, 11, [](int, int) { return 255.0; });
    auto below = byteImage(11, 11, [](int, int) { return 254.0; });
    SimilarityMeasureImplHistBased highest(top.get(), below.get());
    highest.setPatchSize(2);
    highest.setEqualize(false);
    highest.setNumberOfBins(100);
    EXPECT_EQ(highest.compute(nullptr), 1.0);
    // At 128 bins the width is 2, and 255 / 2 and 254 / 2 both give bin 127, so the two images
    // become indistinguishable.
    highest.setNumberOfBins(128);
    EXPECT_EQ(highest.compute(nullptr), 0.0);
  }

  TEST(SimilarityMeasureImplHistBased, APatchEmptyOutsideBinZeroAgainstOneThatIsNotIsAtDistanceOne)
  {
    // Every patch of the fixed image lies in bin 0 (values below 4), none of the moving image's does.
    auto dark = byteImage(11, 11, [](int x, int y) { return (x + y) % 4; });
    // Values run from 100 to 120 and land in bins 25 to 30 at the default width of 4. Equalisation
    // stays on here, so it must not hide the empty histogram of the other image.
    auto bright = byteImage(11, 11, [](int x, int y) { return 100 + x + y; });
    SimilarityMeasureImplHistBased measure(dark.get(), bright.get());
    measure.setPatchSize(2);
    EXPECT_EQ(measure.compute(nullptr), 1.0);
  }

  TEST(SimilarityMeasureImplHistBased, IgnoresTheTransformerAndLeavesTheOverlapCount)
  {
    auto fixed = randomBytes(30, 30, 5);
    auto moving = randomBytes(30, 30, 6);
    // A rotated and shifted pose would change the result if the measure resampled the moving
    // image. Pixels are compared at equal indices instead, so the value with a transformer equals
    // the value without one.
    moving->setMatrix(poseMatrix(20.0, {3.0, -2.0, 0.0}));
    SimilarityMeasureImplHistBased measure(fixed.get(), moving.get());
    measure.setPatchSize(4);
    ImageTransformer transformer(fixed.get(), moving.get());
    // An arbitrary start value shows that the measure does not write to the overlap count.
    unsigned long count = 123;
    EXPECT_EQ(measure.compute(&transformer, &count), measure.compute(nullptr));
    EXPECT_EQ(count, 123u);
  }

  // A named pair of images that the measure must refuse. The images are held as factories, so they
  // are built inside the running test and not when the suite is registered.
  struct RefusedPair
  {
    std::string name;
    std::function<std::unique_ptr<SharedImage>()> fixed;
    std::function<std::unique_ptr<SharedImage>()> moving;
  };

  class HistBasedRefusal : public ::testing::TestWithParam<RefusedPair>
  {
  };

  TEST_P(HistBasedRefusal, YieldsZeroWithAnError)
  {
    auto fixed = GetParam().fixed();
    auto moving = GetParam().moving();
    SimilarityMeasureImplHistBased measure(fixed.get(), moving.get());
    // Patches of size 2 fit into all of these images, so the expected refusal cannot come from
    // images that are too small.
    measure.setPatchSize(2);
    Log::ScopedCapture capture;
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    EXPECT_TRUE(capture.sink().containsText("needs two compatible 2-D single-channel unsigned-byte images"));
  }

  INSTANTIATE_TEST_SUITE_P(
      Inputs, HistBasedRefusal,
      ::testing::Values(RefusedPair{"FloatFixedImage",
                                    [] {
                                      // Both images are float and of equal size, so the refusal is
                                      // due to the pixel type and not to a mismatch between the
                                      // two.
                                      return smoothImage<float>({20, 20, 1}, 255.0);
                                    },
                                    [] {
                                      return smoothImage<float>({20, 20, 1}, 255.0);
                                    }},
                        RefusedPair{"TwoChannelFixedImage",
                                    []
                                    {
                                      // Only the channel count is at fault here: type and size
                                      // match the moving image. The pixels are left unwritten,
                                      // since the pair is to be refused whatever they hold.
                                      std::shared_ptr<MemImage> image =
                                          MemImage::create(ImageDescriptor(PixelType::UnsignedByte, 20, 20, 1, 2));
                                      return std::make_unique<SharedImage>(std::shared_ptr<Image>(image));
                                    },
                                    [] { return randomBytes(20, 20, 1); }},
                        RefusedPair{"Volume",
                                    [] {
                                      // Both volumes have three slices and agree with each other,
                                      // which leaves the third dimension as the only reason to
                                      // refuse.
                                      return randomImage<unsigned char>({20, 20, 3}, 1, 0, 255);
                                    },
                                    [] {
                                      return randomImage<unsigned char>({20, 20, 3}, 2, 0, 255);
                                    }},
                        RefusedPair{"MovingImageOfAnotherSize", [] { return randomBytes(20, 20, 1); },
                                    [] { return randomBytes(21, 20, 2); }},
                        RefusedPair{"MovingImageOfAnotherType", [] { return randomBytes(20, 20, 1); },
                                    [] {
                                      return randomImage<unsigned short>({20, 20, 1}, 2, 0, 255);
                                    }}),
      [](auto const& info) { return info.param.name; });

  // A missing image on either side is a quiet case: the value is 0 as for a refused pair, but
  // nothing is logged.
  TEST(SimilarityMeasureImplHistBased, GivesZeroWithoutAnImage)
  {
    auto image = randomBytes(20, 20, 1);
    Log::ScopedCapture capture;
    EXPECT_EQ(SimilarityMeasureImplHistBased(image.get(), nullptr).compute(nullptr), 0.0);
    EXPECT_EQ(SimilarityMeasureImplHistBased(nullptr, image.get()).compute(nullptr), 0.0);
    EXPECT_TRUE(capture.sink().records().empty());
  }

  TEST(SimilarityMeasureImplHistBased, GivesZeroWithAWarningWhenNoPatchFitsTheImage)
  {
    // 2 · 5 + 1 = 11 pixels are needed along each axis for one patch; 10 rows are too few.
    auto fixed = randomBytes(30, 10, 1);
    auto moving = randomBytes(30, 10, 2);
    SimilarityMeasureImplHistBased measure(fixed.get(), moving.get());
    measure.setPatchSize(5);
    Log::ScopedCapture capture;
    // With 10 rows and patch size 5 the centre would have to satisfy both y >= 5 and y < 5, so
    // there is no patch. A mean over none would be 0 / 0, which is not a number; the measure has
    // to return 0 and warn.
    double const value = measure.compute(nullptr);
    EXPECT_EQ(value, 0.0);
    EXPECT_FALSE(std::isnan(value));
    EXPECT_TRUE(capture.sink().containsText("too small for the patch size"));
  }

  TEST(SimilarityMeasureImplHistBased, RefusesABinCountBelowOneAndANegativePatchSize)
  {
    auto fixed = randomBytes(30, 30, 1);
    auto moving = randomBytes(30, 30, 2);
    SimilarityMeasureImplHistBased measure(fixed.get(), moving.get());
    Log::ScopedCapture capture;
    measure.setPatchSize(3);
    measure.setNumberOfBins(0);
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    measure.setNumberOfBins(-4);
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    // Restores a valid bin count, so that the next refusal is due to the negative patch size
    // alone.
    measure.setNumberOfBins(64);
    measure.setPatchSize(-1);
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    // One message for each of the three invalid settings. The same text covers bin count and patch
    // size, so they are counted together.
    EXPECT_EQ(countPrefixed(capture.sink(), "The patch-histogram measure needs at least one bin"), 3);
  }
} // namespace SimilarityMeasureImplHistBasedTestFile
