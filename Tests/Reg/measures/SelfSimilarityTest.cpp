// SPDX-License-Identifier: Apache-2.0
#include "MeasureToolsTestSupport.h"

#include "Reg/measures/SelfSimilarity.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace SelfSimilarityTestFile
{
  namespace
  {
    /// The self-similarity of one pixel and direction, by its definition, evaluated plainly.
    double referenceAt(MemImage const& image, Eigen::Vector3i const& pixel, int direction, int p, bool zeroMask)
    {
      Eigen::Vector3i const size = image.descriptor().size();
      Eigen::Vector3i shift = Eigen::Vector3i::Zero();
      // The partner patch lies one full patch width further along the axis, so the two patches
      // touch without overlapping. With p = 1 the shift is 3: pixel 4 compares x = 3 … 5 with x =
      // 6 … 8.
      shift[direction] = 2 * p + 1;
      double sum = 0.0;
      int count = 0;
      // Walks the cube of (2p + 1)³ neighbours without clipping it; neighbours outside the image
      // are skipped below. In a single-slice image only k = 0 survives, which leaves a square
      // patch.
      for (int k = pixel.z() - p; k <= pixel.z() + p; ++k)
        for (int l = pixel.y() - p; l <= pixel.y() + p; ++l)
          for (int m = pixel.x() - p; m <= pixel.x() + p; ++m)
          {
            Eigen::Vector3i const q(m, l, k);
            Eigen::Vector3i const r = q + shift;
            // Has to come before the read of `v`, since `q` leaves the image on either side near a
            // border.
            if ((q.array() < 0).any() || (q.array() >= size.array()).any())
              continue;
            double const v = image.valueDouble(m, l, k, 0);
            // Only the upper bound of `r` needs a test: `q` is already known to be non-negative
            // and the shift only adds to it. The test also has to precede the read of `u`. A pair
            // is dropped as a whole when either of its values is masked, so both the sum and the
            // count ignore it.
            if ((zeroMask && v == 0.0) || (r.array() >= size.array()).any())
              continue;
            double const u = image.valueDouble(r.x(), r.y(), r.z(), 0);
            if (zeroMask && u == 0.0)
              continue;
            sum += std::abs(v - u);
            ++count;
          }
      // The mean goes through float because the algorithm stores its result as float, and the
      // reference is compared for exact equality. Without a valid pair the result is 0, which also
      // avoids the division by zero.
      return count > 0 ? static_cast<float>(sum / count) : 0.0;
    }

    /// Runs the algorithm on `set` and returns its output set (null when there is none).
    std::unique_ptr<SharedImageSet> run(SharedImageSet& set, int patchSize = 1, bool zeroMask = true)
    {
      // The settings have to be in place before `compute`. A failed status is only recorded as a
      // test failure and execution goes on, so callers still have to check the returned pointer
      // before they use it.
      SelfSimilarity algorithm(set);
      algorithm.setPatchSize(patchSize);
      algorithm.setZeroMask(zeroMask);
      algorithm.compute();
      EXPECT_EQ(algorithm.status(), Algorithm::Success);
      OwningDataList output = algorithm.takeOutput();
      return output.extractFirstImage();
    }

    // Expects a set with at least one image in main memory. The result is a reference, so the set
    // has to stay alive while it is in use; the tests keep it in a local variable.
    MemImage const& outputImage(SharedImageSet const& set)
    {
      return *set.get(0)->mem();
    }

    /// Integer values with zeros here and there, so that the zero mask matters.
    std::unique_ptr<SharedImage> patchyImage(Eigen::Vector3i const& size, unsigned seed)
    {
      return makeImage<float>(size.x(), size.y(), size.z(),
                              [seed](int x, int y, int z)
                              {
                                // The unsigned `seed` makes the whole sum unsigned, so the
                                // remainder lies in 0 … 22. Remainders 0 … 4 become zero. With
                                // seed 3, pixel (0, 0, 0) gives 21 % 23 = 21 and stays, while
                                // pixel (2, 0, 0) gives 95 % 23 = 3 and becomes 0.
                                int const v = static_cast<int>((x * 37 + y * 11 + z * 53 + seed * 7) % 23);
                                return v < 5 ? 0.0 : static_cast<double>(v);
                              });
    }

    struct ReferenceCase
    {
      // Becomes the suffix of the test's name, so it has to be unique in the table and made of
      // letters, digits or underscores.
      std::string name;
      Eigen::Vector3i size;
      int patchSize;
      bool zeroMask;
    };

    // Carries nothing but the parameter; each row of the table below becomes a test of its own.
    class SelfSimilarityReference : public ::testing::TestWithParam<ReferenceCase>
    {
    };
  } // namespace

  TEST_P(SelfSimilarityReference, EqualsTheDefinitionAtEveryPixelAndChannel)
  {
    ReferenceCase const& c = GetParam();
    auto set = setOf(patchyImage(c.size, 3));
    auto output = run(*set, c.patchSize, c.zeroMask);
    ASSERT_NE(output, nullptr);
    MemImage const& result = outputImage(*output);
    MemImage const& input = *set->mem();
    // Exact comparison is possible because the pixel values are small integers, whose differences
    // add up in double without rounding. The assertion ends the test at the first mismatch, which
    // keeps a systematic error from flooding the log.
    for (int z = 0; z < c.size.z(); ++z)
      for (int y = 0; y < c.size.y(); ++y)
        for (int x = 0; x < c.size.x(); ++x)
          for (int d = 0; d < 3; ++d)
            ASSERT_EQ(result.valueDouble(x, y, z, d), referenceAt(input, {x, y, z}, d, c.patchSize, c.zeroMask))
                << x << ", " << y << ", " << z << " direction " << d;
  }

  // The rows vary the patch, the mask and the number of slices. In the last one the shift is 2 · 5
  // + 1 = 11, beyond the image in each direction, so each expected value is 0 for want of pairs.
  INSTANTIATE_TEST_SUITE_P(Table, SelfSimilarityReference,
                           ::testing::Values(ReferenceCase{"VolumePatch1", {9, 8, 7}, 1, true},
                                             ReferenceCase{"VolumePatch1WithoutZeroMask", {9, 8, 7}, 1, false},
                                             ReferenceCase{"VolumePatch0", {6, 5, 4}, 0, true},
                                             ReferenceCase{"VolumePatch2", {12, 11, 10}, 2, true},
                                             ReferenceCase{"ImagePatch1", {15, 13, 1}, 1, true},
                                             ReferenceCase{"ImagePatch3", {15, 13, 1}, 3, false},
                                             ReferenceCase{"PatchLargerThanTheImage", {4, 3, 2}, 5, false}),
                           [](auto const& info) { return info.param.name; });

  TEST(SelfSimilarity, GivesZeroEverywhereForAConstantImage)
  {
    // 42 is not zero, so the mask that `run` applies by default removes nothing here. Inside the
    // image the zeros come from 42 − 42, and at the far borders from having no partner.
    auto set = setOf(makeImage<float>(7, 6, 5, [](int, int, int) { return 42.0; }));
    auto output = run(*set);
    ASSERT_NE(output, nullptr);
    auto const range = outputImage(*output).minMax();
    EXPECT_EQ(range.first, 0.0);
    EXPECT_EQ(range.second, 0.0);
  }

  TEST(SelfSimilarity, WithTheZeroMaskAPixelWhoseNeighbourhoodIsZeroGetsZeroAndWithoutItZerosTakePart)
  {
    // Zero in the left half, 10 in the right half (x ≥ 6).
    auto set = setOf(makeImage<float>(12, 5, 1, [](int x, int, int) { return x >= 6 ? 10.0 : 0.0; }));
    auto masked = run(*set, 1, true);
    auto unmasked = run(*set, 1, false);
    ASSERT_NE(masked, nullptr);
    ASSERT_NE(unmasked, nullptr);
    // Pixel 1: neighbourhood 0 … 2, all zero; partners 3 … 5, zero too.
    EXPECT_EQ(outputImage(*masked).valueDouble(1, 2, 0, 0), 0.0);
    // The same value for another reason: here nine pairs of 0 and 0 are averaged, whereas with the
    // mask no pair is left.
    EXPECT_EQ(outputImage(*unmasked).valueDouble(1, 2, 0, 0), 0.0);
    // Pixel 4: neighbourhood 3 … 5 (zero), partners 6 … 8 (10): only without the mask do the pairs count.
    EXPECT_EQ(outputImage(*masked).valueDouble(4, 2, 0, 0), 0.0);
    // Nine pairs (three columns by three rows in the single slice), each with |0 − 10| = 10, so
    // the mean is 10 as well.
    EXPECT_EQ(outputImage(*unmasked).valueDouble(4, 2, 0, 0), 10.0);
  }

  TEST(SelfSimilarity, HasZeroInTheZChannelOfATwoDimensionalImage)
  {
    auto set = setOf(smoothImage<float>({14, 12, 1}, 5.0));
    auto output = run(*set, 2, false);
    ASSERT_NE(output, nullptr);
    // With patch 2 the z shift is 5, and a single slice has no partner there. The mask is off, so
    // these zeros can only come from the missing partners.
    auto const z = outputImage(*output).minMax(2);
    EXPECT_EQ(z.first, 0.0);
    EXPECT_EQ(z.second, 0.0);
    // Makes sure the zeros above are special to z: a result that is zero throughout would pass the
    // two checks before. The shift of 5 fits into both 14 columns and 12 rows.
    EXPECT_GT(outputImage(*output).minMax(0).second, 0.0);
    EXPECT_GT(outputImage(*output).minMax(1).second, 0.0);
  }

  TEST(SelfSimilarity, WithPatchSizeZeroIsTheDifferenceToTheNextPixelAndZeroAtTheFarBorder)
  {
    // The constant 1 keeps each value above zero, so the mask, which is on, drops no pair. The
    // three axes grow differently, so mixed-up output channels would show.
    auto set = setOf(makeImage<float>(5, 4, 3, [](int x, int y, int z) { return 1.0 + x * x + 3 * y + 10 * z * z; }));
    auto output = run(*set, 0, true);
    ASSERT_NE(output, nullptr);
    MemImage const& result = outputImage(*output);
    EXPECT_FLOAT_EQ(result.valueDouble(2, 1, 1, 0), 5.0);  // (3² − 2²)
    EXPECT_FLOAT_EQ(result.valueDouble(2, 1, 1, 1), 3.0);  // 3 · 1
    EXPECT_FLOAT_EQ(result.valueDouble(2, 1, 1, 2), 30.0); // 10 · (2² − 1²)
    // Column 4 of 5, row 3 of 4 and slice 2 of 3 are the last along their directions, so the
    // partner one step further is outside.
    EXPECT_EQ(result.valueDouble(4, 1, 1, 0), 0.0);
    EXPECT_EQ(result.valueDouble(2, 3, 1, 1), 0.0);
    EXPECT_EQ(result.valueDouble(2, 1, 2, 2), 0.0);
  }

  TEST(SelfSimilarity, NearTheBorderAveragesOnlyThePairsWhosePartnerLiesInside)
  {
    // Values 1 + x² along a row of 8 with patch 1 (shift 3): of pixel 4's neighbours 3, 4, 5 only 3 and 4 have
    // their partners (6, 7) inside. Pixel 6: partners 8, 9, 10 all outside: 0.
    auto set = setOf(makeImage<float>(8, 1, 1, [](int x, int, int) { return 1.0 + x * x; }));
    auto output = run(*set, 1, true);
    ASSERT_NE(output, nullptr);
    MemImage const& result = outputImage(*output);
    // The constant 1 cancels in the differences: (27 + 33) / 2 = 30. Dividing by the full patch of
    // three instead of the two valid pairs would give 20.
    EXPECT_FLOAT_EQ(result.valueDouble(4, 0, 0, 0), ((36.0 - 9.0) + (49.0 - 16.0)) / 2.0);
    EXPECT_EQ(result.valueDouble(6, 0, 0, 0), 0.0);
  }

  TEST(SelfSimilarity, GivesZeroEverywhereForANegativePatchSize)
  {
    auto set = setOf(smoothImage<float>({8, 7, 6}, 5.0));
    // A negative size leaves no neighbour to visit. The smallest int is included because 2p + 1
    // does not fit into an int there. `run` expects success, so such a size counts as valid input
    // rather than as an error.
    for (int const patch : {-1, -5, std::numeric_limits<int>::min()})
    {
      auto output = run(*set, patch, false);
      ASSERT_NE(output, nullptr);
      auto const range = outputImage(*output).minMax();
      EXPECT_EQ(range.first, 0.0);
      EXPECT_EQ(range.second, 0.0);
    }
  }

  TEST(SelfSimilarity, GivesZeroEverywhereForAPatchSizeBeyondTheImage)
  {
    auto set = setOf(smoothImage<float>({8, 7, 6}, 5.0));
    // 2p + 1 overflows an int for this size, so the case covers the arithmetic of the shift as
    // well as the missing partners.
    auto output = run(*set, std::numeric_limits<int>::max(), false);
    ASSERT_NE(output, nullptr);
    // The maximum alone is enough, as a mean of absolute differences cannot be negative.
    EXPECT_EQ(outputImage(*output).minMax().second, 0.0);
  }

  TEST(SelfSimilarity, MeasuresTheFirstChannelOfAMultiChannelImage)
  {
    // The further channels are constant (100 and 200). Measuring one of them would give zeros, and
    // mixing them in would change the values.
    auto multi = makeChannels({9, 8, 3}, 3, [](int x, int y, int z, int c) { return c == 0 ? x * y + z : 100.0 * c; });
    auto single = makeChannels({9, 8, 3}, 1, [](int x, int y, int z, int) { return x * y + z; });
    auto multiSet = setOf(std::move(multi));
    auto singleSet = setOf(std::move(single));
    auto a = run(*multiSet);
    auto b = run(*singleSet);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto const* pa = static_cast<float const*>(outputImage(*a).data());
    auto const* pb = static_cast<float const*>(outputImage(*b).data());
    // `std::equal` takes its length from the first output only, so it relies on both outputs
    // having the same size, as the equal input sizes give.
    EXPECT_TRUE(std::equal(pa, pa + outputImage(*a).descriptor().numberOfElements(), pb));
  }

  TEST(SelfSimilarity, GivesAThreeChannelFloatImageOfTheInputsSizeSpacingAndPose)
  {
    auto image = makeImage<unsigned char>(
        6, 5, 4, [](int x, int y, int z) { return x + y + z; }, Eigen::Vector3d(0.5, 0.75, 2.0));
    auto set = setOf(std::move(image));
    // The pose is set on the set, not on the image. Below it is expected both from the output set
    // and from the image inside it.
    set->setMatrix(poseMatrix(30.0, {1.0, 2.0, 3.0}));
    auto output = run(*set);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->size(), 1);
    ImageDescriptor const& d = output->get(0)->descriptor();
    EXPECT_EQ(d.pixelType, PixelType::Float);
    EXPECT_EQ(d.size(), Eigen::Vector3i(6, 5, 4));
    EXPECT_EQ(d.channels, 3);
    EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 0.75, 2.0));
    EXPECT_TRUE(d.isMetric);
    EXPECT_TRUE(output->get(0)->matrix().isApprox(set->matrix()));
    EXPECT_TRUE(output->matrix().isApprox(set->matrix()));
  }

  TEST(SelfSimilarity, DoesNotDependOnTheNumberOfThreads)
  {
    // Large enough for three threads: 184320 voxels of 27 neighbours each, a neighbour a 11th of a light element.
    auto set = setOf(patchyImage({64, 60, 48}, 9));
    // Declared outside the two blocks, so that the results outlive the thread counts, which are
    // limited to one block each.
    std::unique_ptr<SharedImageSet> serial;
    std::unique_ptr<SharedImageSet> parallel;
    {
      ScopedThreadCount threads(1);
      serial = run(*set, 1, true);
    }
    {
      ScopedThreadCount threads(4);
      parallel = run(*set, 1, true);
    }
    ASSERT_NE(serial, nullptr);
    ASSERT_NE(parallel, nullptr);
    auto const* a = static_cast<float const*>(outputImage(*serial).data());
    auto const* b = static_cast<float const*>(outputImage(*parallel).data());
    // Asks for equal values, not close ones: how the work is divided among threads must not change
    // the rounding.
    EXPECT_TRUE(std::equal(a, a + outputImage(*serial).descriptor().numberOfElements(), b));
  }

  TEST(SelfSimilarity, ASecondRunReplacesAnOutputThatWasNotTaken)
  {
    auto set = setOf(smoothImage<float>({8, 7, 1}, 5.0));
    SelfSimilarity algorithm(*set);
    algorithm.compute();
    // Another patch size makes the second result differ from the first, so a leftover first output
    // would be noticed in the comparison with a fresh run.
    algorithm.setPatchSize(0);
    algorithm.compute();
    OwningDataList output = algorithm.takeOutput();
    // One entry, not two: the second run replaces the waiting output instead of appending to it.
    ASSERT_EQ(output.size(), 1);
    auto result = output.extractFirstImage();
    auto expected = run(*set, 0, true);
    auto const* a = static_cast<float const*>(result->get(0)->mem()->data());
    auto const* b = static_cast<float const*>(expected->get(0)->mem()->data());
    EXPECT_TRUE(std::equal(a, a + result->get(0)->descriptor().numberOfElements(), b));
    // Taking the output moves it out of the algorithm, so a second call finds nothing.
    EXPECT_TRUE(algorithm.takeOutput().empty());
  }

  TEST(SelfSimilarity, HandsOverAnEmptyListBeforeAnyRun)
  {
    auto set = setOf(smoothImage<float>({8, 7, 1}, 5.0));
    SelfSimilarity algorithm(*set);
    EXPECT_TRUE(algorithm.takeOutput().empty());
  }

  TEST(SelfSimilarity, ReportsASetWithoutAnImageAsInvalidInputAndDropsAnEarlierOutput)
  {
    SharedImageSet empty;
    SelfSimilarity algorithm(empty);
    Log::ScopedCapture capture;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Self-similarity needs an image in main memory"));
    EXPECT_TRUE(algorithm.takeOutput().empty());

    auto set = setOf(smoothImage<float>({8, 7, 1}, 5.0));
    SelfSimilarity second(*set);
    second.compute();
    // The algorithm works on the set it was given, not on a copy of its contents, so emptying the
    // set changes what the next run sees.
    set->clear();
    second.compute();
    EXPECT_EQ(second.status(), Algorithm::InvalidInput);
    // The first run left an output that nobody took. It has to be gone after the failed run, or a
    // caller could mistake it for the result of that run.
    EXPECT_TRUE(second.takeOutput().empty());
  }

  TEST(SelfSimilarity, StartsWithPatchSizeOneAndZeroMaskAndReadsAndWritesBothKeys)
  {
    auto set = setOf(smoothImage<float>({8, 7, 1}, 5.0));
    SelfSimilarity algorithm(*set);
    EXPECT_EQ(algorithm.patchSize(), 1);
    EXPECT_TRUE(algorithm.zeroMask());
    Properties written;
    algorithm.configuration(&written);
    EXPECT_EQ(written.keys(), (std::vector<std::string>{"patchSize", "zeroMask"}));

    Properties p;
    p.setParam("patchSize", 3);
    // `p` holds only the patch size here; a key that is absent leaves its setting at the current
    // value.
    algorithm.configure(&p);
    EXPECT_EQ(algorithm.patchSize(), 3);
    EXPECT_TRUE(algorithm.zeroMask());
    p.setParam("zeroMask", false);
    algorithm.configure(&p);
    EXPECT_FALSE(algorithm.zeroMask());
    // Null is accepted in both directions and changes nothing: the values read back below are
    // still 3 and false.
    algorithm.configure(nullptr);
    algorithm.configuration(nullptr);
    algorithm.configuration(&written);
    // The fallbacks 0 and true differ from the expected values, so a missing key fails as well.
    // `written` still held 1 and true from the first call, which shows that present keys are
    // overwritten.
    EXPECT_EQ(written.paramOr("patchSize", 0), 3);
    EXPECT_FALSE(written.paramOr("zeroMask", true));
  }

  TEST(SelfSimilarity, IsCompatibleWithExactlyOneSetOfOneImage)
  {
    auto volume = setOf(smoothImage<float>({6, 5, 4}, 1.0));
    auto image = setOf(smoothImage<float>({6, 5, 1}, 1.0));
    auto sequence = setOf(smoothImage<float>({6, 5, 1}, 1.0));
    sequence->add(std::shared_ptr<SharedImage>(smoothImage<float>({6, 5, 1}, 1.0)));
    Mesh mesh;

    struct Case
    {
      char const* name;
      // Refers to the objects declared above without owning them, so they have to outlive the
      // table.
      DataList data;
      bool compatible;
    };
    std::vector<Case> const cases = {
        {"one volume", {volume.get()}, true},
        {"one 2-D image", {image.get()}, true},
        {"two sets", {volume.get(), image.get()}, false},
        {"a sequence", {sequence.get()}, false},
        {"a mesh", {&mesh}, false},
        {"nothing", {}, false},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // With a null target the call only answers whether the data fits; nothing is handed back to
      // be released.
      EXPECT_EQ(SelfSimilarity::createCompatible(c.data, nullptr), c.compatible);
      Algorithm* created = nullptr;
      EXPECT_EQ(SelfSimilarity::createCompatible(c.data, &created), c.compatible);
      // The caller owns what was created, and taking it over before the check releases it even if
      // the check fails. For refused data `created` is still null, so the cast gives null and
      // matches `compatible` = false.
      std::unique_ptr<Algorithm> owned(created);
      EXPECT_EQ(dynamic_cast<SelfSimilarity*>(owned.get()) != nullptr, c.compatible);
    }
  }
} // namespace SelfSimilarityTestFile
