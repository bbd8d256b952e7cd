// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace SetAssignmentTestFile
{
  namespace
  {
    using SetAssignment = SpiedTest;

    // The quarter steps are exact in float, so results can be compared with EXPECT_EQ. For
    // example, ramp(3, 2, 1, 0) is 10 and channel 4 of the same voxel is 11.
    double ramp(int x, int y, int z, int c)
    {
      return x + 2.0 * y + 3.0 * z + 0.25 * c;
    }

    // The fake device image gets a clone, so it holds memory of its own and the image has a CPU
    // and a device copy side by side.
    void attachDeviceCopy(SharedImage& image)
    {
      image.setDeviceImage(std::make_shared<FakeDeviceImage>(image.mem()->clone()));
    }

    /// Where the one GPU offer for `image` was made: on the calling thread (assigned at once) or elsewhere (by a
    /// pool task).
    enum class Path
    {
      AtOnce,
      Task,
      NotOffered,
    };

    // The path is inferred from the thread that made the offer, so this must be called on the
    // thread that made the assignment. It also expects a single offer: two assignments without
    // clearing the spy in between would fail the count.
    Path pathOf(GpuOfferSpy const& spy, SharedImage const& image)
    {
      auto const offers = spy.recordsFor(&image);
      // Having no offer is a valid answer and returns before the count is checked; it is how
      // images outside the selection are recognised.
      if (offers.empty())
        return Path::NotOffered;
      EXPECT_EQ(offers.size(), 1u);
      return offers[0].thread == std::this_thread::get_id() ? Path::AtOnce : Path::Task;
    }
  } // namespace

  TEST_F(SetAssignment, DecidesPerImageBetweenAtOnceAndATaskByStrategiesAndGpuCopies)
  {
    struct Case
    {
      char const* row;
      PixelType type;
      DeviceStrategy cap;
      bool gpuCopy;
      Path expected;
    };
    // The rows form pairs: the first two stay tasks despite a GPU copy, the next two run at once
    // with or without one, and for the last two the GPU copy alone decides.
    Case const cases[] = {
        {"CPU-only image", PixelType::Double, DeviceStrategy::Gpu, true, Path::Task},
        {"CPU-only expression", PixelType::Float, DeviceStrategy::CpuOnly, true, Path::Task},
        {"GPU expression without a GPU copy", PixelType::Float, DeviceStrategy::Gpu, false, Path::AtOnce},
        {"GPU expression with a GPU copy", PixelType::Float, DeviceStrategy::Gpu, true, Path::AtOnce},
        {"GPU-if-on-GPU expression with a GPU copy", PixelType::Float, DeviceStrategy::GpuIfDestinationOnGpu, true,
         Path::AtOnce},
        {"GPU-if-on-GPU expression without a GPU copy", PixelType::Float, DeviceStrategy::GpuIfDestinationOnGpu, false,
         Path::Task},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.row);
      SharedImageSet images;
      for (int i = 0; i < 2; ++i)
      {
        // The pixels are not filled here. The expected result of 1.0 rests on them starting at
        // zero: 0 * 2 + 1.
        auto img = std::make_shared<SharedImage>(ImageDescriptor(c.type, 4, 3, 2, 1));
        if (c.gpuCopy)
          attachDeviceCopy(*img);
        images.add(img);
      }
      Array<SharedImageSet> leaf(images);
      // Records are looked up by image address, and an image of this row may get the address of
      // one freed after the previous row, so old records must go first.
      spy.clear();
      leaf = internal::capDeviceStrategy(leaf * 2.0 + 1.0, c.cap);
      for (int i = 0; i < 2; ++i)
      {
        EXPECT_EQ(pathOf(spy, *images.get(i)), c.expected) << i;
        // The value is the same on either path, so a wrong path shows up in the check above and
        // not here.
        EXPECT_EQ(stored(*images.get(i), 3, 2, 1), 1.0);
      }
    }
  }

  TEST_F(SetAssignment, AMixedSetRunsSomeImagesAtOnceAndQueuesTheOthersInOneCall)
  {
    SharedImageSet images;
    images.add(makeShared<float>(4, 3, 2, 1, ramp));
    images.add(makeShared<float>(4, 3, 2, 1, ramp));
    images.add(makeShared<double>(4, 3, 2, 1, ramp));
    images.add(makeShared<float>(4, 3, 2, 5, ramp));
    images.add(makeShared<float>(4, 3, 2, 1, ramp));
    // Giving copies to the first and the last image puts tasks between two images assigned at
    // once, so a decision made once for the whole set would fail.
    attachDeviceCopy(*images.get(0));
    attachDeviceCopy(*images.get(4));
    Array<SharedImageSet> leaf(images);
    leaf = leaf * 2.0 + 1.0;

    // Image 1 differs from image 0 only in lacking a device copy, which is enough to make it a
    // task.
    Path const expected[] = {Path::AtOnce, Path::Task, Path::Task, Path::Task, Path::AtOnce};
    for (int i = 0; i < 5; ++i)
    {
      SharedImage const& img = *images.get(i);
      EXPECT_EQ(pathOf(spy, img), expected[i]) << i;
      // The last channel is checked: 2 * 10 + 1 = 21 for the one-channel images and 2 * 11 + 1 =
      // 23 for the one with five channels.
      EXPECT_EQ(stored(img, 3, 2, 1, img.descriptor().channels - 1),
                2.0 * ramp(3, 2, 1, img.descriptor().channels - 1) + 1.0)
          << i;
    }
  }

  TEST_F(SetAssignment, AnEmptySetDoesNothing)
  {
    SharedImageSet empty;
    Array<SharedImageSet> leaf(empty);
    EXPECT_NO_THROW(leaf = leaf + 1.0);
    // No offer may be recorded either, so the empty set must not reach the evaluation of an image.
    EXPECT_TRUE(spy.records().empty());
  }

  TEST_F(SetAssignment, OnlySelectedImagesAreWrittenAndAnEmptySelectionSelectsAll)
  {
    SharedImageSet images;
    for (int i = 0; i < 4; ++i)
      images.add(makeFilled<short>(3, 2, 1, 1, i));
    Selection selection;
    selection.setIndices({0, 2});
    images.setSelection(selection);
    Array<SharedImageSet> leaf(images);
    leaf = leaf + 10;
    // Image i starts with the value i, so images 0 and 2 become 10 and 12 while 1 and 3 keep their
    // values.
    double const selected[] = {10, 1, 12, 3};
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(stored(*images.get(i), 2, 1), selected[i]) << i;
    // This has to be checked before the second assignment below, which writes these two images as
    // well.
    EXPECT_EQ(pathOf(spy, *images.get(1)), Path::NotOffered);
    EXPECT_EQ(pathOf(spy, *images.get(3)), Path::NotOffered);

    // The leaf was made before this change and is not rebuilt: it must follow the set's current
    // selection and not one remembered from its construction.
    images.setSelection(Selection());
    leaf = leaf + 100;
    double const all[] = {110, 101, 112, 103};
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(stored(*images.get(i), 2, 1), all[i]) << i;
  }

  TEST_F(SetAssignment, ASetOperandOfOneImageIsReadAtEveryPositionAndLargerSetsAtTheirOwn)
  {
    SharedImageSet destination, single, first, second;
    single.add(makeFilled<float>(3, 2, 1, 1, 1000.0));
    for (int i = 0; i < 5; ++i)
    {
      destination.add(makeFilled<float>(3, 2, 1, 1, 0.0));
      // The values are chosen so that position and operand can be told apart in the sum: position
      // 3 gives 3 + 30 + 1000 = 1033, and an image read from a wrong position changes the result.
      first.add(makeFilled<float>(3, 2, 1, 1, i));
      second.add(makeFilled<float>(3, 2, 1, 1, 10.0 * i));
    }
    Array<SharedImageSet> leaf(destination);
    leaf = Array<SharedImageSet>(first) + Array<SharedImageSet>(second) + Array<SharedImageSet>(single);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(stored(*destination.get(i), 1, 1), 11.0 * i + 1000.0) << i;
  }

  TEST_F(SetAssignment, AnExpressionWithoutSetLeavesWritesTheSameValuesIntoEverySelectedImage)
  {
    auto const img = makeShared<float>(5, 4, 1, 1, [](int x, int y, int, int) { return x * x + 10.0 * y; });
    Array<SharedImage> const source(*img);
    SharedImageSet destination;
    // The fill of -1 cannot be mistaken for a result, since the expected values start at 0.5.
    for (int i = 0; i < 3; ++i)
      destination.add(makeFilled<float>(4, 4, 1, 1, -1.0));
    Array<SharedImageSet> leaf(destination);
    // Both blocks are 4 wide inside the 5 columns of the source and one column apart. The 10 * y
    // part cancels and ((x + 1)^2 - x^2) / 2 remains, for example (9 - 4) / 2 = 2.5 at x = 2.
    leaf = (source.block({1, 0, 0}, {4, 4, 1}) - source.block({0, 0, 0}, {4, 4, 1})) / 2.0;
    for (int i = 0; i < 3; ++i)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
          EXPECT_EQ(stored(*destination.get(i), x, y), (2 * x + 1) / 2.0);
  }

  TEST_F(SetAssignment, AnExceptionInATaskReachesTheCallerAfterEveryTaskFinished)
  {
    SharedImageSet images;
    images.add(makeFilled<float>(3, 2, 1, 1, 1.0));
    images.add(makeFilled<short>(3, 2, 1, 1, 2.0)); // the float operand cannot be read for a short image
    images.add(makeFilled<float>(3, 2, 1, 1, 3.0));
    images.add(makeFilled<float>(3, 2, 1, 1, 4.0));
    auto const addend = makeFilled<float>(3, 2, 1, 1, 0.5);
    Array<SharedImageSet> leaf(images);
    // The images are read right after the exception is caught, so no task may still be running by
    // then. The two images behind the failing one must be finished too, and the failing one keeps
    // its 2.0.
    EXPECT_THROW(leaf = leaf + Array<SharedImage>(*addend), ExpressionError);
    EXPECT_EQ(stored(*images.get(0), 2, 1), 1.5);
    EXPECT_EQ(stored(*images.get(1), 2, 1), 2.0);
    EXPECT_EQ(stored(*images.get(2), 2, 1), 3.5);
    EXPECT_EQ(stored(*images.get(3), 2, 1), 4.5);
  }

  TEST_F(SetAssignment, InPlaceUpdatesOfTheSetEqualEvaluationIntoSeparateImages)
  {
    // The inner lambda captures i by value because it is used after the outer call has returned.
    auto distance = [](int i) { return [i](int x, int y, int z, int) { return 0.1 * (x + y + z + i); }; };
    SharedImageSet distances, separate;
    for (int i = 0; i < 4; ++i)
    {
      distances.add(makeShared<double>(4, 3, 9, 1, distance(i)));
      separate.add(makeFilled<double>(4, 3, 9, 1, 0.0));
    }
    // The variance lies between 0.5 and 3.5, inside the clamp's range, so the clamp leaves it
    // unchanged and the expected value can do without it.
    auto const variance = makeShared<double>(4, 3, 9, 1, [](int x, int, int, int) { return 0.5 + x; });
    Array<SharedImageSet> leaf(distances);
    // This must come before the in-place update, which overwrites the distances it reads. The
    // braces are needed: with parentheses the statement would declare a new variable called
    // `separate`.
    Array<SharedImageSet>{separate} = exp(-leaf / Array<SharedImage>(*variance).clamp(0.001, 1000.0));
    leaf = exp(-leaf / Array<SharedImage>(*variance).clamp(0.001, 1000.0));
    for (int i = 0; i < 4; ++i)
      for (int z = 0; z < 9; z += 4)
        for (int x = 0; x < 4; ++x)
        {
          double const expected = std::exp(-distance(i)(x, 2, z, 0) / (0.5 + x));
          EXPECT_EQ(stored(*distances.get(i), x, 2, z), expected);
          EXPECT_EQ(stored(*separate.get(i), x, 2, z), expected);
        }
  }

  TEST_F(SetAssignment, ImagesWithOnlyADeviceCopyAreDownloadedBeforeTheirTaskRuns)
  {
    SharedImageSet images;
    // The images are made from a device image alone, so the values to be multiplied must first be
    // fetched from there.
    for (int i = 0; i < 3; ++i)
      images.add(std::make_shared<SharedImage>(
          std::make_shared<FakeDeviceImage>(makeTyped<int>(3, 2, 1, 1, [i](int x, int, int, int) { return x + i; }))));
    Array<SharedImageSet> leaf(images);
    leaf = leaf * 3;
    for (int i = 0; i < 3; ++i)
    {
      EXPECT_EQ(pathOf(spy, *images.get(i)), Path::Task);
      EXPECT_EQ(stored(*images.get(i), 2, 1), 3.0 * (2 + i));
      // After the write on the CPU the device copy is out of date and must no longer count as
      // current.
      EXPECT_FALSE(images.get(i)->isGlCurrent());
    }
  }

  TEST_F(SetAssignment, EightAndNineSliceImagesGiveIdenticalElementsInTasks)
  {
    SharedImageSet images;
    images.add(makeShared<unsigned short>(5, 4, 8, 2, ramp));
    // Both images hold the same ramp, so their first eight slices must agree; the ninth slice is
    // there just to change the depth and is not compared.
    images.add(makeShared<unsigned short>(5, 4, 9, 2, ramp));
    Array<SharedImageSet> leaf(images);
    leaf = min(max(leaf * 3.0, 5.0), 40.0);
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
          for (int c = 0; c < 2; ++c)
          {
            // The cast repeats the truncation of the ramp when it was stored: 1.25 becomes 1, then
            // 3, and is raised to 5. At the far corner 31 gives 93, which is cut to 40, so both
            // limits are reached.
            double const expected =
                std::round(std::min(std::max(3.0 * static_cast<unsigned short>(ramp(x, y, z, c)), 5.0), 40.0));
            ASSERT_EQ(stored(*images.get(0), x, y, z, c), expected);
            ASSERT_EQ(stored(*images.get(1), x, y, z, c), expected);
          }
  }

  TEST_F(SetAssignment, EvaluatingIntoNewImagesMakesOneByteImagePerImageOfTheExpression)
  {
    SharedImageSet distances;
    for (int i = 0; i < 3; ++i)
    {
      auto img = makeShared<float>(4, 3, 2, 1, [i](int x, int, int, int) { return x - 1.0 - i; });
      // With a scale of 2 the expression sees half the stored number, while the geometry set below
      // must be carried over to the new images.
      img->mem()->setShiftAndScale(0.0, 2.0);
      img->mem()->setSpacing(Eigen::Vector3d(0.5, 1.5, 2.0), true);
      distances.add(img);
    }
    auto const labels = (Array<SharedImageSet, float>(distances) <= 0).evaluateIntoImage<unsigned char>(true);
    ASSERT_EQ(labels->size(), 3);
    for (int i = 0; i < 3; ++i)
    {
      ImageDescriptor const& d = labels->get(i)->descriptor();
      EXPECT_EQ(d.pixelType, PixelType::UnsignedByte);
      EXPECT_EQ(d.size(), Eigen::Vector3i(4, 3, 2));
      EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 1.5, 2.0));
      EXPECT_EQ(d.scale, 1.0);
      // For image 0 the values are -0.5, 0, 0.5 and 1, so the labels are 1, 1, 0, 0; the zero at x
      // = 1 tests the equality in the comparison.
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(stored(*labels->get(i), x, 1, 1), (x - 1.0 - i) / 2.0 <= 0.0 ? 1.0 : 0.0) << i << ", " << x;
    }

    // Without the reset the new images keep the expression's scale, by which 1 is stored as 2.
    auto const scaled = (Array<SharedImageSet, float>(distances) <= 0).evaluateIntoImage<unsigned char>(false);
    EXPECT_EQ(scaled->get(0)->descriptor().scale, 2.0);
    EXPECT_EQ(stored(*scaled->get(0), 0, 0), 2.0);
    EXPECT_EQ(stored(*scaled->get(0), 3, 0), 0.0);
  }

  TEST_F(SetAssignment, DividesEveryChannelOfEverySelectedImageByItsOwnValue)
  {
    SharedImageSet images;
    for (int i = 0; i < 2; ++i)
      images.add(makeShared<float>(3, 2, 1, 2, [i](int, int, int, int c) { return 8.0 * (c + 1) + i; }));
    Array<SharedImageSet> leaf(images);
    // The divisor has one entry per channel. Image 1 holds 9 and 17, which become 9 / 2 = 4.5 and
    // 17 / 4 = 4.25, so swapped channels or images would show.
    leaf = leaf / Eigen::Vector2d(2.0, 4.0);
    EXPECT_EQ(stored(*images.get(0), 1, 1, 0, 0), 4.0);
    EXPECT_EQ(stored(*images.get(0), 1, 1, 0, 1), 4.0);
    EXPECT_EQ(stored(*images.get(1), 1, 1, 0, 0), 4.5);
    EXPECT_EQ(stored(*images.get(1), 1, 1, 0, 1), 4.25);
  }
} // namespace SetAssignmentTestFile
