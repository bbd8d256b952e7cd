// SPDX-License-Identifier: Apache-2.0
#include "../GlTestSupport.h"
#include "../ProcessingTestSupport.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/processing/ImagePyramid.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <set>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  using ImagePyramidTest = LibGLTest;

  // Turns by 0.5 radians about an oblique axis and then shifts, so no image axis is parallel to a
  // world axis, and code that ignores the pose gives visibly wrong positions.
  Eigen::Matrix4d rotatedPose()
  {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(4, -7, 12);
    return m;
  }

  /// An image of `channels` channels whose value at a voxel is f(world position of its centre, channel).
  template <typename F>
  std::shared_ptr<SharedImage> imageOfFunction(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing,
                                               int channels, Eigen::Matrix4d const& pose, F f)
  {
    ImageDescriptor d(PixelType::Float, size.x(), size.y(), size.z(), channels);
    d.setSpacing(spacing, true);
    auto image = std::make_shared<SharedImage>(d);
    // Must come before the loop, because pixelToWorld uses the pose to find the position handed to
    // f.
    image->setMatrix(pose);
    MemImage& mem = *image->mem();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          for (int c = 0; c < channels; ++c)
            mem.setValueDouble(f(image->pixelToWorld(Eigen::Vector3d(x, y, z)), c), x, y, z, c);
    // The loop wrote straight to the copy in main memory, so the image has to be told that this
    // copy has changed.
    image->setDirtyMem();
    return image;
  }
} // namespace

TEST(ImagePyramidSizes, HalveEachAxisDownToTheMinimumSize)
{
  struct Case
  {
    Eigen::Vector3i size;
    // Counts the full-size level too: asking for 2 gives the original and one coarser size, and
    // asking for 0 gives an empty list.
    int asked;
    std::vector<Eigen::Vector3i> expected;
  };
  using V = Eigen::Vector3i;
  // Halving rounds up, as in 17 to 9 and 9 to 5. An axis that is already short, such as 7, keeps
  // its size while a longer one goes on shrinking. The list ends once the longest axis is below
  // 16, so 15 x 3 x 1 has one level however many are asked for.
  std::vector<Case> const cases = {
      {V(8, 8, 8), 5, {V(8, 8, 8)}},
      {V(15, 3, 1), 5, {V(15, 3, 1)}},
      {V(16, 16, 1), 5, {V(16, 16, 1), V(8, 8, 1)}},
      {V(17, 9, 4), 5, {V(17, 9, 4), V(9, 5, 4)}},
      {V(64, 64, 64), 9, {V(64, 64, 64), V(32, 32, 32), V(16, 16, 16), V(8, 8, 8)}},
      {V(64, 64, 64), 2, {V(64, 64, 64), V(32, 32, 32)}},
      {V(128, 40, 7), 9, {V(128, 40, 7), V(64, 20, 7), V(32, 10, 7), V(16, 5, 7), V(8, 5, 7)}},
      {V(64, 64, 64), 0, {}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.size.transpose() << ", " << c.asked << " levels");
    std::vector<Eigen::Vector3i> const sizes = ImagePyramid::levelSizes(c.size, c.asked);
    ASSERT_EQ(sizes.size(), c.expected.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(sizes[i], c.expected[i]) << "level " << i;
  }
}

TEST_F(ImagePyramidTest, EveryLevelCoversTheSameWorldBoxWithThePoseTypeChannelsAndModalityOfTheImage)
{
  for (int const channels : {1, 2, 3, 4, 6})
  {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    auto image = imageOfFunction(Eigen::Vector3i(40, 17, 9), Eigen::Vector3d(1.5, 2.0, 3.0), channels, rotatedPose(),
                                 [](Eigen::Vector3d const&, int c) { return c; });
    image->setModality(Data::CT);
    // With the last argument true, level 0 is the given image itself and not a copy.
    ImagePyramid pyramid(image, false, false, true);
    // Six levels are asked for, but the third is 10 x 5 x 5, too small to be halved again.
    ASSERT_EQ(pyramid.createLevels(6), 3);
    ASSERT_EQ(pyramid.numberOfLevels(), 3);
    EXPECT_EQ(pyramid.level(0), image.get());
    EXPECT_EQ(pyramid.level(3), nullptr);
    std::vector<Eigen::Vector3i> const expected = {{40, 17, 9}, {20, 9, 5}, {10, 5, 5}};
    for (int k = 0; k < 3; ++k)
    {
      SharedImage const& level = *pyramid.level(k);
      ImageDescriptor const& d = level.descriptor();
      EXPECT_EQ(d.size(), expected[static_cast<std::size_t>(k)]) << k;
      // The spacing follows from the fixed extent and is not simply doubled. Along y, 17 voxels of
      // 2 mm make 34 mm, so the 9 voxels of level 1 are 34 / 9 = 3.78 mm long.
      EXPECT_TRUE(d.extent().isApprox(image->descriptor().extent(), 1e-12)) << k;
      EXPECT_TRUE(level.matrix().isApprox(image->matrix(), 1e-15)) << k;
      EXPECT_EQ(d.channels, channels);
      EXPECT_EQ(d.pixelType, PixelType::Float);
      EXPECT_EQ(level.modality(), Data::CT);
      // The corners of the box are the same world points.
      Eigen::Vector3d const corner = level.pixelToWorld(Eigen::Vector3d::Constant(-0.5));
      // Whole-number coordinates are voxel centres, so -0.5 is the outer corner of the first
      // voxel. The centres themselves move from level to level as the voxels grow.
      EXPECT_TRUE(corner.isApprox(image->pixelToWorld(Eigen::Vector3d::Constant(-0.5)), 1e-9)) << k;
    }
  }
}

TEST_F(ImagePyramidTest, CoarseLevelsSampleTheFinerOnesAtTheirVoxelCentres)
{
  // A linear function is reproduced exactly by linear sampling, also on odd sizes; 6 channels take the CPU path.
  auto const linear = [](Eigen::Vector3d const& w, int c) { return 0.5 * w.x() - 0.25 * w.y() + 2.0 * w.z() + 10 * c; };
  for (int const channels : {2, 6})
  {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    auto image =
        imageOfFunction(Eigen::Vector3i(33, 20, 17), Eigen::Vector3d(1.0, 1.5, 2.0), channels, rotatedPose(), linear);
    ImagePyramid pyramid(image, false, false, false);
    ASSERT_EQ(pyramid.createLevels(3), 3);
    // With the last argument false the pyramid has a level 0 of its own, so work on the levels
    // leaves the given image alone.
    EXPECT_NE(pyramid.level(0), image.get());
    for (int k = 0; k < 3; ++k)
    {
      SharedImage& level = *pyramid.level(k);
      EXPECT_TRUE(level.matrix().isApprox(image->matrix(), 1e-15));
      MemImage const& mem = *level.mem();
      ImageDescriptor const& d = mem.descriptor();
      ASSERT_EQ(d.channels, channels);
      // A voxel is compared with the function at its own world position, so a sampling grid
      // shifted by a fraction of a voxel would show. Coarse centres lie between finer centres even
      // next to the border, so the values there are exact as well.
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            for (int c = 0; c < channels; ++c)
              ASSERT_NEAR(mem.valueDouble(x, y, z, c), linear(level.pixelToWorld(Eigen::Vector3d(x, y, z)), c), 2e-4)
                  << "level " << k << " at " << x << " " << y << " " << z;
    }
  }
}

TEST_F(ImagePyramidTest, PropagatingAConstantFieldUpKeepsItsMillimetres)
{
  // The three channels are a vector in millimetres. A value of 1.5 must stay 1.5 on a level with
  // larger voxels; a field measured in voxels would have to be rescaled.
  Eigen::Vector3d const field(1.5, -2.0, 0.25);
  for (bool const is3D : {false, true})
  {
    SCOPED_TRACE(is3D ? "3-D" : "2-D");
    // Both sizes give three levels, as 40 x 32 shrinks to 20 x 16 and 10 x 8; in 2-D the single
    // slice stays.
    auto image = imageOfFunction(Eigen::Vector3i(40, 32, is3D ? 20 : 1), Eigen::Vector3d(2, 2, 2), 3, rotatedPose(),
                                 [&](Eigen::Vector3d const&, int c) { return field[c]; });
    ImagePyramid pyramid(image, false, false, true);
    ASSERT_EQ(pyramid.createLevels(4), 3);
    for (int k = 0; k < 3; ++k)
    {
      std::vector<double> const values = valuesOf(*pyramid.level(k)->mem());
      // Channels are interleaved, so i % 3 is the channel of element i.
      for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_FLOAT_EQ(values[i], field[static_cast<int>(i % 3)]) << "level " << k << ", element " << i;
    }

    // Write another constant on the coarsest level and carry it up to the image itself.
    Eigen::Vector3d const coarse(-3.0, 0.5, 7.0);
    // Only the coarsest level gets the new vector. The finer ones still hold the old field, so the
    // image can only receive the new one by way of level 1.
    SharedImage& top = *pyramid.level(2);
    MemImage& mem = *top.mem();
    ImageDescriptor const& td = mem.descriptor();
    for (int z = 0; z < td.slices; ++z)
      for (int y = 0; y < td.height; ++y)
        for (int x = 0; x < td.width; ++x)
          for (int c = 0; c < 3; ++c)
            mem.setValueDouble(coarse[c], x, y, z, c);
    top.setDirtyMem();
    // propagateUp(k) writes level k - 1 from level k, so the coarsest level has to go first. In
    // the reverse order the image would receive the old values of level 1. Level 0 is the image
    // itself here, which is why the result is read from it.
    ASSERT_TRUE(pyramid.propagateUp(2));
    ASSERT_TRUE(pyramid.propagateUp(1));
    std::vector<double> const values = valuesOf(*image->mem());
    for (std::size_t i = 0; i < values.size(); ++i)
      ASSERT_FLOAT_EQ(values[i], coarse[static_cast<int>(i % 3)]) << i;
    // Level 0 has no finer level to write to, and level 3 does not exist.
    EXPECT_FALSE(pyramid.propagateUp(0));
    EXPECT_FALSE(pyramid.propagateUp(3));
  }
}

TEST_F(ImagePyramidTest, MaskedModeAveragesInsideTheMaskAndCutsPropagationsAtIt)
{
  for (int const channels : {1, 5})
  {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    // Inside (x < 16) the image is 5, outside 100; the mask covers the left half.
    auto image =
        imageOfFunction(Eigen::Vector3i(32, 16, 1), Eigen::Vector3d(1, 1, 1), channels, Eigen::Matrix4d::Identity(),
                        [](Eigen::Vector3d const& w, int) { return w.x() < 0.0 ? 5.0 : 100.0; });
    // The identity pose puts the world origin in the middle of the image: voxel 15 has its centre
    // at x = -0.5 and voxel 16 at 0.5. The mask border and the step from 5 to 100 therefore fall
    // in the same place.
    auto maskPixels = std::make_unique<TypedImage<unsigned char>>(32, 16, 1, 1);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x)
        maskPixels->setValue(x < 16 ? 1 : 0, x, y);
    image->setMask(std::make_shared<ExplicitMask>(std::move(maskPixels)));

    ImagePyramid pyramid(image, false, false, true);
    // Set before createLevels, since it changes how the coarse values are computed.
    pyramid.setMasked(true);
    EXPECT_TRUE(pyramid.isMasked());
    ASSERT_EQ(pyramid.createLevels(2), 2);
    // Coarse voxel 7 covers fine voxels 14 and 15, inside the mask, and gets 5. Voxel 8 covers 16
    // and 17, outside it, and gets 0 instead of their 100.
    MemImage const& coarse = *pyramid.level(1)->mem();
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x)
        for (int c = 0; c < channels; ++c)
          ASSERT_DOUBLE_EQ(coarse.valueDouble(x, y, 0, c), x < 8 ? 5.0 : 0.0) << x << " " << y;

    // Inside, only coarse voxels inside the mask contribute, so the border keeps the inside value.
    ASSERT_TRUE(pyramid.propagateUp(1));
    // Fine voxel 15 lies at 7.25 on the coarse grid, between 5 and 0. Plain linear sampling would
    // give 0.75 * 5 = 3.75; leaving out the masked voxel keeps 5. Outside the mask the old 100 is
    // overwritten by 0.
    MemImage const& fine = *image->mem();
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x)
        for (int c = 0; c < channels; ++c)
          ASSERT_DOUBLE_EQ(fine.valueDouble(x, y, 0, c), x < 16 ? 5.0 : 0.0) << x;
  }
}

TEST_F(ImagePyramidTest, NearestModeKeepsLabelsAndSmoothingKeepsConstantsOnGpuAndCpu)
{
  auto labels = std::make_shared<SharedImage>(imageOf(PixelType::UnsignedByte, {33, 17, 1}, {}));
  MemImage& mem = *labels->mem();
  // Both labels occur close together throughout the image, so averaging would soon produce values
  // between them, such as (200 + 3) / 2 = 101.5.
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x)
      mem.setValueDouble((x * 7 + y * 3) % 4 == 0 ? 200 : 3, x, y, 0);
  labels->setDirtyMem();
  ImagePyramid nearest(labels, false, true, false);
  ASSERT_EQ(nearest.createLevels(3), 3);
  // Checked two levels down, so both reductions must have picked existing labels.
  for (double const v : valuesOf(*nearest.level(2)->mem()))
    ASSERT_TRUE(v == 200 || v == 3) << v;

  auto constant = imageOfFunction(Eigen::Vector3i(20, 18, 16), Eigen::Vector3d(1, 1, 1), 2, Eigen::Matrix4d::Identity(),
                                  [](Eigen::Vector3d const&, int c) { return 4.0 - c; });
  // The first argument turns smoothing on. A constant survives it only if the filter weights add
  // up to 1, also at the borders where part of the filter falls outside the image.
  ImagePyramid smooth(constant, true, false, true);
  ASSERT_EQ(smooth.createLevels(2), 2);
  std::vector<double> const values = valuesOf(*smooth.level(1)->mem());
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_NEAR(values[i], 4.0 - static_cast<double>(i % 2), 1e-5) << i;
}

TEST_F(ImagePyramidTest, MakesNoLevelsOfImagesItCannotHold)
{
  // A missing image is no error for the constructor; it shows only in the count of 0 levels.
  EXPECT_EQ(ImagePyramid(nullptr, false, false, true).createLevels(3), 0);
  auto one = std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 16, 16, 1, 1));
  ImagePyramid pyramid(one, false, false, true);
  // With no levels asked for, even level 0 is null, although the image exists and would otherwise
  // be used directly.
  EXPECT_EQ(pyramid.createLevels(0), 0);
  EXPECT_EQ(pyramid.level(0), nullptr);
}
