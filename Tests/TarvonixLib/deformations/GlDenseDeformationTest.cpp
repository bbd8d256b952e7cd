// SPDX-License-Identifier: Apache-2.0
#include "../DeformationTestSupport.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// A 3 × 2 × 2 float field of spacing 2 whose value at voxel (x, y, z) is (x, 10y, 100z) plus `offset`.
  std::unique_ptr<GlDenseDeformation> rampField(Eigen::Matrix4d const& worldToField, double offset = 0.0)
  {
    // Three voxels of 2 mm by two by two make a 6 × 4 × 4 mm box. No component of the ramp is
    // constant, so a lookup that mixes up axes or channels gives a wrong number.
    ImageDescriptor d(PixelType::Float, 3, 2, 2, 3);
    d.setSpacing({2.0, 2.0, 2.0}, true);
    auto dense = std::make_unique<GlDenseDeformation>(d, worldToField);
    MemImage* field = dense->displacementField().mem();
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
          for (int c = 0; c < 3; ++c)
            field->setValueDouble(Eigen::Vector3d(x, 10.0 * y, 100.0 * z)[c] + offset, x, y, z, c);
    // The values went in through the memory image, so the shared image must be told that this copy
    // has changed.
    dense->displacementField().setDirtyMem();
    return dense;
  }
} // namespace

// Looks up world points through a translated field, then moves the field and looks again. The pose
// maps world to field, so a lookup adds the translation: world x = 8 becomes image x = −2, the
// centre of voxel 0.
TEST(GlDenseDeformation, DisplacementsAreInterpolatedBetweenVoxelCentresAndHeldBeyondTheBorder)
{
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(-10.0, 4.0, 0.0); // the field sits 10 mm along +x, 4 mm along -y
  std::unique_ptr<GlDenseDeformation> const dense = rampField(pose);
  // Voxel (x, y, z) has its centre at image coordinates (2x − 2, 2y − 1, 2z − 1), world = image − translation.
  auto const world = [](double x, double y, double z) { return Eigen::Vector3d(2 * x + 8, 2 * y - 5, 2 * z - 1); };
  struct Case
  {
    char const* what;
    Eigen::Vector3d world;
    Eigen::Vector3d expected;
  };
  // Since the ramp is linear, trilinear interpolation reproduces it: voxel position (0.5, 0.25,
  // 0.75) gives (0.5, 10 · 0.25, 100 · 0.75). Outside the grid each axis is clamped on its own, so
  // (−3, 5, 0.5) reads as (0, 1, 0.5), which is (0, 10, 50).
  Case const cases[] = {
      {"a voxel centre", world(2, 1, 0), {2, 10, 0}},
      {"between centres", world(0.5, 0.25, 0.75), {0.5, 2.5, 75}},
      {"beyond the border", world(-3, 5, 0.5), {0, 10, 50}},
  };
  for (Case const& c : cases)
    EXPECT_LT((dense->displacement(c.world) - c.expected).norm(), 1e-12) << c.what;
  EXPECT_EQ(dense->dimension(), 3);

  std::vector<int> types;
  // Connected only after the first lookups, so the list holds just what the pose change sends: one
  // event of type 0.
  dense->signalDeformationChanged.connect([&](DeformationEvent const& e) { types.push_back(e.type); });
  Eigen::Matrix4d moved = pose;
  // Adding 2 to a world-to-field translation moves the field 2 mm towards −x in the world. Voxel
  // (1, 1, 1) was at world x = 10 and is now found at x = 8, which is why the lookup below
  // subtracts 2.
  moved(0, 3) += 2.0;
  dense->setTransformation(moved);
  EXPECT_EQ(dense->transformation(), moved);
  EXPECT_LT((dense->displacement(world(1, 1, 1) - Eigen::Vector3d(2, 0, 0)) - Eigen::Vector3d(1, 10, 100)).norm(),
            1e-12);
  EXPECT_EQ(types, std::vector<int>{0});
}

// Displacements are kept as scaled integers here, so both lookup and reset have to convert between
// stored values and millimetres.
TEST(GlDenseDeformation, StoredValuesAreReadWithTheDescriptorsShiftAndScale)
{
  ImageDescriptor d(PixelType::Short, 2, 2, 1, 2);
  auto pixels = MemImage::create(d);
  pixels->setShiftAndScale(1.0, 100.0); // stored = (mm + 1) · 100
  // 250 reads back as 250 / 100 − 1 = 1.5 mm and 100 as 0 mm. The lookup below is made exactly at
  // the centre of voxel (1, 1), so the other voxels carry no weight in it.
  pixels->setValueDouble(250.0, 1, 1, 0, 0);
  pixels->setValueDouble(100.0, 1, 1, 0, 1);
  pixels->setValueDouble(100.0, 0, 0, 0, 0);
  // The pixels are moved into the deformation, so from here on they are reached through
  // displacementField().
  GlDenseDeformation dense(std::shared_ptr<Image>(std::move(pixels)));
  EXPECT_EQ(dense.dimension(), 2);
  Eigen::Vector3d const centre11 = dense.displacementField().pixelToWorld({1, 1, 0});
  EXPECT_LT((dense.displacement(centre11) - Eigen::Vector3d(1.5, 0.0, 0.0)).norm(), 1e-12);
  EXPECT_FALSE(dense.isIdentity());
  // The reset has to write the stored form of zero, (0 + 1) · 100 = 100. A raw 0 would read back
  // as −1 mm.
  dense.setIdentity();
  EXPECT_TRUE(dense.isIdentity());
  EXPECT_EQ(dense.displacementField().mem()->valueDouble(0, 0, 0, 1), 100.0) << "zero millimetres stored as 100";
  EXPECT_EQ(dense.displacement(centre11), Eigen::Vector3d::Zero());
}

// Bad input to a constructor is logged and leaves a usable identity deformation; bad input to
// setDisplacement() is logged, returns false and leaves the field alone.
TEST(GlDenseDeformation, FieldsOfTheWrongShapeAreReportedAndReplacedByAZeroField)
{
  // Must exist before the deformations are built, because the messages are logged during
  // construction.
  Log::ScopedCapture capture;
  GlDenseDeformation fourChannels(
      std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2, 2, 4))));
  EXPECT_TRUE(capture.sink().containsText("needs 2 or 3 channels, not 4"));
  GlDenseDeformation none(std::shared_ptr<SharedImage>{});
  EXPECT_TRUE(capture.sink().containsText("No displacement field given"));
  for (GlDenseDeformation const* d : {&fourChannels, &none})
  {
    EXPECT_EQ(d->displacementField().descriptor().size(), Eigen::Vector3i(1, 1, 1));
    EXPECT_TRUE(d->isIdentity());
  }

  std::unique_ptr<GlDenseDeformation> const dense = rampField(Eigen::Matrix4d::Identity());
  // Differs from the 3 × 2 × 2 field in its slice count alone.
  SharedImage other(ImageDescriptor(PixelType::Float, 3, 2, 1, 3));
  EXPECT_FALSE(dense->setDisplacement(other));
  EXPECT_TRUE(capture.sink().containsText("does not match the field's size and channels"));
  EXPECT_FALSE(dense->isIdentity()) << "unchanged";
}

// Values are taken over voxel by voxel: neither the pose of the source nor any resampling enters,
// although the two fields lie differently in the world.
TEST(GlDenseDeformation, SetDisplacementTakesTheValuesOfAnotherFieldOfTheSameShape)
{
  std::unique_ptr<GlDenseDeformation> const target = rampField(Eigen::Matrix4d::Identity());
  std::unique_ptr<GlDenseDeformation> const source = rampField(Pose::eulerToMat({1, 2, 3}, {0, 0, 40}), 0.5);
  int events = 0;
  // Sums the event types rather than counting events, so the expected 1 stands for the type sent
  // when values change; a type 0 event would add nothing.
  target->signalDeformationChanged.connect([&](DeformationEvent const& e) { events += e.type; });
  ASSERT_TRUE(target->setDisplacement(source->displacementField()));
  EXPECT_EQ(events, 1);
  EXPECT_EQ(target->transformation(), Eigen::Matrix4d::Identity()) << "the pose stays";
  // Voxel (2, 1, 1) of the source holds (2, 10, 100) plus the offset 0.5.
  Eigen::Vector3d const at = target->displacementField().pixelToWorld({2, 1, 1});
  EXPECT_LT((target->displacement(at) - Eigen::Vector3d(2.5, 10.5, 100.5)).norm(), 1e-12);
}

TEST(GlDenseDeformation, CopyFromSamplesAnotherDeformationAtTheVoxelCentres)
{
  std::shared_ptr<SharedImage> const image = deformedImage(4);
  std::unique_ptr<FreeFormDeformation> const ffd = sampleFreeForm(*image);
  // Size and pose come from the image, the values from the free-form deformation.
  std::unique_ptr<GlDenseDeformation> const dense = GlDenseDeformation::createFrom(*ffd, *image);
  SharedImage const& field = dense->displacementField();
  EXPECT_EQ(field.descriptor().size(), image->descriptor().size());
  EXPECT_EQ(field.descriptor().channels, 3);
  EXPECT_EQ(dense->transformation(), image->matrix());
  for (Eigen::Vector3d const& voxel : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(5, 7, 2), Eigen::Vector3d(11, 9, 3)})
  {
    // The two deformations are compared at voxel centres, where the dense field returns a stored
    // sample; between centres it would add interpolation error.
    Eigen::Vector3d const world = image->pixelToWorld(voxel);
    EXPECT_LT((dense->displacement(world) - ffd->displacement(world)).norm(), 1e-5) << "float storage";
  }

  std::unique_ptr<GlDenseDeformation> const empty = GlDenseDeformation::onGridOf(*image);
  EXPECT_TRUE(empty->isIdentity());
  // Both grids coincide, so each sample falls on a voxel centre of the source and the copy is
  // tighter than the one above.
  empty->copyFrom(*dense);
  EXPECT_LT((empty->displacement(image->pixelToWorld({5, 7, 2})) - dense->displacement(image->pixelToWorld({5, 7, 2})))
                .norm(),
            1e-6);
}

TEST(GlDenseDeformation, TheSupportingImagesShareTheField)
{
  std::unique_ptr<GlDenseDeformation> const dense = rampField(Eigen::Matrix4d::Identity());
  std::shared_ptr<SharedImageSet> const images = dense->supportingImages();
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 1);
  // Compares addresses: the set refers to the field itself, so later changes to it show up there
  // without a copy.
  EXPECT_EQ(images->get(0), &dense->displacementField());
}
