// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  // Checks the arithmetic that places voxels in space and values in memory: pixel, texture, image
  // and world coordinates, intensity scaling, Euler and affine poses, and the channel-interleaved
  // pixel layout. Most tests apply a conversion and its inverse and compare with the start, backed
  // by a few values worked out by hand that fix the conventions. This grid serves the coordinate
  // round trip: its sizes, spacings and angles all differ between the axes, so a swapped axis or a
  // transposed rotation cannot cancel out.
  ImageDescriptorWorld rotatedAnisotropicGrid()
  {
    ImageDescriptorWorld g;
    g.descriptor = ImageDescriptor(PixelType::Short, 64, 48, 17);
    g.descriptor.setSpacing({0.7, 1.3, 2.5}, true);
    g.matrix = Pose::eulerToMat({12.0, -40.5, 3.25}, {10.0, -25.0, 70.0});
    return g;
  }
} // namespace

TEST(ImageCoordinates, VoxelCentresSitSymmetricallyAboutTheImageCentre)
{
  ImageDescriptor d(PixelType::Float, 4, 3, 1);
  d.setSpacing({2.0, 1.0, 5.0}, true);
  Eigen::Matrix4d const p2i = d.pixelToImageMatrix();
  // Voxel i of n lies at (i - (n - 1) / 2) * spacing: in x (0 - 1.5) * 2 = -3, in y (0 - 1) * 1 =
  // -1, and a single slice lies at z = 0.
  EXPECT_TRUE((p2i * Eigen::Vector4d(0, 0, 0, 1)).isApprox(Eigen::Vector4d(-3.0, -1.0, 0.0, 1)));
  EXPECT_TRUE((p2i * Eigen::Vector4d(3, 2, 0, 1)).isApprox(Eigen::Vector4d(3.0, 1.0, 0.0, 1)));
  // Texture coordinate (i + 0.5) / n is the centre of voxel i.
  Eigen::Vector4d const t = d.textureToImageMatrix() * Eigen::Vector4d(0.5 / 4, 2.5 / 3, 0.5, 1);
  // Column 0, row 2 and slice 0 are reached from both sides: texture y = 2.5 / 3 is the centre of
  // row 2, at image y = 1.
  EXPECT_TRUE(t.isApprox(p2i * Eigen::Vector4d(0, 2, 0, 1)));
}

TEST(ImageCoordinates, PixelToWorldThenWorldToPixelIsTheIdentity)
{
  ImageDescriptorWorld const g = rotatedAnisotropicGrid();
  // The first voxel, the last one, and a fractional position left of the grid: the conversions
  // must not round or clamp.
  for (Eigen::Vector3d const& pixel :
       {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(63, 47, 16), Eigen::Vector3d(-3.5, 10.25, 8)})
    EXPECT_LT((g.worldToPixel(g.pixelToWorld(pixel)) - pixel).norm(), 1e-12);
  EXPECT_LT((g.worldToTextureMatrix() * g.textureToWorldMatrix() - Eigen::Matrix4d::Identity()).norm(), 1e-12);
  // The world matrix maps world to image coordinates: the image centre is where the inverse pose puts the origin.
  Eigen::Vector3d const centreWorld = g.matrixToWorld().block<3, 1>(0, 3);
  // The centre of the grid in pixels is (n - 1) / 2 for each axis: 63 / 2 = 31.5, 47 / 2 = 23.5
  // and 16 / 2 = 8.
  EXPECT_LT((g.worldToPixel(centreWorld) - Eigen::Vector3d(31.5, 23.5, 8.0)).norm(), 1e-9);
}

TEST(ImageDescriptor, DimensionAndCompareFlags)
{
  // The constructor takes columns, rows, slices and optionally channels; the dimension drops as
  // trailing sizes become 1.
  EXPECT_EQ(ImageDescriptor(PixelType::Float, 5, 1, 1).dimension(), 1);
  EXPECT_EQ(ImageDescriptor(PixelType::Float, 5, 4, 1).dimension(), 2);
  EXPECT_EQ(ImageDescriptor(PixelType::Float, 5, 4, 2).dimension(), 3);

  ImageDescriptor a(PixelType::Float, 5, 4, 3, 2);
  ImageDescriptor b = a;
  b.setSpacing({2, 2, 2}, true);
  b.shift = 1.0;
  // The two masks differ only in bit 0x40, so that bit alone turns the match into a mismatch. The
  // differing spacing goes unnoticed under 0x31.
  EXPECT_TRUE(a.isApprox(b, 0x31));
  EXPECT_FALSE(a.isApprox(b, 0x71)) << "shift and scale differ";
  EXPECT_FALSE(a.isApprox(b, ImageDescriptor::CompareSpacing));
  // 5 * 4 * 3 voxels with 2 channels are 120 values, at 4 bytes for a float 480 bytes.
  EXPECT_EQ(a.byteSize(), 5u * 4 * 3 * 2 * 4);
  EXPECT_TRUE(a.extent().isApprox(Eigen::Vector3d(5, 4, 3)));
}

TEST(ImageDescriptor, IntensityShiftAndScaleRoundTrip)
{
  ImageDescriptor d(PixelType::UnsignedShort, 1, 1, 1);
  d.shift = 1024.0;
  d.scale = 0.5;
  // Stored = (original + shift) * scale, here (-24 + 1024) * 0.5 = 500; the way back is 500 / 0.5
  // - 1024 = -24.
  EXPECT_DOUBLE_EQ(d.originalToStored(-24.0), 500.0);
  EXPECT_DOUBLE_EQ(d.storedToOriginal(500.0), -24.0);
}

TEST(Pose, EulerRoundTripOverATableOfAngles)
{
  Eigen::Vector3d const angles[] = {{0, 0, 0},     {30, 0, 0},     {0, 45, 0},  {0, 0, -120}, {10, 20, 30},
                                    {-170, 80, 5}, {179, -89, 91}, {45, 90, 0}, {0, -90, 33}};
  for (Eigen::Vector3d const& r : angles)
  {
    Eigen::Matrix4d const m = Pose::eulerToMat({1.5, -2, 7}, r);
    Eigen::Vector3d t, back;
    Pose::matToEuler(m, t, back);
    // The matrices are compared first because different angle triples can describe the same
    // rotation.
    EXPECT_LT((Pose::eulerToMat(t, back) - m).norm(), 1e-9) << r.transpose();
    // At y = ±90 degrees the x and z rotations turn about the same axis and only their combination
    // is determined, so the individual angles need not come back.
    if (std::abs(std::abs(r.y()) - 90.0) > 1e-6)
    {
      EXPECT_LT((back - r).norm(), 1e-9) << r.transpose();
    }
  }
}

TEST(Pose, RotationAboutXIsAppliedFirst)
{
  // The order shows in the result: were Rz(90) applied first, y would go to -x, which Rx(90)
  // leaves alone, giving (-1, 0, 0) instead of z. The fourth component 0 marks a direction,
  // untouched by translation.
  Eigen::Matrix4d const m = Pose::eulerToMat({0, 0, 0}, {90, 0, 90});
  // Rx(90) takes y to z; Rz(90) leaves z alone.
  EXPECT_TRUE((m * Eigen::Vector4d(0, 1, 0, 0)).isApprox(Eigen::Vector4d(0, 0, 1, 0)));
}

TEST(Pose, AffineRoundTripAndIdentityAtZero)
{
  // Twelve zeros mean no change at all, so the scaling parameters too are offsets from the
  // identity and not factors.
  EXPECT_TRUE(Pose::affineToMat(std::vector<double>(12, 0.0)).isApprox(Eigen::Matrix4d::Identity()));
  std::vector<double> const params = {3, -4, 5, 10, -20, 30, 5, -10, 20, 3, -2, 7};
  std::vector<double> const back = Pose::matToAffine(Pose::affineToMat(params));
  ASSERT_EQ(back.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_NEAR(back[i], params[i], 1e-9) << i;
}

TEST(TypedImage, InterleavedLayoutMinMaxAndInterpolation)
{
  TypedImage<float> img(3, 2, 2, 2);
  img.setValue(7.0f, 2, 1, 1, 1);
  // Channels vary fastest, then x, y and z. For voxel (2, 1, 1), channel 1, the index is ((1 * 2 +
  // 1) * 3 + 2) * 2 + 1 = 23, the last of the 24 values.
  EXPECT_EQ(img.pointer()[((1 * 2 + 1) * 3 + 2) * 2 + 1], 7.0f);
  img.setValue(-1.0f, 0, 0, 0, 0);
  EXPECT_EQ(img.minMax(), std::make_pair(-1.0, 7.0));
  // The 7 sits in channel 1, so channel 0 alone peaks at the 0 of its untouched voxels.
  EXPECT_EQ(img.minMax(0), std::make_pair(-1.0, 0.0));

  TypedImage<unsigned char> ramp(2, 1, 1);
  ramp.setValue(10, 0, 0);
  ramp.setValue(20, 1, 0);
  // A quarter of the way from voxel 0 to voxel 1: 0.75 * 10 + 0.25 * 20 = 12.5. The fraction
  // survives although the pixels are bytes.
  EXPECT_DOUBLE_EQ(ramp.interpolatedValue({0.25, 0, 0}), 12.5);
  EXPECT_DOUBLE_EQ(ramp.interpolatedValue({-4, 0, 0}), 10.0) << "clamped to the border voxel";
  EXPECT_DOUBLE_EQ(ramp.interpolatedValue({9, 0, 0}), 20.0);
}

TEST(MemImage, CreatesEveryPixelTypeAndRejectsEmptyDescriptors)
{
  for (PixelType type : kAllPixelTypes)
  {
    auto img = MemImage::create(ImageDescriptor(type, 2, 2, 2, 3));
    ASSERT_TRUE(img) << pixelTypeName(type);
    EXPECT_EQ(img->type(), type);
    // A newly created image reads as zero, even in its last voxel and channel.
    EXPECT_EQ(img->valueDouble(1, 1, 1, 2), 0.0);
    img->setValueDouble(3.0, 1, 0, 1, 2);
    // The value 3 is exact in each of the pixel types, so one comparison without tolerance serves
    // them all.
    EXPECT_EQ(img->clone()->valueDouble(1, 0, 1, 2), 3.0);
  }
  // A size of zero along one axis is enough to get a null image back.
  EXPECT_FALSE(MemImage::create(ImageDescriptor(PixelType::Float, 0, 2, 2)));
}
