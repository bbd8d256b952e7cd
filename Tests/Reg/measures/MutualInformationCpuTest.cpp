// SPDX-License-Identifier: Apache-2.0
#include "MutualInformationTestSupport.h"

#include "Reg/measures/SimilarityMeasureMI_CPU.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace MutualInformationCpuTestFile
{
  namespace
  {
    /// Restores the OpenMP thread count a test changed.
    class ThreadCountGuard
    {
    public:
      // omp_get_max_threads() reports the team size the next parallel region would use, which is
      // the same setting omp_set_num_threads() writes, so the saved number can be handed straight
      // back.
      ThreadCountGuard()
        : m_saved(omp_get_max_threads())
      {
      }
      // Runs on every way out of the test body, including the early return of a failed ASSERT, so
      // tests that follow in the same process keep their thread count.
      ~ThreadCountGuard() { omp_set_num_threads(m_saved); }
      // A copy would restore the count a second time, at the end of its own lifetime.
      ThreadCountGuard(ThreadCountGuard const&) = delete;
      ThreadCountGuard& operator=(ThreadCountGuard const&) = delete;

    private:
      int m_saved;
    };

    /// A joint histogram image of the given counts (index b1 + bins1 · b2).
    TypedImage<unsigned int> histogram(int bins1, int bins2, std::vector<unsigned> const& counts)
    {
      // The width is bins1 and the height bins2, the layout of the measure's own joint histogram.
      // With bins1 = 4, the cell b1 = 2, b2 = 1 is read from counts[6]; counts must hold at least
      // bins1 · bins2 entries, as the access is unchecked.
      TypedImage<unsigned int> image(bins1, bins2, 1, 1);
      for (int b2 = 0; b2 < bins2; ++b2)
        for (int b1 = 0; b1 < bins1; ++b1)
          image.setValue(counts[static_cast<std::size_t>(b1 + bins1 * b2)], b1, b2);
      return image;
    }

    /// Random 8-bit values that span the whole type range (one pixel 0, one 255), so that every binning of the
    /// measure puts value v into bin v with 256 bins.
    std::unique_ptr<SharedImage> fullRangeByteImage(Eigen::Vector3i const& size, unsigned seed)
    {
      // The two extremes are written after the random fill, which need not hit 0 or 255 itself.
      // The size must be at least 2 in x, because the second extreme goes to pixel (1, 0, 0).
      auto image = randomImage<unsigned char>(size, seed, 0.0, 255.0);
      image->mem()->setValueDouble(0.0, 0, 0, 0);
      image->mem()->setValueDouble(255.0, 1, 0, 0);
      return image;
    }

    std::unique_ptr<SharedImage> copyOf(SharedImage const& image)
    {
      // Cloning the pixel memory gives a second image object with equal values, so the measure can
      // be tested on two separate images of identical content.
      return std::make_unique<SharedImage>(image.mem()->clone());
    }

    double evaluate(SimilarityMeasureMI_CPU& measure, SharedImage* fixed, SharedImage* moving, bool withTransformer)
    {
      // The transformer is built even when it is not passed on, and it has to outlive the compute
      // call that receives its address. Passing null instead makes the measure pair pixels of
      // equal index.
      ImageTransformer const transformer(fixed, moving);
      return measure.compute(withTransformer ? &transformer : nullptr, nullptr);
    }
  } // namespace

  TEST(MutualInformationEntropy, KnownHistogramsGiveTheirKnownInformation)
  {
    struct Case
    {
      std::string name;
      int bins1;
      int bins2;
      std::vector<unsigned> counts;
      // In natural-log units, as the case with std::log(2.0) shows.
      double expected;
    };
    // In the product case the b1 marginals are 2 and 6 and the b2 marginals 4 and 4 of 8 counts,
    // so cell (0, 0) holds 1/8 = 2/8 · 4/8 and each log ratio is 0. In the 4 × 2 case b1 = 0 and 1
    // both lead to b2 = 0 and b1 = 2 leads to b2 = 1, four counts each, which leaves two equally
    // likely moving bins and log 2.
    std::vector<Case> const cases = {
        {"one bin holding every pair gives 0", 1, 1, {7}, 0.0},
        {"a diagonal histogram gives the entropy of its marginal",
         3,
         3,
         {1, 0, 0, 0, 2, 0, 0, 0, 5},
         entropyOf({1, 2, 5})},
        {"a one-to-one mapping of bins off the diagonal gives the marginal entropy too",
         3,
         3,
         {0, 4, 0, 0, 0, 3, 1, 0, 0},
         entropyOf({1, 4, 3})},
        {"independent images (a product of marginals) give 0", 2, 2, {1, 3, 1, 3}, 0.0},
        {"a fixed image that determines the moving one gives the moving entropy",
         4,
         2,
         {2, 2, 0, 0, 0, 0, 4, 0},
         std::log(2.0)},
        {"a histogram without any count gives 0 rather than 0/0", 4, 4, std::vector<unsigned>(16, 0), 0.0},
    };
    // No images are needed, since the histogram is handed to computeEntropy directly.
    SimilarityMeasureMI_CPU const measure(nullptr, nullptr);
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      double const value = measure.computeEntropy(histogram(c.bins1, c.bins2, c.counts));
      // EXPECT_NEAR would fail on NaN as well, but this check tells a 0/0 apart from a merely
      // wrong value.
      EXPECT_FALSE(std::isnan(value));
      EXPECT_NEAR(value, c.expected, 1e-12);
    }
  }

  TEST(MutualInformationCpu, OneBinForBothImagesPutsEveryPairIntoOneCellAndGivesZero)
  {
    // The two ranges differ and one includes negative values, so the single bin has to take in
    // samples from anywhere in either range.
    auto fixed = randomImage<float>({9, 7, 3}, 1, -50.0, 50.0);
    auto moving = randomImage<float>({9, 7, 3}, 2, 0.0, 10.0);
    SimilarityMeasureMI_CPU measure(fixed.get(), moving.get());
    // Smoothing is off in the tests that compare counts, so that the cells are plain numbers of
    // pairs and can be checked exactly.
    measure.setSmoothHistogram(false);
    measure.setImage1Bins(1);
    measure.setImage2Bins(1);
    // An exact comparison is justified: the one cell has probability 1, and log 1 is exactly 0.
    EXPECT_EQ(measure.compute(nullptr, nullptr), 0.0);
    Counts const counts = countsOf(measure);
    // An ASSERT, because the next line indexes the first element.
    ASSERT_EQ(counts.values.size(), 1u);
    EXPECT_EQ(counts.values[0], 9u * 7u * 3u);
  }

  TEST(MutualInformationCpu, IdenticalImagesOnOneGridGiveADiagonalHistogramAndTheEntropyOfEitherImage)
  {
    struct Case
    {
      std::string name;
      // A factory rather than a finished image, so each case builds its pixels inside the loop,
      // under its own trace.
      std::function<std::unique_ptr<SharedImage>()> make;
      int bins;
    };
    std::vector<Case> const cases = {
        {"8-bit with 256 bins (typed pass)",
         [] {
           return fullRangeByteImage({13, 11, 4}, 3);
         },
         256},
        {"8-bit with 64 bins (general pass)",
         [] {
           return fullRangeByteImage({13, 11, 4}, 4);
         },
         64},
        {"16-bit with 1024 bins (typed pass)",
         [] {
           return randomImage<unsigned short>({13, 11, 4}, 5, 100.0, 60000.0);
         },
         1024},
        {"float with 32 bins (general pass)",
         [] {
           return smoothImage<float>({13, 11, 4}, 400.0, 6);
         },
         32},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto fixed = c.make();
      // With equal pixels, equal ranges and equal bin counts, both values of a pair fall into the
      // same bin, which is why a count off the diagonal means that the two sides are binned
      // differently.
      auto moving = copyOf(*fixed);
      SimilarityMeasureMI_CPU measure(fixed.get(), moving.get());
      measure.setSmoothHistogram(false);
      measure.setImage1Bins(c.bins);
      measure.setImage2Bins(c.bins);
      double const value = measure.compute(nullptr, nullptr);

      Counts const counts = countsOf(measure);
      ASSERT_EQ(counts.bins1, c.bins);
      ASSERT_EQ(counts.bins2, c.bins);
      // On a diagonal histogram the diagonal is the marginal of both images, so its entropy is the
      // expected mutual information.
      std::vector<double> diagonal;
      for (int b2 = 0; b2 < c.bins; ++b2)
        for (int b1 = 0; b1 < c.bins; ++b1)
        {
          if (b1 == b2)
            diagonal.push_back(static_cast<double>(counts.at(b1, b2)));
          else
            EXPECT_EQ(counts.at(b1, b2), 0u) << b1 << ", " << b2;
        }
      // All 572 pixels must be counted; without masks or a transformer no pair may drop out.
      EXPECT_EQ(counts.total(), 13u * 11u * 4u);
      // Guards against a collapsed histogram, which would also be diagonal: two occupied bins give
      // at most log 2 ≈ 0.69, so a value above 1 needs at least three.
      EXPECT_GT(value, 1.0);
      EXPECT_NEAR(value, entropyOf(diagonal), 1e-12);
    }
  }

  TEST(MutualInformationCpu, CountsAndValueDoNotDependOnTheNumberOfThreads)
  {
    struct Case
    {
      std::string name;
      std::function<ImagePair()> make;
    };
    std::vector<Case> const cases = {
        {"typed 8-bit pass",
         [] {
           // Different seeds give unrelated images, which spreads the pairs over many cells of the
           // joint histogram.
           return ImagePair{fullRangeByteImage({31, 29, 5}, 7), fullRangeByteImage({31, 29, 5}, 8), false};
         }},
        {"general pass with a transformer",
         []
         {
           // The sizes differ on purpose, which is allowed here because this case passes a
           // transformer. The rotation and the fractional shift below put samples between the
           // moving voxels.
           ImagePair p{smoothImage<float>({31, 29, 5}, 300.0, 9), smoothImage<float>({27, 30, 6}, 300.0, 10), true};
           p.moving->setMatrix(poseMatrix(11.0, {1.3, -0.7, 0.4}));
           return p;
         }},
    };
    // Declared before the loop that changes the thread count, so the count is restored after the
    // last case.
    ThreadCountGuard const guard;
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      ImagePair pair = c.make();
      // One measure serves all three thread counts, so counts left over from an earlier evaluation
      // would also show up as a difference.
      SimilarityMeasureMI_CPU measure(pair.fixed.get(), pair.moving.get());
      measure.setSmoothHistogram(false);
      std::vector<Counts> counts;
      std::vector<double> values;
      // One thread is the reference. Three divides neither the 5 slices nor the 29 rows evenly,
      // and eight is more than the number of slices, so uneven and idle shares of the work are
      // covered.
      for (int threads : {1, 3, 8})
      {
        omp_set_num_threads(threads);
        values.push_back(evaluate(measure, pair.fixed.get(), pair.moving.get(), pair.withTransformer));
        counts.push_back(countsOf(measure));
      }
      // Without this check, empty histograms would agree with each other and pass.
      EXPECT_GT(counts[0].total(), 0u);
      for (std::size_t i = 1; i < counts.size(); ++i)
      {
        EXPECT_EQ(counts[i], counts[0]);
        // Compared for exact equality: sums of whole counts do not depend on the order in which
        // threads add them, and the value follows from those counts.
        EXPECT_EQ(values[i], values[0]);
      }
    }
  }

  TEST(MutualInformationCpu, GeneralPassCountsExactlyThePairsThatMapInsideTheMovingImage)
  {
    struct Case
    {
      std::string name;
      std::function<ImagePair()> make;
      // The two bin counts differ in some cases, so swapping the axes of the histogram would be
      // noticed.
      int bins1;
      int bins2;
    };
    std::vector<Case> const cases = {
        {"float volumes shifted by several voxels",
         []
         {
           ImagePair p{smoothImage<float>({20, 18, 6}, 300.0, 11), smoothImage<float>({20, 18, 6}, 900.0, 12), true};
           // Fractional shifts make the samples fall between voxels, and the size of the shift
           // carries part of the fixed image out of the moving one.
           p.moving->setMatrix(poseMatrix(0.0, {5.3, -3.2, 1.6}));
           return p;
         },
         64, 32},
        {"8-bit volume against a rotated 16-bit volume",
         []
         {
           ImagePair p{smoothImage<unsigned char>({19, 17, 5}, 250.0, 13),
                       smoothImage<unsigned short>({16, 21, 7}, 50000.0, 14, {1.2, 0.9, 1.1}), true};
           p.moving->setMatrix(poseMatrix(17.0, {0.8, 1.1, -0.5}));
           return p;
         },
         128, 256},
        {"float volumes with a deformed moving image",
         []
         {
           ImagePair p{smoothImage<float>({18, 16, 5}, 300.0, 17), smoothImage<float>({18, 16, 5}, 300.0, 18), true};
           // The deformation comes on top of the pose set below, so the pairs depend on both.
           p.moving->setDeformation(std::make_shared<WavyDeformation>(1.5));
           p.moving->setMatrix(poseMatrix(0.0, {0.3, 2.2, 0.1}));
           return p;
         },
         32, 32},
        {"2-D images under a rotation",
         []
         {
           ImagePair p{smoothImage<float>({23, 19, 1}, 10.0, 15), smoothImage<float>({21, 22, 1}, 1.0, 16), true};
           p.moving->setMatrix(poseMatrix(-23.0, {2.5, 0.6, 0.0}));
           return p;
         },
         16, 16},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      ImagePair pair = c.make();
      SimilarityMeasureMI_CPU measure(pair.fixed.get(), pair.moving.get());
      measure.setSmoothHistogram(false);
      measure.setImage1Bins(c.bins1);
      measure.setImage2Bins(c.bins2);
      // Built after make() has set the pose and any deformation. The same transformer serves the
      // measure and the reference below, so both work on one mapping.
      ImageTransformer const transformer(pair.fixed.get(), pair.moving.get());
      double const value = measure.compute(&transformer, nullptr);

      // The reference is made in two steps, first the list of pairs that enter, then their
      // binning, so it does not depend on how the measure walks through the image.
      std::vector<PixelPair> const pairs = enteringPairs(*pair.fixed, *pair.moving, &transformer);
      Counts const expected =
          binnedCounts(pairs, generalRange(*pair.fixed->mem()), generalRange(*pair.moving->mem()), c.bins1, c.bins2);
      Counts const counts = countsOf(measure);
      EXPECT_EQ(counts, expected);
      // The strict upper bound proves that some pixels did map outside, and the lower bound that
      // the overlap is still substantial. For the 20 × 18 × 6 volumes that means more than 540 and
      // fewer than 2160 pairs.
      EXPECT_LT(counts.total(), pair.fixed->descriptor().numberOfPixels());
      EXPECT_GT(counts.total(), pair.fixed->descriptor().numberOfPixels() / 4);
      EXPECT_GT(value, 0.0);
    }
  }

  TEST(MutualInformationCpu, MasksRestrictTheCountedPairsWhileTheirSwitchesAreOn)
  {
    struct Case
    {
      std::string name;
      bool withTransformer;
      // May be smaller than the 15 × 13 × 3 images, as in the last case.
      Eigen::Vector3i maskSize;
    };
    // Full-range 8-bit images: the typed pass (no transformer) and the general pass bin them alike.
    std::vector<Case> const cases = {
        {"typed pass with explicit masks", false, {15, 13, 3}},
        {"general pass with explicit masks", true, {15, 13, 3}},
        {"typed pass with explicit masks smaller than the images (asked per pixel, never read past their end)",
         false,
         {9, 6, 2}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto fixed = fullRangeByteImage({15, 13, 3}, 17);
      auto moving = fullRangeByteImage({15, 13, 3}, 18);
      // Drops each pixel whose x + y is a multiple of 3, while the moving mask drops x = 0 to 2
      // outside slice 1. The two patterns differ, so applying a mask to the wrong image changes
      // the counts.
      fixed->setMask(explicitMask(c.maskSize, [](int x, int y, int) { return (x + y) % 3 != 0; }));
      moving->setMask(explicitMask(c.maskSize, [](int x, int, int z) { return x > 2 || z == 1; }));
      // Set in each case, but handed to the measure only where the transformer is passed. The
      // shift is below one voxel, so most pixels still have a partner.
      moving->setMatrix(poseMatrix(0.0, {0.25, 0.4, 0.1}));
      ImageTransformer const transformer(fixed.get(), moving.get());
      // This pointer goes to the measure and to the reference alike; null selects pairing by pixel
      // index in both.
      ImageTransformer const* const t = c.withTransformer ? &transformer : nullptr;

      SimilarityMeasureMI_CPU measure(fixed.get(), moving.get());
      measure.setSmoothHistogram(false);
      measure.compute(t, nullptr);
      Counts const masked = countsOf(measure);
      // The range can be written as 0 to 255 because fullRangeByteImage puts both values into each
      // image, and 256 bins is the measure's default, which this test leaves alone.
      Counts const expected =
          binnedCounts(enteringPairs(*fixed, *moving, t, true), {0.0, 255.0}, {0.0, 255.0}, 256, 256);
      EXPECT_EQ(masked, expected);

      // The masks stay attached to the images; only the measure's switches change, and the next
      // evaluation has to follow them.
      measure.enableImage1Mask(false);
      measure.enableImage2Mask(false);
      measure.compute(t, nullptr);
      Counts const unmasked = countsOf(measure);
      EXPECT_EQ(unmasked, binnedCounts(enteringPairs(*fixed, *moving, t, false), {0.0, 255.0}, {0.0, 255.0}, 256, 256));
      // If the masks excluded nothing, both comparisons above would pass even with the switches
      // ignored.
      EXPECT_LT(masked.total(), unmasked.total());
    }
  }

  TEST(MutualInformationCpu, TheTypedPassIsTakenOnlyForItsPixelTypesAndBinCounts)
  {
    // Values that do not span their type: the typed pass stretches the image's own range over the type and bins by a
    // shift, the general pass divides the image's own range into the bins, so the two give different histograms.
    struct Case
    {
      std::string name;
      std::function<ImagePair()> make;
      int bins1;
      int bins2;
      // Chooses the reference formula below. The measure itself does not report which pass it
      // took; the histogram reveals it.
      bool typed;
      int shift; ///< typed pass: bit width of the type − log2 bins
    };
    // Two threads: the 4096-bin cases hold a 4096 × 4096 table per thread.
    ThreadCountGuard const guard;
    // One 4096 × 4096 table has 16,777,216 cells, so memory would grow quickly with the machine's
    // full thread count.
    omp_set_num_threads(2);
    // Values of 10 to 100 here and 300 to 9000 below stay well inside their types, which is what
    // keeps the two binnings distinguishable.
    auto bytes = [](unsigned seed) { return randomImage<unsigned char>({12, 10, 3}, seed, 10.0, 100.0); };
    auto shorts = [](unsigned seed) { return randomImage<unsigned short>({12, 10, 3}, seed, 300.0, 9000.0); };
    // The typed rows share three conditions: both images have the same type, both use the same bin
    // count (256 for 8-bit; 256, 1024 or 4096 for 16-bit) and no transformer is passed. Each
    // general row breaks one of them. The shift follows from the bits: 4096 bins on 16-bit values
    // give 16 − 12 = 4. General rows leave it at 0, unused.
    std::vector<Case> const cases = {
        {"8-bit with 256 bins: typed",
         [&] {
           return ImagePair{bytes(20), bytes(21), false};
         },
         256, 256, true, 0},
        {"8-bit with 128 bins: general",
         [&] {
           return ImagePair{bytes(22), bytes(23), false};
         },
         128, 128, false, 0},
        {"8-bit with 32 bins: general",
         [&] {
           return ImagePair{bytes(24), bytes(25), false};
         },
         32, 32, false, 0},
        {"16-bit with 4096 bins: typed",
         [&] {
           return ImagePair{shorts(26), shorts(27), false};
         },
         4096, 4096, true, 4},
        {"16-bit with 1024 bins: typed",
         [&] {
           return ImagePair{shorts(28), shorts(29), false};
         },
         1024, 1024, true, 6},
        {"16-bit with 256 bins: typed",
         [&] {
           return ImagePair{shorts(30), shorts(31), false};
         },
         256, 256, true, 8},
        {"16-bit with 256 and 1024 bins: general",
         [&] {
           return ImagePair{shorts(32), shorts(33), false};
         },
         256, 1024, false, 0},
        {"8-bit against 16-bit: general",
         [&] {
           return ImagePair{bytes(34), shorts(35), false};
         },
         256, 256, false, 0},
        {"8-bit with a transformer: general",
         [&] {
           return ImagePair{bytes(36), bytes(37), true};
         },
         256, 256, false, 0},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      ImagePair pair = c.make();
      SimilarityMeasureMI_CPU measure(pair.fixed.get(), pair.moving.get());
      measure.setSmoothHistogram(false);
      measure.setImage1Bins(c.bins1);
      measure.setImage2Bins(c.bins2);
      double const value = evaluate(measure, pair.fixed.get(), pair.moving.get(), pair.withTransformer);
      EXPECT_GT(value, 0.0);

      ImageTransformer const transformer(pair.fixed.get(), pair.moving.get());
      // The reference must pair pixels the way the measure did, so it gets the transformer under
      // the same condition.
      std::vector<PixelPair> const pairs =
          enteringPairs(*pair.fixed, *pair.moving, pair.withTransformer ? &transformer : nullptr);
      Counts expected;
      if (c.typed)
      {
        // Looking at the fixed image is enough, because the typed cases have the same pixel type
        // on both sides.
        double const top = pair.fixed->descriptor().pixelType == PixelType::UnsignedByte ? 255.0 : 65535.0;
        auto const typedBin = [&](double v, MemImage const& image)
        {
          // Each image is stretched by its own range, which must not be empty, as hi − lo is the
          // divisor.
          auto const [lo, hi] = image.minMax(0);
          double const scale = top / (hi - lo);
          // Adding 0.5 before floor rounds to the nearest step of the type. With lo = 300 and hi =
          // 9000, the value 2040 becomes 13107, and a shift of 6 puts it into bin 204 of 1024. The
          // clamp keeps the result within the type, so the last bin is 65535 >> 6 = 1023.
          // Rearranging the sum can change its last bits and move a borderline value to the next
          // bin.
          double const t = std::clamp(std::floor(v * scale + -lo * scale + 0.5), 0.0, top);
          return static_cast<int>(t) >> c.shift;
        };
        expected = Counts{c.bins1, c.bins2, std::vector<std::uint64_t>(std::size_t(c.bins1) * c.bins2, 0)};
        // Same index as in the histogram, b1 + bins1 · b2, with the fixed value as b1.
        for (PixelPair const& p : pairs)
          ++expected.values[std::size_t(typedBin(p.s1, *pair.fixed->mem()) +
                                        c.bins1 * typedBin(p.s2, *pair.moving->mem()))];
      }
      else
        expected =
            binnedCounts(pairs, generalRange(*pair.fixed->mem()), generalRange(*pair.moving->mem()), c.bins1, c.bins2);
      EXPECT_EQ(countsOf(measure), expected);
    }
  }

  TEST(MutualInformationCpu, AConstantFloatImagePutsEverySampleIntoTheFirstBin)
  {
    // Lowest and highest value coincide, so the range to divide into bins has no width.
    auto fixed = makeImage<float>(8, 6, 2, [](int, int, int) { return 3.5; });
    auto moving = smoothImage<float>({8, 6, 2}, 100.0, 40);
    SimilarityMeasureMI_CPU measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    double const value = measure.compute(nullptr, nullptr);
    Counts const counts = countsOf(measure);
    // Sums the cells with b1 = 0 over all moving bins. The moving image varies, so its counts may
    // spread along b2 while the fixed side stays in bin 0.
    std::uint64_t firstColumn = 0;
    for (int b2 = 0; b2 < counts.bins2; ++b2)
      firstColumn += counts.at(0, b2);
    // All 96 pairs must be there; a constant image may not lose its samples.
    EXPECT_EQ(firstColumn, 8u * 6u * 2u);
    EXPECT_EQ(counts.total(), firstColumn);
    // A fixed image without information shares none with the moving one.
    EXPECT_NEAR(value, 0.0, 1e-12);
  }

  TEST(MutualInformationCpu, EveryPixelTypeIsBinnedOverTheValuesItsImageHolds)
  {
    // A 16-bit image of 0 to 180 (an 8-bit scan stored wider) binned over its type's range fell into one or two bins,
    // and MI saw nothing to compare; CT numbers of air, lung and fat are negative and need bins of their own.
    struct Case
    {
      char const* name;
      PixelType type;
      double low;
      double high;
    };
    // Low and high are the exact extremes of the generated pixels: (0, 0, 0) gives level 0, and
    // (1, 5, 0) gives 7 + 15 = 22, the top level.
    Case const cases[] = {
        {"int16 of 0 to 180", PixelType::Short, 0.0, 180.0},
        {"uint16 of 0 to 180", PixelType::UnsignedShort, 0.0, 180.0},
        {"int16 of CT numbers", PixelType::Short, -1000.0, 1500.0},
        {"int8 of -60 to 60", PixelType::Byte, -60.0, 60.0},
        {"uint8 of 10 to 90", PixelType::UnsignedByte, 10.0, 90.0},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Integer steps over the range, the same in the stored type and in float.
      auto const value = [&c](int x, int y, int z) { return std::round(c.low + (c.high - c.low) * ((x * 7 + y * 3 + z * 5) % 23) / 22.0); };
      // The formula yields 23 levels. For 0 to 180 they are 180 / 22 ≈ 8.18 apart, so level 1 is
      // stored as 8. Rounding to whole numbers lets integer and float images hold identical
      // values, and the two images are filled in the same loop.
      std::unique_ptr<MemImage> stored = MemImage::create(ImageDescriptor(c.type, 10, 8, 2, 1));
      std::unique_ptr<MemImage> floats = MemImage::create(ImageDescriptor(PixelType::Float, 10, 8, 2, 1));
      for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 10; ++x)
          {
            stored->setValueDouble(value(x, y, z), x, y, z);
            floats->setValueDouble(value(x, y, z), x, y, z);
          }
      // Takes over the pixel memory and leaves `stored` null, so the copy on the next line has to
      // be made from the SharedImage.
      SharedImage fixed(std::shared_ptr<Image>(std::move(stored)));
      auto moving = copyOf(fixed);
      SharedImage floatFixed(std::shared_ptr<Image>(std::move(floats)));
      auto floatMoving = copyOf(floatFixed);
      // No pose is set on either image. The transformer is passed so that the evaluation goes
      // through the general pass.
      ImageTransformer const transformer(&fixed, moving.get());
      SimilarityMeasureMI_CPU measure(&fixed, moving.get());
      measure.setSmoothHistogram(false);
      // With 64 bins over 22 steps, neighbouring levels lie nearly 3 bins apart, so no two levels
      // share a bin.
      measure.setImage1Bins(64);
      measure.setImage2Bins(64);
      double const value1 = measure.compute(&transformer, nullptr);
      Counts const counts = countsOf(measure);
      // The range is spelled out as low and high instead of being asked from a helper, which pins
      // down that the bins cover the image's values and not its type.
      EXPECT_EQ(counts, binnedCounts(enteringPairs(fixed, *moving, &transformer), {c.low, c.high}, {c.low, c.high}, 64, 64));

      ImageTransformer const floatTransformer(&floatFixed, floatMoving.get());
      SimilarityMeasureMI_CPU floatMeasure(&floatFixed, floatMoving.get());
      floatMeasure.setSmoothHistogram(false);
      floatMeasure.setImage1Bins(64);
      floatMeasure.setImage2Bins(64);
      double const floatValue = floatMeasure.compute(&floatTransformer, nullptr);
      // The same values give the same histogram and information, whatever type holds them: 23 levels, 23 bins.
      EXPECT_EQ(counts, countsOf(floatMeasure));
      EXPECT_DOUBLE_EQ(value1, floatValue);
      // log 23 ≈ 3.135 would need equally filled levels. The 160 pixels cannot be split evenly
      // over 23 levels, hence the tolerance.
      EXPECT_NEAR(value1, std::log(23.0), 0.2);
    }
  }

  TEST(MutualInformationCpu, BinCountsComeFromTheParametersAndResizeTheJointHistogramAtOnce)
  {
    // The defaults are read from the class without creating a measure. The key list is compared in
    // order as well as in content.
    Properties defaults;
    SimilarityMeasureMI::defaultConfiguration(&defaults);
    EXPECT_EQ(defaults.keys(),
              (std::vector<std::string>{"useImg1Mask", "useImg2Mask", "image1Bins", "image2Bins", "smoothHistogram"}));
    for (char const* key : {"image1Bins", "image2Bins"})
    {
      // The fallback 0 differs from the expected 256, so a missing key fails instead of passing by
      // accident.
      EXPECT_EQ(defaults.paramOr(key, 0), 256);
      EXPECT_EQ(defaults.paramType(key), PropertiesDetail::Enum);
      EXPECT_EQ(defaults.paramAttributes(key),
                "values: '32, 64, 128, 256, 1024, 4096', keys: '32, 64, 128, 256, 1024, 4096'");
    }

    SimilarityMeasureMI_CPU measure(nullptr, nullptr);
    // The histogram has its size before any image is set or evaluation run.
    EXPECT_EQ(measure.histogramJoint()->descriptor().width, 256);
    Properties settings;
    // Only one key is set: the other bin count must keep its value when its key is absent.
    settings.setParam("image1Bins", 64);
    measure.configure(&settings);
    EXPECT_EQ(measure.image1Bins(), 64);
    EXPECT_EQ(measure.image2Bins(), 256);
    // Width belongs to image 1 and height to image 2. Both are read without an evaluation in
    // between, so the change of size cannot wait for the next compute.
    EXPECT_EQ(measure.histogramJoint()->descriptor().width, 64);
    EXPECT_EQ(measure.histogramJoint()->descriptor().height, 256);

    // A round trip: what configuration() writes must bring a fresh measure to the same bin counts,
    // and the key must keep its Enum type on the way.
    Properties written;
    measure.configuration(&written);
    EXPECT_EQ(written.paramOr("image1Bins", 0), 64);
    EXPECT_EQ(written.paramType("image1Bins"), PropertiesDetail::Enum);
    SimilarityMeasureMI_CPU other(nullptr, nullptr);
    other.configure(&written);
    EXPECT_EQ(other.image1Bins(), 64);
    EXPECT_EQ(other.image2Bins(), 256);
    EXPECT_FALSE(other.supportsWeights());
  }

  TEST(MutualInformationCpu, BinCountsBelowOneAreRefusedWithAnError)
  {
    SimilarityMeasureMI_CPU measure(nullptr, nullptr);
    // Has to exist before the first refused call, or its message would be missed.
    Log::ScopedCapture capture;
    measure.setImage1Bins(0);
    measure.setImage2Bins(-3);
    Properties settings;
    // The same refusal must hold for a count that arrives through configure(), not just through
    // the setters.
    settings.setParam("image1Bins", -1);
    measure.configure(&settings);
    // A refused count leaves the previous one in force, here the default of 256, and the histogram
    // keeps its size with it.
    EXPECT_EQ(measure.image1Bins(), 256);
    EXPECT_EQ(measure.image2Bins(), 256);
    EXPECT_EQ(measure.histogramJoint()->descriptor().width, 256);
    // Each message names the refused number, so the three checks can be told apart: 0 and -3 come
    // from the setters, -1 from configure().
    EXPECT_TRUE(capture.sink().containsText("bin count 0 refused"));
    EXPECT_TRUE(capture.sink().containsText("bin count -3 refused"));
    EXPECT_TRUE(capture.sink().containsText("bin count -1 refused"));
  }

  TEST(MutualInformationCpu, TheOverlapCountKeepsWhatTheCallerPutThere)
  {
    auto fixed = smoothImage<float>({6, 5, 2}, 10.0, 41);
    auto moving = smoothImage<float>({6, 5, 2}, 10.0, 42);
    SimilarityMeasureMI_CPU measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    // An arbitrary non-zero start value, so that a reset to 0 as well as a written pair count
    // would be noticed.
    unsigned long count = 12345;
    measure.compute(nullptr, &count);
    EXPECT_EQ(count, 12345u);
  }

  TEST(MutualInformationCpu, MissingImagesOrPixelsGiveZero)
  {
    auto image = smoothImage<float>({6, 5, 2}, 10.0, 43);
    {
      // This capture has its own scope, so that it is gone before the second one starts and the
      // two sets of messages stay apart.
      Log::ScopedCapture capture;
      SimilarityMeasureMI_CPU withoutMoving(image.get(), nullptr);
      withoutMoving.setSmoothHistogram(false);
      EXPECT_EQ(withoutMoving.compute(nullptr, nullptr), 0.0);
      SimilarityMeasureMI_CPU withoutFixed(nullptr, image.get());
      withoutFixed.setSmoothHistogram(false);
      EXPECT_EQ(withoutFixed.compute(nullptr, nullptr), 0.0);
      // An image that was never given is an ordinary state and yields 0 without a message, in
      // contrast to the image without pixels below.
      EXPECT_TRUE(capture.sink().records().empty());
    }
    Log::ScopedCapture capture;
    // A SharedImage object that holds no image: the pointer given to the measure is valid, but
    // there are no pixels behind it, which yields 0 and an error.
    SharedImage empty(std::shared_ptr<Image>{});
    SimilarityMeasureMI_CPU measure(image.get(), &empty);
    measure.setSmoothHistogram(false);
    EXPECT_EQ(measure.compute(nullptr, nullptr), 0.0);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Failed to download images"));
  }

  TEST(MutualInformationCpu, ImagesOfDifferentSizesWithoutTransformerAreRefusedInsteadOfReadPastTheirEnd)
  {
    auto fixed = fullRangeByteImage({12, 10, 3}, 44);
    // 60 pixels against the 360 of the fixed image. Pairing by index would run off the end of the
    // smaller one.
    auto moving = fullRangeByteImage({6, 5, 2}, 45);
    SimilarityMeasureMI_CPU measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    Log::ScopedCapture capture;
    EXPECT_EQ(measure.compute(nullptr, nullptr), 0.0);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Images of different sizes need a transformer to be compared"));
    // The refusal must come before any counting, so the histogram holds no partial result.
    EXPECT_EQ(countsOf(measure).total(), 0u);
  }

  TEST(MutualInformationCpu, IntensityRangesAreTakenOnTheFirstEvaluationAndKeptAfterwards)
  {
    auto fixed = randomImage<float>({7, 6, 2}, 46, -20.0, 30.0);
    auto moving = randomImage<float>({7, 6, 2}, 47, 5.0, 9.0);
    SimilarityMeasureMI_CPU measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    // Both ranges are empty until an evaluation fills them; setting images and options does not.
    EXPECT_FALSE(measure.fixedRange());
    EXPECT_FALSE(measure.movingRange());
    measure.compute(nullptr, nullptr);
    ASSERT_TRUE(measure.fixedRange());
    ASSERT_TRUE(measure.movingRange());
    EXPECT_EQ(*measure.fixedRange(), fixed->mem()->minMax(0));
    EXPECT_EQ(*measure.movingRange(), moving->mem()->minMax(0));

    // Lies far outside the first image's -20 to 30, so a range taken again could not be mistaken
    // for the old one.
    auto other = randomImage<float>({7, 6, 2}, 48, 1000.0, 2000.0);
    ASSERT_TRUE(measure.setImage1(other.get()));
    measure.compute(nullptr, nullptr);
    // This concerns what fixedRange() reports. The binning of the general pass does follow a new
    // image, as the last test of this suite checks, so the two must not be merged into one value.
    EXPECT_EQ(*measure.fixedRange(), fixed->mem()->minMax(0));
  }

  TEST(MutualInformationCpu, IsLargestWhereTheImagesAlignEvenUnderANonLinearIntensityRelation)
  {
    auto fixed = smoothImage<float>({24, 22, 6}, 200.0, 49);
    // The moving image shows the same structure with intensities that no linear relation maps onto the fixed ones.
    auto moving = makeImage<float>(24, 22, 6,
                                   [&](int x, int y, int z)
                                   {
                                     double const f = fixed->mem()->valueDouble(x, y, z);
                                     // A parabola around 100: the fixed values 50 and 150 both
                                     // become 50. The relation is not even one-to-one, yet the
                                     // fixed value still determines the moving one.
                                     return (f - 100.0) * (f - 100.0) / 50.0;
                                   });
    SimilarityMeasureMI_CPU measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    measure.setImage1Bins(32);
    measure.setImage2Bins(32);
    // Built once, before the poses are set. The loop relies on it following later setMatrix calls
    // on the moving image; with a pose frozen here, all five values would be equal.
    ImageTransformer const transformer(fixed.get(), moving.get());
    std::vector<double> values;
    // Ordered from negative to positive, so values[2] belongs to the aligned pose and the indices
    // below grow away from it on both sides.
    for (double shift : {-1.5, -0.75, 0.0, 0.75, 1.5})
    {
      moving->setMatrix(poseMatrix(0.0, {shift, 0.4 * shift, 0.0}));
      values.push_back(measure.compute(&transformer, nullptr));
    }
    EXPECT_GT(values[2], values[1]);
    EXPECT_GT(values[2], values[3]);
    // Beyond the peak itself, the value must fall further with distance on each side, which is
    // what lets an optimiser find its way back.
    EXPECT_GT(values[1], values[0]);
    EXPECT_GT(values[3], values[4]);
  }

  namespace
  {
    /// The typed pass's histogram of the pairs that enter (masks asked with the stored values), written plainly: each
    /// value stretched from its image's range over the type's and shifted down to `bins` bins.
    Counts typedPassCounts(SharedImage& fixed, SharedImage& moving, int bins, bool useMasks)
    {
      double const top = fixed.descriptor().pixelType == PixelType::UnsignedByte ? 255.0 : 65535.0;
      // Derives the shift from the bin count, which must be a power of two: 65536 / 1024 = 64
      // gives 6, and 256 / 256 = 1 gives 0. lround keeps a logarithm that comes out slightly below
      // a whole number from being cut to the next lower one.
      int const shift = static_cast<int>(std::lround(std::log2((top + 1.0) / bins)));
      auto const typedBin = [&](double v, MemImage const& image)
      {
        // The range covers the whole image, including pixels a mask excludes, so switching masks
        // on or off never moves a value to another bin. It must not be empty, as hi − lo is the
        // divisor.
        auto const [lo, hi] = image.minMax(0);
        double const scale = top / (hi - lo);
        return static_cast<int>(std::clamp(std::floor(v * scale + -lo * scale + 0.5), 0.0, top)) >> shift;
      };
      Counts counts{bins, bins, std::vector<std::uint64_t>(static_cast<std::size_t>(bins) * bins, 0)};
      for (PixelPair const& p : enteringPairs(fixed, moving, nullptr, useMasks))
        ++counts.values[static_cast<std::size_t>(typedBin(p.s1, *fixed.mem()) + bins * typedBin(p.s2, *moving.mem()))];
      return counts;
    }
  } // namespace

  TEST(MutualInformationCpu, TheTypedPassAppliesIntensityExplicitAndMixedMasksToTheStoredValues)
  {
    // Values that repeat (so that an intensity mask has something to exclude) and do not span their type (so that the
    // typed pass's stretching shows: the general pass would bin them otherwise).
    auto const pattern = [](double scale, double offset, int seed)
    { return [=](int x, int y, int z) { return offset + scale * ((x * 7 + y * 13 + z * 31 + seed) % 40); }; };
    // 23 · 19 · 5 = 2185 pixels share 40 levels, so levels repeat often. The bytes run from 20 to
    // 20 + 4 · 39 = 176 and the 16-bit values from 300 to 6150.
    Eigen::Vector3i const size(23, 19, 5);
    auto const bytes = [&](int seed)
    { return makeImage<unsigned char>(size.x(), size.y(), size.z(), pattern(4.0, 20.0, seed)); };
    auto const shorts = [&](int seed)
    { return makeImage<unsigned short>(size.x(), size.y(), size.z(), pattern(150.0, 300.0, seed)); };
    auto const stripes = [&](Eigen::Vector3i const& maskSize)
    { return explicitMask(maskSize, [](int x, int y, int) { return (x + y) % 4 != 0; }); };
    struct Case
    {
      std::string name;
      std::function<ImagePair()> make;
      int bins;
    };
    std::vector<Case> const cases = {
        {"8-bit with an intensity mask on the moving image",
         [&]
         {
           ImagePair p{bytes(1), bytes(2), false};
           // The mask value is 56, level 9 of the pattern, so it meets stored pixels. Stretched
           // over the type, 56 would become (56 − 20) · 255 / 156 ≈ 59, so asking the mask with
           // stretched values would select differently.
           p.moving->setMask(std::make_shared<IntensityMask>(PixelType::UnsignedByte, 20.0 + 4.0 * 9));
           return p;
         },
         256},
        {"8-bit with an explicit fixed mask and an intensity moving mask",
         [&]
         {
           ImagePair p{bytes(3), bytes(4), false};
           p.fixed->setMask(stripes(size));
           p.moving->setMask(std::make_shared<IntensityMask>(PixelType::UnsignedByte, 20.0 + 4.0 * 3));
           return p;
         },
         256},
        {"8-bit with an intensity fixed mask and an explicit moving mask smaller than the image",
         [&]
         {
           ImagePair p{bytes(5), bytes(6), false};
           p.fixed->setMask(std::make_shared<IntensityMask>(PixelType::UnsignedByte, 20.0 + 4.0 * 17));
           // Smaller than the 23 × 19 × 5 image in each direction, so part of the pixels have no
           // mask pixel of their own.
           p.moving->setMask(stripes({15, 12, 4}));
           return p;
         },
         256},
        {"16-bit with explicit masks on both images",
         [&]
         {
           ImagePair p{shorts(7), shorts(8), false};
           p.fixed->setMask(stripes(size));
           p.moving->setMask(explicitMask(size, [](int x, int, int z) { return x > 3 || z == 2; }));
           return p;
         },
         1024},
        {"16-bit with an explicit fixed mask and an intensity moving mask",
         [&]
         {
           ImagePair p{shorts(9), shorts(10), false};
           p.fixed->setMask(stripes(size));
           // The value 300 + 150 · 11 = 1950 is level 11 of the 16-bit pattern and therefore
           // occurs in the image.
           p.moving->setMask(std::make_shared<IntensityMask>(PixelType::UnsignedShort, 300.0 + 150.0 * 11));
           return p;
         },
         256},
    };
    ThreadCountGuard const guard;
    omp_set_num_threads(2);
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      ImagePair pair = c.make();
      SimilarityMeasureMI_CPU measure(pair.fixed.get(), pair.moving.get());
      measure.setSmoothHistogram(false);
      measure.setImage1Bins(c.bins);
      measure.setImage2Bins(c.bins);
      // No transformer, equal types and 256 or 1024 bins on both sides: the conditions for the
      // typed pass hold in each case.
      measure.compute(nullptr, nullptr);
      Counts const masked = countsOf(measure);
      EXPECT_EQ(masked, typedPassCounts(*pair.fixed, *pair.moving, c.bins, true));

      // Evaluated again with the masks still attached, so the same measure must drop them from its
      // counts.
      measure.enableImage1Mask(false);
      measure.enableImage2Mask(false);
      measure.compute(nullptr, nullptr);
      Counts const unmasked = countsOf(measure);
      EXPECT_EQ(unmasked, typedPassCounts(*pair.fixed, *pair.moving, c.bins, false));
      // Together with the next check this shows that the masks exclude some pairs but not all;
      // otherwise the comparisons above would prove little.
      EXPECT_LT(masked.total(), unmasked.total());
      EXPECT_GT(masked.total(), 0u);
    }
  }

  TEST(MutualInformationCpu, TheGeneralPassTakesAFloatRangeAgainWhenTheImageOrItsAnnouncedPixelsChange)
  {
    auto fixed = smoothImage<float>({14, 12, 4}, 300.0, 60);
    auto moving = smoothImage<float>({14, 12, 4}, 800.0, 61);
    moving->setMatrix(poseMatrix(9.0, {0.6, -0.4, 0.2}));
    ImageTransformer const transformer(fixed.get(), moving.get());
    SimilarityMeasureMI_CPU measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    measure.setImage1Bins(32);
    measure.setImage2Bins(32);
    // Computes pairs and ranges afresh at each call, so the reference follows pixels and images as
    // they change, while the measure is one object kept throughout and could hold on to an old
    // range.
    auto const expected = [&](SharedImage& f, SharedImage& m)
    {
      ImageTransformer const t(&f, &m);
      return binnedCounts(enteringPairs(f, m, &t), generalRange(*f.mem()), generalRange(*m.mem()), 32, 32);
    };
    measure.compute(&transformer, nullptr);
    EXPECT_EQ(countsOf(measure), expected(*fixed, *moving));

    // Pixels changed in place and announced: both ranges grow.
    for (SharedImage* image : {fixed.get(), moving.get()})
    {
      // 5000 lies well above the scales of 300 and 800 the images were made with, so the upper end
      // of each range moves and nearly every bin border with it.
      image->mem()->setValueDouble(5000.0, 3, 3, 1);
      // Writing through mem() is followed by this announcement, which tells the measure that the
      // range it took earlier may no longer hold.
      image->setDirtyMem();
    }
    measure.compute(&transformer, nullptr);
    EXPECT_EQ(countsOf(measure), expected(*fixed, *moving));

    // Other images: their own ranges.
    auto otherFixed = smoothImage<float>({14, 12, 4}, 30.0, 62);
    // Both scales are far below the old ones. A kept range reaching up to 5000 would make each of
    // the 32 bins about 156 wide and crowd these values into very few of them.
    auto otherMoving = smoothImage<float>({14, 12, 4}, 8.0, 63);
    // The same pose as before, so the new images alone account for the change.
    otherMoving->setMatrix(moving->matrix());
    ASSERT_TRUE(measure.setImage1(otherFixed.get()));
    ASSERT_TRUE(measure.setImage2(otherMoving.get()));
    // The first transformer was built for the old image pair, so the new pair needs its own.
    ImageTransformer const otherTransformer(otherFixed.get(), otherMoving.get());
    measure.compute(&otherTransformer, nullptr);
    EXPECT_EQ(countsOf(measure), expected(*otherFixed, *otherMoving));
  }
} // namespace MutualInformationCpuTestFile
