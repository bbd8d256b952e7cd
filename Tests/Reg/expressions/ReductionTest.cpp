// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Random.h"
#include "TarvonixLib/data/Selection.h"

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace ReductionTestFile
{
  namespace
  {
    using internal::ReductionWrapperBase;
    using internal::ReductionWrapperTpl;

    // Reference: the per-channel sum of stored / scale - shift (or the stored values) in ascending voxel order.
    Eigen::VectorXd referenceSums(MemImage const& image, bool useStoredValues)
    {
      // One sum per channel, starting at zero, so an image without voxels gives zeros and one
      // without channels gives an empty vector.
      ImageDescriptor const& d = image.descriptor();
      Eigen::VectorXd sums = Eigen::VectorXd::Zero(d.channels);
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            for (int c = 0; c < d.channels; ++c)
            {
              double const v = image.valueDouble(x, y, z, c);
              // The mapping divides by the scale first and subtracts the shift afterwards: a
              // stored 30 with scale 2 and shift 10 counts as 5.
              sums[c] += useStoredValues ? v : v / d.scale - d.shift;
            }
      return sums;
    }

    // Runs `f` with the OpenMP team size set to `threads`, restoring the previous setting.
    template <class F>
    auto withThreads(int threads, F&& f)
    {
      // omp_get_max_threads returns the team size the next parallel region would get, which is the
      // setting that omp_set_num_threads changes. The result is kept in a variable so that the
      // setting is back before the caller continues.
      int const before = omp_get_max_threads();
      omp_set_num_threads(threads);
      auto result = f();
      omp_set_num_threads(before);
      return result;
    }

    // One image to sum: its element type, its mapping, and whether the leaf applies that mapping.
    struct SumCase
    {
      PixelType type;
      // When true, shift and scale are still set on the image but must have no effect on the sum.
      bool useStoredValues;
      double shift;
      double scale;
    };

    // GoogleTest requires distinct names within a suite, so one pixel type can appear at most once
    // as stored and once as mapped.
    std::string sumCaseName(::testing::TestParamInfo<SumCase> const& info)
    {
      return std::string(pixelTypeName(info.param.type)) +
             std::string(info.param.useStoredValues ? "Stored" : "Mapped");
    }

    // The fixture has no state; it only ties the parameter type to the tests.
    class PerChannelSums : public ::testing::TestWithParam<SumCase>
    {
    };
  } // namespace

  TEST_P(PerChannelSums, EqualTheReferenceLoopForEveryElementTypeAndMapping)
  {
    SumCase const& p = GetParam();
    SharedImage img(ImageDescriptor(p.type, 5, 4, 3, 3));
    // Values up to 100 fit each of the listed pixel types, including the signed byte, which ends
    // at 127. The fixed constructor argument keeps the data the same from run to run.
    Random::Generator random(7);
    // Small integers keep every sum exact, so the order of the additions cannot matter.
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
          for (int c = 0; c < 3; ++c)
            img.mem()->setValueDouble(static_cast<double>(random.uniformInt(0, 100)), x, y, z, c);
    // The mapping is set after the voxels are written, so the numbers drawn above are the stored
    // values.
    img.mem()->setShiftAndScale(p.shift, p.scale);
    Array<SharedImage> const leaf(img, p.useStoredValues);
    Eigen::VectorXd const sums = leaf.sum();
    Eigen::VectorXd const expected = referenceSums(*img.mem(), p.useStoredValues);
    ASSERT_EQ(sums.size(), 3);
    // The tolerance is relative because a mapped value need not be exact: the case with scale 3
    // adds rounded thirds.
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(sums[c], expected[c], 1e-9 * std::abs(expected[c])) << "channel " << c;
  }

  // Most cases use a mapping that changes the sum, so confusing the two modes shows. Each channel
  // has 5 * 4 * 3 = 60 voxels: for the signed byte pair, a stored sum S is expected as S / 2 - 60
  // when mapped.
  INSTANTIATE_TEST_SUITE_P(
      EveryPixelType, PerChannelSums,
      ::testing::Values(SumCase{PixelType::Byte, false, 1.0, 2.0}, SumCase{PixelType::Byte, true, 1.0, 2.0},
                        SumCase{PixelType::UnsignedByte, false, -3.0, 0.5},
                        SumCase{PixelType::UnsignedByte, true, -3.0, 0.5}, SumCase{PixelType::Short, false, 2.0, 4.0},
                        SumCase{PixelType::UnsignedShort, false, 0.0, 3.0}, SumCase{PixelType::Int, false, 5.0, 1.0},
                        SumCase{PixelType::UnsignedInt, true, 5.0, 2.0}, SumCase{PixelType::Float, false, 0.25, 8.0},
                        SumCase{PixelType::HalfFloat, false, 1.0, 2.0}, SumCase{PixelType::Double, false, -1.0, 0.25}),
      sumCaseName);

  TEST(Sums, TheSmallExamplesSumAsWritten)
  {
    // The voxels are 1, 2, 3 and 4. They add up to 10 as stored, and to 10 / 2 - 4 = 1 once the
    // mapping is set.
    auto const four = makeShared<float>(4, 1, 1, 1, [](int x, int, int, int) { return x + 1.0; });
    Eigen::VectorXd const stored = Array<SharedImage>(*four, true).sum();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0], 10.0);
    four->mem()->setShiftAndScale(1.0, 2.0);
    Eigen::VectorXd const mapped = Array<SharedImage>(*four).sum();
    ASSERT_EQ(mapped.size(), 1);
    EXPECT_EQ(mapped[0], 1.0); // each x / 2 - 1

    // The byte 255 is 255 unsigned and -1 signed.
    auto const unsignedBytes = makeFilled<unsigned char>(3, 1, 1, 1, 255.0);
    // The bytes are written through the typed image, so no conversion from double takes part. The
    // static_cast is unchecked and relies on PixelType::Byte being held as TypedImage<char>.
    SharedImage signedBytes(ImageDescriptor(PixelType::Byte, 3, 1, 1, 1));
    for (int x = 0; x < 3; ++x)
      static_cast<TypedImage<char>*>(signedBytes.mem())->setValue(static_cast<char>(-1), x, 0, 0, 0);
    ASSERT_EQ(Array<SharedImage>(*unsignedBytes, true).sum().size(), 1);
    // Three voxels of 255 give 765; the same bits read as signed give -3.
    EXPECT_EQ(Array<SharedImage>(*unsignedBytes, true).sum()[0], 765.0);
    ASSERT_EQ(Array<SharedImage>(signedBytes, true).sum().size(), 1);
    EXPECT_EQ(Array<SharedImage>(signedBytes, true).sum()[0], -3.0);
  }

  TEST(Sums, AreTheSameBitsForOneThreadAndForManyThreads)
  {
    // Values of many magnitudes make the grouping of the additions visible in the last bits. An element of a sum
    // costs a 50th of a light element, so the larger image's 14.4 million elements are worth two threads.
    Random::Generator random(11);
    // Adding 1e-3 to values up to 1e6 in size gives sums that round at nearly each step, so a
    // different grouping is likely to show.
    auto const value = [&](int, int, int, int) { return random.uniformDouble(-1.0, 1.0) * 1e6 + 1e-3; };
    auto const img = makeShared<double>(97, 83, 5, 2, value);
    // 256 * 256 * 110 * 2 is about 14.4 million elements. The values come from the coordinates
    // alone, without the generator.
    auto const large = makeShared<float>(256, 256, 110, 2,
                                         [](int x, int y, int z, int c)
                                         { return std::sin(0.37 * x + 1.1 * y + 0.7 * z + c) * 1e6 + 1e-3; });
    for (SharedImage const* image : {img.get(), large.get()})
    {
      // The slice count, 5 or 110, tells in a failure message which image was being summed.
      SCOPED_TRACE(std::to_string(image->mem()->descriptor().slices) + " slices");
      Array<SharedImage const> const leaf(*image);
      // The result of one thread is the baseline. Matching it bit for bit requires that the
      // grouping of the additions depends on the image and not on the size of the team.
      Eigen::VectorXd const one = withThreads(1, [&] { return leaf.sum(); });
      ASSERT_EQ(one.size(), 2);
      // Eight threads outnumber the five slices of the smaller image, and three do not divide them
      // evenly.
      for (int threads : {2, 3, 8})
      {
        Eigen::VectorXd const many = withThreads(threads, [&] { return leaf.sum(); });
        ASSERT_EQ(many.size(), 2);
        EXPECT_EQ(many[0], one[0]) << threads << " threads";
        EXPECT_EQ(many[1], one[1]) << threads << " threads";
      }
    }
    // Against the plain loop only closeness is required: it adds in voxel order, and another
    // grouping may round differently.
    Eigen::VectorXd const one = withThreads(1, [&] { return Array<SharedImage const>(*img).sum(); });
    Eigen::VectorXd const expected = referenceSums(*img->mem(), false);
    EXPECT_NEAR(one[0], expected[0], 1e-6);
    EXPECT_NEAR(one[1], expected[1], 1e-6);
  }

  TEST(Sums, ImagesWithoutVoxelsGiveZerosAndWithoutChannelsNoSums)
  {
    using Leaf = Array<TypedImage<float>, float>;
    // Each size sets one of width, height, slices and channels to zero in turn.
    for (Eigen::Vector4i const& size : {Eigen::Vector4i(0, 3, 2, 2), Eigen::Vector4i(3, 0, 2, 2),
                                        Eigen::Vector4i(3, 2, 0, 2), Eigen::Vector4i(3, 2, 2, 0)})
    {
      auto const typed = makeTyped<float>(size[0], size[1], size[2], size[3], [](int, int, int, int) { return 1.0; });
      Leaf const leaf(*typed);
      // The reduction node is built by hand and its typed evaluation called directly, with no
      // positions to fill in.
      Eigen::VectorXd const sums =
          ReductionWrapperTpl<ImgOps::add, Leaf>(leaf, Selection()).evalImplTypedImage(nullptr);
      // The first three sizes have two channels and give two zeros. The last has none and gives an
      // empty vector, for which isZero holds as well.
      ASSERT_EQ(sums.size(), size[3]);
      EXPECT_TRUE(sums.isZero(0.0));
    }
  }

  TEST(Sums, AnImageWithoutACpuCopyOfTheReadTypeGivesNoSums)
  {
    auto pixels = makeTyped<float>(3, 3, 1, 1, [](int, int, int, int) { return 1.0; });
    // The pixels exist only behind an image that refuses to be downloaded, so there is nothing on
    // the CPU to add.
    SharedImage deviceOnly(std::make_shared<FakeDeviceImage>(std::move(pixels), false));
    // An empty vector, not an exception and not zeros, reports that the sum could not be formed.
    // Callers have to check the size before indexing.
    EXPECT_EQ(Array<SharedImage>(deviceOnly).sum().size(), 0);

    // A leaf that reads bytes from a float image has no typed copy to read.
    auto const floats = makeFilled<float>(3, 3, 1, 1, 2.0);
    EXPECT_EQ(makeArray<unsigned char>(*floats).sum().size(), 0);
    // The same image can be read through a leaf of the default element type, so the failure above
    // lies in the requested type and not in the image.
    EXPECT_EQ(Array<SharedImage>(*floats).mean().size(), 1);
  }

  TEST(TypedReductionNodes, SumTheirOperandWhateverTheSelectionAndLeaveThePositionsAlone)
  {
    // Each channel has 24 voxels. Channel 0 sums to 36 - 24 + 60 = 72, and each further channel
    // adds 7 * 24 = 168, giving 240 and 408.
    auto const typed = makeTyped<short>(4, 3, 2, 3, [](int x, int y, int z, int c) { return x - y + 5 * z + 7 * c; });
    Array<TypedImage<short>, short> const leaf(*typed);
    // A leaf over a const image is a different type and instantiates its own node, which is
    // checked at the end.
    Array<TypedImage<short> const, short> const constLeaf(*typed);
    using Node = ReductionWrapperTpl<ImgOps::add, Array<TypedImage<short>, short>>;
    // Index 1 alone is selected, so image 0 is not. A typed leaf has a single image, and the node
    // must sum it all the same.
    Selection some;
    some.setIndices({1});
    // An arbitrary entry that a sum, which has no position to report, must leave as it is.
    std::vector<Eigen::Vector4i> positions{Eigen::Vector4i(1, 2, 3, 4)};

    Eigen::VectorXd const sums = Node(leaf, ImgOps::add(), Selection()).evalImplTypedImage(nullptr);
    ASSERT_EQ(sums.size(), 3);
    for (int c = 0; c < 3; ++c)
    {
      double expected = 0.0;
      for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x)
            expected += x - y + 5 * z + 7 * c;
      EXPECT_EQ(sums[c], expected);
    }
    std::unique_ptr<ReductionWrapperBase> const throughBase = std::make_unique<Node>(leaf, some);
    ASSERT_EQ(throughBase->eval(&positions).size(), 3);
    // Evaluating a second time must give the same sums, equal to those of the node without a
    // selection.
    EXPECT_EQ(throughBase->eval(&positions), sums);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0], Eigen::Vector4i(1, 2, 3, 4));
    // The selection is ignored by the sum but still stored in the node.
    EXPECT_EQ(throughBase->selection().isSelected(0, Selection::AllIfNone), false);
    Eigen::VectorXd const constSums =
        ReductionWrapperTpl<ImgOps::add, Array<TypedImage<short> const, short>>(constLeaf, Selection()).eval(nullptr);
    ASSERT_EQ(constSums.size(), 3);
    EXPECT_EQ(constSums, sums);
    // The addresses are compared: the base class must hand out the node's own expression, not a
    // copy.
    EXPECT_EQ(&throughBase->operand(), &static_cast<Node&>(*throughBase).expression());
  }

  TEST(SetReductions, SumOnlyTheSelectedImagesAndGiveZerosWhenNoneIsSelected)
  {
    SharedImageSet set;
    // Image i is filled with i + 1 and has 3 * 2 * 2 = 12 voxels in each of its two channels.
    for (int i = 0; i < 4; ++i)
      set.add(makeFilled<float>(3, 2, 2, 2, i + 1.0));
    Array<SharedImageSet> const leaf(set);
    using Node = ReductionWrapperTpl<ImgOps::add, Array<SharedImageSet>>;

    struct Case
    {
      // Empty means that the selection is left untouched, which stands for all images.
      std::vector<int> selected;
      double expected; // per channel
    };
    // The images hold 1 to 4, so all of them give 12 * 10 = 120 and images 0 and 3 give 12 * (1 +
    // 4) = 60. Index 7 lies outside the set and selects nothing.
    Case const cases[] = {{{}, 12.0 * 10.0}, {{0, 3}, 12.0 * 5.0}, {{2}, 12.0 * 3.0}, {{7}, 0.0}};
    for (Case const& c : cases)
    {
      Selection selection;
      if (!c.selected.empty())
        selection.setIndices(c.selected);
      Eigen::VectorXd const sums = Node(leaf, ImgOps::add(), selection).eval(nullptr);
      // Two channels are required even when nothing is selected: the answer is then two zeros, not
      // an empty vector.
      ASSERT_EQ(sums.size(), 2);
      EXPECT_EQ(sums, Eigen::VectorXd::Constant(2, c.expected)) << c.selected.size() << " selected";
    }
  }

  TEST(SetReductions, HaveTheChannelsOfTheFocusedImageWhateverTheOthersHave)
  {
    SharedImageSet set;
    set.add(makeFilled<double>(2, 2, 1, 2, 1.0)); // CPU-only type: summed by a pool task
    set.add(makeFilled<float>(2, 2, 1, 1, 5.0));  // fewer channels: its second share stays 0
    set.add(makeFilled<float>(2, 2, 1, 3, 2.0));  // more channels: the third is dropped
    // The first image added is the focused one here, and its two channels fix the length of the
    // result.
    ASSERT_EQ(Array<SharedImageSet>(set).imgDesc().channels, 2);
    Eigen::VectorXd const sums = Array<SharedImageSet>(set).sum();
    ASSERT_EQ(sums.size(), 2);
    // With four voxels per image, channel 0 gets 4 * 1 + 4 * 5 + 4 * 2 = 32. Channel 1 gets
    // nothing from the one-channel image: 4 + 0 + 8 = 12.
    EXPECT_EQ(sums[0], 4.0 + 20.0 + 8.0);
    EXPECT_EQ(sums[1], 4.0 + 0.0 + 8.0);
  }

  TEST(SetReductions, AnImageWhoseSumComesBackEmptyAddsNothing)
  {
    // The capture must exist before the sums run, so that the message about the failed download
    // can be looked up afterwards.
    Log::ScopedCapture capture;
    SharedImageSet set;
    set.add(makeFilled<float>(2, 2, 1, 1, 3.0));
    // This image would add 4 * 100 to the sum if it were counted.
    set.add(std::make_shared<SharedImage>(std::make_shared<FakeDeviceImage>(
        makeTyped<float>(2, 2, 1, 1, [](int, int, int, int) { return 100.0; }), false))); // cannot be downloaded
    set.add(makeFilled<double>(2, 2, 1, 1, 0.5));                                         // a pool task
    Eigen::VectorXd const sums = Array<SharedImageSet>(set).sum();
    ASSERT_EQ(sums.size(), 1);
    // The images on either side still contribute: 4 * 3 and 4 * 0.5.
    EXPECT_EQ(sums[0], 12.0 + 2.0);
    // Only the voxels of 3 exceed 1. The unreadable image holds 100 and would raise the count from
    // 4 to 8.
    Eigen::VectorXd const counts = castTo<double>(Array<SharedImageSet>(set) > 1.0).sum();
    ASSERT_EQ(counts.size(), 1);
    EXPECT_EQ(counts[0], 4.0);
    EXPECT_TRUE(capture.sink().containsText("Failed to download the image"));
  }

  TEST(SetReductions, AnEmptySetOrAnEmptySelectionNeverIndexesAMissingImage)
  {
    SharedImageSet empty;
    std::vector<Eigen::Vector4i> positions;
    // An empty set has no image to take a channel count from, so the result has no entries, and
    // the position list must stay empty too.
    EXPECT_EQ((ReductionWrapperTpl<ImgOps::add, Array<SharedImageSet>>(Array<SharedImageSet>(empty), Selection())
                   .eval(&positions)
                   .size()),
              0);
    EXPECT_TRUE(positions.empty());
    EXPECT_EQ(Array<SharedImageSet>(empty).mean().size(), 0);
  }

  namespace
  {
    // One constant image and the threshold its voxels are compared with.
    struct CountCase
    {
      char const* name;
      PixelType type;
      double stored;
      // Decides whether the threshold is compared with the stored value or with stored / scale -
      // shift.
      bool useStoredValues;
      double shift;
      double scale;
      double threshold;
      double expected; // per voxel: 1 counted, 0 not
    };

    class VoxelCounts : public ::testing::TestWithParam<CountCase>
    {
    };

    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  } // namespace

  TEST_P(VoxelCounts, CountValuesStrictlyAboveTheThresholdInDouble)
  {
    CountCase const& p = GetParam();
    SharedImage img(ImageDescriptor(p.type, 3, 2, 2, 1));
    // All 3 * 2 * 2 = 12 voxels get the same value, so the count is either 12 or 0.
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
          img.mem()->setValueDouble(p.stored, x, y, z);
    img.mem()->setShiftAndScale(p.shift, p.scale);
    Array<SharedImage> const leaf(img, p.useStoredValues);
    // The comparison yields a truth value per voxel; cast to double it is 1 or 0, and the sum
    // becomes a count.
    Eigen::VectorXd const counts = castTo<double>(leaf > p.threshold).sum();
    ASSERT_EQ(counts.size(), 1);
    EXPECT_EQ(counts[0], 12.0 * p.expected);

    SharedImageSet set;
    // The same case runs again through a set of two clones, which has to count 24 or 0. The
    // mapping is set on each clone explicitly, so the test does not rely on clone() carrying it
    // over.
    set.add(std::make_shared<SharedImage>(img.mem()->clone()));
    set.get(0)->mem()->setShiftAndScale(p.shift, p.scale);
    set.add(std::make_shared<SharedImage>(img.mem()->clone()));
    set.get(1)->mem()->setShiftAndScale(p.shift, p.scale);
    Eigen::VectorXd const setCounts = castTo<double>(Array<SharedImageSet>(set, p.useStoredValues) > p.threshold).sum();
    ASSERT_EQ(setCounts.size(), 1);
    EXPECT_EQ(setCounts[0], 24.0 * p.expected);
  }

  // The nearest float to 0.1 is about 0.1000000015, above the double 0.1, so a comparison in float
  // would miss it. Likewise 4294967294.5 is not a float. A stored 30 with scale 2 and shift 10
  // maps to 5, above 4 but not above 5. A zero scale turns 3 into +infinity, -3 into -infinity and
  // 0 into NaN, and no comparison with NaN counts.
  INSTANTIATE_TEST_SUITE_P(
      EdgeCases, VoxelCounts,
      ::testing::Values(CountCase{"EqualIsNotCounted", PixelType::Float, 2.0, true, 0.0, 1.0, 2.0, 0.0},
                        CountCase{"LabelAboveZero", PixelType::UnsignedByte, 3.0, true, 0.0, 1.0, 0.0, 1.0},
                        CountCase{"SignedMinusOne", PixelType::Byte, -1.0, true, 0.0, 1.0, 0.0, 0.0},
                        CountCase{"UnsignedByte255", PixelType::UnsignedByte, 255.0, true, 0.0, 1.0, 0.0, 1.0},
                        CountCase{"FloatNearestToATenth", PixelType::Float, 0.1, true, 0.0, 1.0, 0.1, 1.0},
                        CountCase{"LargestUnsignedInt", PixelType::UnsignedInt, 4294967295.0, true, 0.0, 1.0,
                                  4294967294.5, 1.0},
                        CountCase{"NaNVoxel", PixelType::Double, kNaN, true, 0.0, 1.0, -1.0, 0.0},
                        CountCase{"NaNThreshold", PixelType::Double, 1.0, true, 0.0, 1.0, kNaN, 0.0},
                        CountCase{"MappedAboveFour", PixelType::Short, 30.0, false, 10.0, 2.0, 4.0, 1.0},
                        CountCase{"MappedNotAboveFive", PixelType::Short, 30.0, false, 10.0, 2.0, 5.0, 0.0},
                        CountCase{"StoredThirty", PixelType::Short, 30.0, true, 10.0, 2.0, 29.0, 1.0},
                        CountCase{"ZeroScalePositive", PixelType::Float, 3.0, false, 0.0, 0.0, 1e300, 1.0},
                        CountCase{"ZeroScaleNegative", PixelType::Float, -3.0, false, 0.0, 0.0, -1e300, 0.0},
                        CountCase{"ZeroScaleZero", PixelType::Float, 0.0, false, 0.0, 0.0, -1e300, 0.0}),
      [](::testing::TestParamInfo<CountCase> const& info) { return std::string(info.param.name); });

  TEST(VoxelCounts, AreCountedPerChannelAndTheSameForAnyNumberOfThreads)
  {
    // Channel c holds whole numbers from 0 to c + 1, so a voxel counts above 0.5 exactly when it
    // is not zero, and the channels have different counts.
    auto const img = makeShared<float>(40, 30, 11, 3, [](int x, int y, int z, int c) { return (x * y + z) % (c + 2); });
    Array<SharedImage> const leaf(*img);
    Eigen::VectorXd const one = withThreads(1, [&] { return castTo<double>(leaf > 0.5).sum(); });
    Eigen::VectorXd const many = withThreads(4, [&] { return castTo<double>(leaf > 0.5).sum(); });
    ASSERT_EQ(one.size(), 3);
    ASSERT_EQ(many.size(), 3);
    // Counts are whole numbers far below 2^53, so they are exact in any order of addition and can
    // be compared without a tolerance.
    EXPECT_EQ(one, many);
    for (int c = 0; c < 3; ++c)
    {
      double expected = 0.0;
      for (int z = 0; z < 11; ++z)
        for (int y = 0; y < 30; ++y)
          for (int x = 0; x < 40; ++x)
            expected += (x * y + z) % (c + 2) > 0.5 ? 1.0 : 0.0;
      EXPECT_EQ(one[c], expected);
    }
  }

  TEST(Sums, BlocksOfLanesGiveTheSameBitsAsElementByElement)
  {
    // A product with a broadcast of 1.0 has the same values but is evaluated element by element.
    Random::Generator random(5);
    // With three channels the channel of a lane shifts from block to block, since 3 divides
    // neither 4 nor 8; with one channel all lanes belong together.
    for (int channels : {1, 3})
    {
      // A width of 37 is no multiple of a lane count such as 4 or 8, so rows end in a partial
      // block.
      auto const img =
          makeShared<float>(37, 29, 3, channels, [&](int, int, int, int) { return random.uniformDouble(-1e4, 1e4); });
      Array<SharedImage const> const leaf(*img);
      Eigen::VectorXd const lanes = leaf.sum();
      // Multiplying by 1.0 changes no bit of a value, so any difference comes from how the
      // additions are grouped. Both paths therefore have to group alike.
      Eigen::VectorXd const elements = (leaf * internal::broadcast(Scalar<double>(1.0), channels)).sum();
      ASSERT_EQ(lanes.size(), channels);
      ASSERT_EQ(elements.size(), channels);
      EXPECT_EQ(lanes, elements) << channels << " channels";
    }
  }

  namespace
  {
    using GpuOffersOfSums = SpiedTest;
  } // namespace

  TEST_F(GpuOffersOfSums, AreMadeForHostImagesButNotForTypedCpuImages)
  {
    // Each of the three rows holds 0, 1 and 2, so the sum is 9.
    auto const typed = makeTyped<float>(3, 3, 1, 1, [](int x, int, int, int) { return x; });
    Array<TypedImage<float>, float> const leaf(*typed);
    Eigen::VectorXd const sums = leaf.sum();
    ASSERT_EQ(sums.size(), 1);
    EXPECT_EQ(sums[0], 9.0);
    // The spy has seen nothing: a typed image is summed on the CPU without an offer to the GPU.
    EXPECT_TRUE(spy.records().empty());

    auto const shared = makeFilled<float>(3, 3, 1, 1, 1.0);
    // The value is of no interest here; the call is made for the record it leaves.
    Array<SharedImage>(*shared).sum();
    // Exactly one offer is expected, so a sum that asks twice for the same image fails too.
    EXPECT_EQ(spy.recordsFor(shared.get()).size(), 1u);
  }
} // namespace ReductionTestFile
