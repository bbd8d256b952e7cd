// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixGL/GLTestFixture.h"
#include "TarvonixLib/data/ExplicitMask.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  // The demons' mask expression: an 8-bit mask image clamped to [0, 1] and resampled onto another grid.
  auto clampedMaskOn(SharedImage& maskImage, ImageDescriptorWorld const& resultGrid)
  {
    // The clamp turns each non-zero byte into 1, and the nearest filter never mixes neighbours, so
    // only 0 and 1 can come out. ClampToEdge repeats the border voxels for positions beyond the
    // mask image.
    return makeArray<unsigned char>(maskImage, false, MagFilter::Nearest, Wrap::ClampToEdge, BorderColor::Zero())
        .clamp(0, 1)
        .resample<false>(maskImage.descriptorWorld(), resultGrid);
  }
} // namespace

TEST(ExpressionMasks, TheClampedMaskIsZeroWhereTheNearestMaskVoxelIsZeroAndOneElsewhere)
{
  // Mask values 0, 1, 255, 7 along x; the result grid has the same placement and twice the resolution.
  double const values[] = {0.0, 1.0, 255.0, 7.0};
  auto const maskImage = makeShared<unsigned char>(4, 2, 1, 1, [&](int x, int, int, int) { return values[x]; });
  ImageDescriptor fine(PixelType::Float, 8, 4, 1, 3);
  // Eight voxels of 0.5 mm span the same 4 mm as the mask's four voxels, so every mask voxel
  // covers two fine voxels in x and in y.
  fine.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  auto const mask = clampedMaskOn(*maskImage, ImageDescriptorWorld{fine, Eigen::Matrix4d::Identity()}).toMask();
  std::shared_ptr<Mask> const asHostMask = mask;
  // Since the mask declares that it ignores the pixel value, the two very different values passed
  // below, 123 and -5, must give the same answer.
  EXPECT_FALSE(asHostMask->requiresPixelValue());
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 4; ++y)
    {
      // Fine voxel x lies at (x + 0.5) / 2 - 2 mm; coarse index (x + 0.5) / 2 - 0.5 rounds half away from zero.
      int const coarse = static_cast<int>(std::round((x + 0.5) / 2.0 - 0.5));
      // Fine voxels 0 and 1 fall on mask voxel 0, 2 and 3 on voxel 1, and so on up to 7, where
      // 3.25 rounds to 3. The expected row is therefore 0, 0, 1, 1, 1, 1, 1, 1. The minimum keeps
      // the index inside the four values.
      float const expected = values[std::min(coarse, 3)] == 0.0 ? 0.0f : 1.0f;
      EXPECT_EQ(asHostMask->maskValue(Eigen::Vector3i(x, y, 0), 123.0f), expected) << x << ", " << y;
      EXPECT_EQ(asHostMask->maskValue(Eigen::Vector3i(x, y, 0), -5.0f), expected);
    }
}

TEST(ExpressionMasks, ResultVoxelsBeyondTheMaskImageTakeItsNearestEdgeVoxel)
{
  // Only the last voxel is set, so a 1 in the result can come from no other voxel than the edge
  // nearest to the shifted grid.
  auto const maskImage = makeShared<unsigned char>(3, 1, 1, 1, [](int x, int, int, int) { return x == 2 ? 1.0 : 0.0; });
  // A result grid shifted 10 mm along +x: every result voxel lies beyond the mask's last voxel.
  Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
  shifted(0, 3) = -10.0; // world to image: x_image = x_world - 10
  auto const mask =
      clampedMaskOn(*maskImage, ImageDescriptorWorld{ImageDescriptor(PixelType::Float, 4, 1, 1, 3), shifted}).toMask();
  // Grids are centred on their origin, so the result voxels lie at 8.5 to 11.5 mm, while the mask
  // image ends at 1.5 mm.
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(mask->maskValue(Eigen::Vector3i(x, 0, 0), 0.0f), 1.0f);
  // Positions outside the result grid are outside the mask.
  EXPECT_EQ(mask->maskValue(Eigen::Vector3i(4, 0, 0), 0.0f), 0.0f);
  // Edge clamping applies to the mask image, not to the result grid. If index -1 were sampled like
  // the others, the edge voxel would give 1.
  EXPECT_EQ(mask->maskValue(Eigen::Vector3i(-1, 0, 0), 0.0f), 0.0f);
}

TEST(ExpressionMasks, KeepTheirImagesAliveAndSeeLaterChangesOfTheirPixels)
{
  // The mask is declared outside the block so that it outlives the local owner of the image. The
  // weak pointer watches the image without keeping it alive.
  std::shared_ptr<Mask> mask;
  std::weak_ptr<SharedImage> watched;
  {
    auto const maskImage = makeFilled<unsigned char>(2, 2, 2, 1, 0.0);
    watched = maskImage;
    // The list passed to toMask shares ownership of the image with the mask. The expression itself
    // is built from a plain reference.
    mask = clampedMaskOn(*maskImage, maskImage->descriptorWorld()).toMask({maskImage});
    EXPECT_EQ(mask->maskValue(Eigen::Vector3i(1, 1, 1), 0.0f), 0.0f);
    // The write comes after the mask was built and already read once, so the later check fails if
    // the mask had kept the earlier value. The stored 9 is clamped to 1.
    maskImage->mem()->setValueDouble(9.0, 1, 1, 1);
  }
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(mask->maskValue(Eigen::Vector3i(1, 1, 1), 0.0f), 1.0f);
  EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 1, 1), 0.0f), 0.0f);
  // The mask held the last reference, so releasing it must free the image.
  mask.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(ExpressionMasks, ValuesAreTruncatedTowardZeroAndNaNIsOutside)
{
  // There is no clamp in this expression, so mask values may leave the range 0 to 1: 2.9 becomes
  // 2, and -1.7 becomes -1, where rounding down would give -2. NaN has no integer value and is
  // expected to read as 0.
  double const values[] = {2.9, -1.7, 0.4, std::numeric_limits<double>::quiet_NaN()};
  auto const img = makeShared<double>(4, 1, 1, 1, [&](int x, int, int, int) { return values[x]; });
  auto const mask = Array<SharedImage>(*img).toMask();
  float const expected[] = {2.0f, -1.0f, 0.0f, 0.0f};
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(mask->maskValue(Eigen::Vector3i(x, 0, 0), 0.0f), expected[x]);
}

TEST(ExpressionMasks, FitImagesOfTheirGridAndRenderAsExplicitMasks)
{
  auto const maskImage =
      makeShared<unsigned char>(3, 2, 1, 1, [](int x, int y, int, int) { return x == y ? 5.0 : 0.0; });
  auto const mask = clampedMaskOn(*maskImage, maskImage->descriptorWorld()).toMask();
  EXPECT_FALSE(mask->isCompatible(nullptr));
  // Pixel type and channel count differ from the mask's, so only the grid can decide. The other
  // image has the same number of voxels, but as 2 x 3 instead of 3 x 2.
  auto const sameGrid = makeFilled<float>(3, 2, 1, 3, 0.0);
  auto const otherGrid = makeFilled<float>(2, 3, 1, 1, 0.0);
  EXPECT_TRUE(mask->isCompatible(sameGrid.get()));
  EXPECT_FALSE(mask->isCompatible(otherGrid.get()));
  EXPECT_EQ(mask->descriptor().pixelType, PixelType::UnsignedByte);

  auto const rendered = mask->createExplicitMask(*sameGrid);
  ASSERT_TRUE(rendered);
  // The stored value is 5 at (0, 0) and (1, 1), and the rendered mask must hold the clamped 1
  // there, not the 5.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(rendered->maskValue(Eigen::Vector3i(x, y, 0), 0.0f), x == y ? 1.0f : 0.0f);

  // A single value fits every image.
  auto const one = makeFilled<float>(1, 1, 1, 1, 1.0);
  EXPECT_TRUE(Array<SharedImage>(*one).toMask()->isCompatible(otherGrid.get()));
}

TEST(ExpressionMasks, TheGpuSideIsTheMaskRenderedOnceOverItsGrid)
{
  double const values[] = {0.0, 3.0, 0.0, 1.0, 0.0, 8.0};
  auto const maskImage =
      makeShared<unsigned char>(3, 2, 1, 1, [&](int x, int y, int, int) { return values[x + 3 * y]; });
  auto const mask = clampedMaskOn(*maskImage, maskImage->descriptorWorld()).toMask();
  // The first request goes through const access and the next through non-const access. Equal
  // pointers show that both share one rendered mask.
  GlMask const* const gpuSide = std::as_const(*mask).glMask();
  ASSERT_NE(gpuSide, nullptr);
  EXPECT_EQ(mask->glMask(), gpuSide);
  auto const* const rendered = dynamic_cast<ExplicitMask const*>(gpuSide);
  ASSERT_NE(rendered, nullptr);
  EXPECT_TRUE(rendered->isCompatible(maskImage.get()));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(rendered->maskValue(Eigen::Vector3i(x, y, 0), 0.0f), values[x + 3 * y] != 0.0 ? 1.0f : 0.0f);
}

TEST(ExpressionMasks, AnExpressionThatCannotBeReadOnTheCpuGivesAnEmptyMaskAndAWarning)
{
  // The capture has to exist before the mask is made, or a warning logged during toMask would be
  // missed.
  Log::ScopedCapture capture;
  auto const floats = makeFilled<float>(2, 2, 1, 1, 1.0);
  // The image stores floats but is read as unsigned char. The mismatch must lead to a mask of
  // zeros and a warning, not to reinterpreted bytes.
  auto const mask = makeArray<unsigned char>(*floats).toMask();
  EXPECT_EQ(mask->maskValue(Eigen::Vector3i(0, 0, 0), 0.0f), 0.0f);
  EXPECT_TRUE(capture.sink().containsText("The mask is empty: its expression cannot be read on the CPU"));
}

TEST(NewImagesForExpressions, HaveOneImageOfTheElementTypePerImageWithTheExpressionsShape)
{
  SharedImageSet set;
  // The widths 3, 4 and 5 tell the images apart, so a result that copied one shape for the whole
  // set would fail.
  for (int i = 0; i < 3; ++i)
    set.add(makeShared<float>(3 + i, 2, 1, 6, [i](int x, int, int, int c) { return x + c - i; }));
  for (int i = 0; i < 3; ++i)
    set.get(i)->mem()->setShiftAndScale(1.0, 2.0);
  Array<SharedImageSet, float> const leaf(set);
  auto const comparison = leaf <= Scalar<int>(2);
  // With reset the new images start at shift 0 and scale 1. Without it they take over the 1 and 2
  // set on the inputs.
  for (bool reset : {true, false})
  {
    auto const result = internal::emptyImage<SharedImageSet, unsigned char>(comparison, comparison, reset);
    ASSERT_EQ(result->size(), 3);
    for (int i = 0; i < 3; ++i)
    {
      ImageDescriptor const& d = result->get(i)->descriptor();
      EXPECT_EQ(d.pixelType, PixelType::UnsignedByte);
      EXPECT_EQ(d.width, 3 + i);
      EXPECT_EQ(d.channels, 6);
      EXPECT_EQ(d.shift, reset ? 0.0 : 1.0);
      EXPECT_EQ(d.scale, reset ? 1.0 : 2.0);
      // Six channels are beyond the GPU: the image is made in CPU memory.
      EXPECT_TRUE(result->get(i)->hasMem());
    }
  }
  SharedImageSet one;
  one.add(makeFilled<float>(2, 2, 1, 1, 0.0));
  Array<SharedImageSet, float> const single(one);
  EXPECT_EQ(
      (internal::emptyImage<SharedImageSet, unsigned char>(single <= Scalar<int>(0), single <= Scalar<int>(0), true)
           ->size()),
      1);
}

TEST(NewImagesForExpressions, EvaluateIntoImageHoldsTheComparisonAsLabels)
{
  // The second image runs backwards, 3, 2, 1, 0, so the labels must be 1, 1, 0, 0 for the first
  // and 0, 0, 1, 1 for the second. Evaluating the same image twice would show up.
  SharedImageSet set;
  set.add(makeShared<float>(4, 1, 1, 1, [](int x, int, int, int) { return x; }));
  set.add(makeShared<float>(4, 1, 1, 1, [](int x, int, int, int) { return 3 - x; }));
  auto const labels = (Array<SharedImageSet, float>(set) <= Scalar<int>(1)).evaluateIntoImage<unsigned char>(true);
  ASSERT_EQ(labels->size(), 2);
  for (int x = 0; x < 4; ++x)
  {
    // The labels may have been computed on the GPU, so they are brought into CPU memory before the
    // stored values are read.
    labels->get(0)->syncMem();
    labels->get(1)->syncMem();
    EXPECT_EQ(stored(*labels->get(0), x, 0), x <= 1 ? 1.0 : 0.0);
    EXPECT_EQ(stored(*labels->get(1), x, 0), 3 - x <= 1 ? 1.0 : 0.0);
  }
}

namespace
{
  using NewImagesOnTheGpu = GL::Testing::GLTest;
} // namespace

TEST_F(NewImagesOnTheGpu, ExistOnlyOnTheGpuWhenTheExpressionMayBeEvaluatedThere)
{
  SharedImageSet set;
  set.add(makeFilled<float>(3, 2, 1, 1, 0.0)); // one float channel: GPU-capable
  set.add(makeFilled<float>(3, 2, 1, 5, 0.0)); // five channels: CPU only
  Array<SharedImageSet, float> const leaf(set);
  auto const comparison = leaf <= Scalar<int>(2);
  // The place is chosen for each image on its own: within one result set, the first image lives on
  // the GPU alone and the second in CPU memory alone.
  auto const result = internal::emptyImage<SharedImageSet, unsigned char>(comparison, comparison, true);
  ASSERT_EQ(result->size(), 2);
  EXPECT_TRUE(result->get(0)->hasGl());
  EXPECT_FALSE(result->get(0)->hasMem());
  EXPECT_EQ(result->get(0)->descriptor().pixelType, PixelType::UnsignedByte);
  EXPECT_FALSE(result->get(1)->hasGl());
  EXPECT_TRUE(result->get(1)->hasMem());
}
