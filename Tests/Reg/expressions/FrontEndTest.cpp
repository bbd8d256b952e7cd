// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace FrontEndTestFile
{
  namespace
  {
    using FrontEnd = SpiedTest;
    using Reductions = SpiedTest;

    // Every term is a multiple of 0.25 and small, so float and double hold the values exactly and
    // the tests can compare with EXPECT_EQ. Each coordinate and the channel contribute to the
    // value, for example ramp(2, 1, 0, 0) = 4.
    double ramp(int x, int y, int z, int c)
    {
      return x + 2.0 * y + 3.0 * z + 0.25 * c;
    }
  } // namespace

  TEST_F(FrontEnd, CompoundAssignmentsUpdateTheLeafsImageInPlace)
  {
    auto const a = makeShared<float>(3, 2, 1, 1, ramp);
    auto const b = makeShared<float>(3, 2, 1, 1, [](int x, int, int, int) { return x + 1.0; });
    Array<SharedImage> leaf(*a);
    // The leaf is both read and written in this statement; each element is computed from its own
    // old value. At (2, 1) the 4 becomes 6, and the multiplication by 3 that follows makes it 18.
    leaf += 0.5 * leaf; // v + 0.5 v
    EXPECT_EQ(stored(*a, 2, 1), 1.5 * ramp(2, 1, 0, 0));
    leaf *= Array<SharedImage>(*b);
    EXPECT_EQ(stored(*a, 2, 1), 1.5 * ramp(2, 1, 0, 0) * 3.0);

    auto const bytes = makeFilled<unsigned char>(2, 2, 1, 1, 3.0);
    // A temporary leaf is enough, because the result is written to the image it refers to.
    Array<SharedImage>{* bytes} *= 2.5;
    EXPECT_EQ(stored(*bytes, 1, 1), 8.0); // 7.5 rounded half away from zero

    auto const vectors = makeShared<double>(2, 2, 1, 3, [](int, int, int, int c) { return 10.0 * c; });
    // A fixed-length vector is applied per channel, so channel 2 goes from 20 to 23 in every
    // pixel.
    Array<SharedImage>{* vectors} += Eigen::Vector3d(1.0, 2.0, 3.0);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(stored(*vectors, 1, 0, 0, c), 10.0 * c + c + 1.0);
  }

  TEST_F(FrontEnd, ClampAppliesTheLowerBoundFirstAndComparesValuesNotStoredNumbers)
  {
    auto const labels = makeShared<unsigned char>(4, 1, 1, 1, [](int x, int, int, int) { return x * 3; });
    // The inputs are 0, 3, 6 and 9, so clamping to 0..1 turns any nonzero label into 1.
    makeArray<unsigned char>(*labels) = makeArray<unsigned char>(*labels).clamp(0, 1);
    double const binary[] = {0, 1, 1, 1};
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(stored(*labels, x, 0), binary[x]);

    auto const values = makeShared<double>(3, 1, 1, 1, [](int x, int, int, int) { return x - 1.0; });
    values->mem()->setValueDouble(std::numeric_limits<double>::quiet_NaN(), 2, 0, 0);
    Array<SharedImage> leaf(*values);
    // The bounds are reversed on purpose to expose the order. -1 is raised to 2 and then cut to 1;
    // applying the upper bound first would end at 2. The NaN passes through both steps.
    leaf = leaf.clamp(2.0, 1.0);
    EXPECT_EQ(stored(*values, 0, 0), 1.0);
    EXPECT_EQ(stored(*values, 1, 0), 1.0);
    EXPECT_TRUE(std::isnan(stored(*values, 2, 0)));
    // The bounds keep the type of the arguments, so int literals give an int constant and not a
    // double one.
    static_assert(std::is_same_v<decltype(leaf.clamp(5, 2).right()), Scalar<int> const&>);

    // Stored 30 with shift 10 and scale 2 is the value 5, which lies above the upper bound 4.
    auto const shifted = makeFilled<short>(1, 1, 1, 1, 30.0);
    shifted->mem()->setShiftAndScale(10.0, 2.0);
    Array<SharedImage>{* shifted} = Array<SharedImage>(*shifted).clamp(-20.0, 4.0);
    EXPECT_EQ(stored(*shifted, 0, 0), 28.0); // (4 + 10) * 2
  }

  TEST_F(Reductions, SumsArePerChannelAndReduceWithoutPositionsEqualsSum)
  {
    auto const img = makeShared<float>(4, 3, 2, 4, ramp);
    Array<SharedImage const> const leaf(*img);
    // One sum per channel over all 24 voxels: 120 for channel 0, and 6 more for each further
    // channel because of the 0.25 * c term.
    Eigen::VectorXd const sums = leaf.sum();
    ASSERT_EQ(sums.size(), 4);
    for (int c = 0; c < 4; ++c)
    {
      double expected = 0.0;
      for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x)
            expected += ramp(x, y, z, c);
      EXPECT_EQ(sums[c], expected);
    }
    // The null argument asks for no positions; the result must then match sum() in every channel.
    EXPECT_EQ(Array<SharedImage>(*img).reduce<ImgOps::add>(nullptr), sums);
  }

  TEST_F(Reductions, MeansMultiplySumsByTheReciprocalOfTheVoxelCount)
  {
    auto const seven = makeFilled<int>(7, 7, 1, 1, 3.0);
    Array<SharedImage const> const leaf(*seven);
    ASSERT_EQ(leaf.sum()[0], 147.0);
    Eigen::VectorXd const mean = leaf.mean();
    ASSERT_EQ(mean.size(), 1);
    // 1/49 is not exact in binary, so multiplying by the reciprocal lands just below 3, whereas
    // 147 / 49 would give exactly 3. The literal on the next line pins that difference.
    EXPECT_EQ(mean[0], 147.0 * (1.0 / 49.0));
    EXPECT_EQ(mean[0], 2.9999999999999996);

    SharedImageSet three;
    for (int i = 0; i < 3; ++i)
      three.add(makeFilled<unsigned short>(10, 10, 1, 1, 2.0 * i));
    // A set is pooled into one mean: the images add 0, 200 and 400, and the total is scaled by the
    // voxel count of all three together.
    Eigen::VectorXd const setMean = Array<SharedImageSet>(three).mean();
    ASSERT_EQ(setMean.size(), 1);
    EXPECT_EQ(setMean[0], 2.0); // 600 over 300 voxels

    // The divisor counts voxels, not elements. Channel 1 sums to 48 over 24 voxels, giving 2;
    // dividing by all 48 elements would give 1.
    auto const twoChannels = makeShared<double>(4, 3, 2, 2, [](int, int, int, int c) { return c + 1.0; });
    Eigen::VectorXd const perChannel = Array<SharedImage>(*twoChannels).mean();
    ASSERT_EQ(perChannel.size(), 2);
    EXPECT_EQ(perChannel[0], 1.0);
    EXPECT_EQ(perChannel[1], 2.0);
  }

  TEST_F(Reductions, AnEmptySetHasNoSumsAndNoMeans)
  {
    SharedImageSet empty;
    Array<SharedImageSet> const leaf(empty);
    // The result is an empty vector, not a zero, so code that may meet an empty set must check the
    // size before reading element 0. The same holds through comparison and cast nodes.
    EXPECT_EQ(leaf.sum().size(), 0);
    EXPECT_EQ(leaf.mean().size(), 0);
    EXPECT_EQ(castTo<double>(leaf > 0.0).sum().size(), 0);
  }

  TEST_F(Reductions, CountingVoxelsAboveAThresholdAddsTheSelectedImages)
  {
    // The two images differ in size, so each is reduced over its own extent before the results are
    // added. The first has 5 voxels above zero; the second has 7 in slice 0 and 2 in slice 1.
    SharedImageSet labels;
    labels.add(makeShared<unsigned char>(5, 2, 1, 1, [](int x, int y, int, int) { return y == 0 ? 1.0 : 0.0; }));
    labels.add(
        makeShared<unsigned char>(7, 1, 2, 1, [](int x, int, int z, int) { return z == 0 || x < 2 ? 4.0 : 0.0; }));
    // The comparison yields 1 or 0 per voxel, so a label of 4 counts once and the sum is a count.
    Eigen::VectorXd const counts = castTo<double>(Array<SharedImageSet>(labels) > 0.0).sum();
    ASSERT_EQ(counts.size(), 1);
    EXPECT_EQ(counts[0], 5.0 + 9.0);
  }

  TEST_F(Reductions, EveryPixelTypeIsSummedWithItsOwnElementType)
  {
    for (PixelType const type : kAllPixelTypes)
    {
      SCOPED_TRACE(pixelTypeName(type));
      // Only row y = 1 is filled, with 1, 2 and 3. The expected 6 also relies on row y = 0 of a
      // new image being zero.
      SharedImage img(ImageDescriptor(type, 3, 2, 1, 1));
      for (int x = 0; x < 3; ++x)
        img.mem()->setValueDouble(x + 1.0, x, 1, 0);
      EXPECT_EQ(Array<SharedImage>(img).sum(), Eigen::VectorXd::Constant(1, 6.0));
    }
  }

  TEST_F(Reductions, AreOfferedToTheGpuFirstAndSetsQueueOnlyImagesTheGpuCannotTake)
  {
    auto const plane = makeFilled<float>(4, 4, 1, 1, 1.0);
    // The sum itself is ignored; only the offer it leaves in the spy matters. With no claim
    // function set, the spy declines and the CPU does the work.
    Array<SharedImage>(*plane).sum();
    ASSERT_EQ(spy.recordsFor(plane.get()).size(), 1u);
    EXPECT_EQ(spy.recordsFor(plane.get())[0].kind, internal::GpuOffer::Kind::Reduction);

    SharedImageSet images;
    images.add(makeFilled<float>(4, 4, 1, 1, 1.0));  // two-dimensional, GPU type: at once
    images.add(makeFilled<double>(4, 4, 1, 1, 1.0)); // CPU-only type: a task
    images.add(makeFilled<float>(4, 1, 1, 1, 1.0));  // one-dimensional: a task
    spy.clear();
    // 16 + 16 + 4 = 36 shows that every image is counted once, whichever thread summed it.
    EXPECT_EQ(Array<SharedImageSet>(images).sum(), Eigen::VectorXd::Constant(1, 36.0));
    // The thread recorded with each offer tells the two paths apart: the calling thread means the
    // image was handled at once, another thread means it was queued as a task.
    EXPECT_EQ(spy.recordsFor(images.get(0))[0].thread, std::this_thread::get_id());
    EXPECT_NE(spy.recordsFor(images.get(1))[0].thread, std::this_thread::get_id());
    EXPECT_NE(spy.recordsFor(images.get(2))[0].thread, std::this_thread::get_id());

    // A reduction the GPU takes is not summed again on the CPU.
    spy.claim = [](internal::GpuOffer const&) { return true; };
    // The spy claims the offer but supplies no numbers, so an empty result shows that no CPU sum
    // followed.
    EXPECT_EQ(Array<SharedImage>(*plane).sum().size(), 0);
  }
} // namespace FrontEndTestFile
