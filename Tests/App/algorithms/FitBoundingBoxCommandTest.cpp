// SPDX-License-Identifier: Apache-2.0
// Fits a box to an image from the command line: `tarvonix run Reg.FitBoundingBox IMAGE --output DIR`.
#include "Support/CuboidPhantom.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

TEST(FitBoundingBoxCommand, TurnedCuboidGetsItsAxesAndSidesAndTheBoxVolumeIsWritten)
{
  Filesystem::TemporaryDirectory const folder("tarvonix-fit-box");
  ASSERT_TRUE(folder.isValid());
  std::string const dir = folder.directory().string();
  Testing::CuboidPhantom const cuboid; // 10 × 20 × 30 mm, turned by (0°, 10°, 25°)
  SharedImageSet const input(std::shared_ptr<SharedImage>(cuboid.image(96, 0.5)));
  ASSERT_EQ(ImageFiles::write(input, dir + "/cuboid.nii.gz"), "");

  CommandRun const run = tarvonix("run Reg.FitBoundingBox " + quoted(dir + "/cuboid.nii.gz") +
                                  " --set resampleSpacing=1 --output " + quoted(dir + "/out"));
  ASSERT_EQ(run.exitCode, 0) << run.output;

  // The moved input: its image-to-world map is the box frame, whose axes are the cuboid's.
  ImageFiles::ReadResult const moved = ImageFiles::read(dir + "/out/cuboid.nii.gz");
  ASSERT_TRUE(moved.data) << moved.error << run.output;
  Eigen::Matrix4d const boxFromImage = moved.data->matrix().inverse();
  Eigen::Vector3d angles, sides;
  cuboid.matchAxes(boxFromImage.topLeftCorner<3, 3>(), angles, sides);
  EXPECT_LT(angles.maxCoeff(), 1.0) << boxFromImage;

  // The box volume at 1 mm spans the sides to within one voxel.
  ImageFiles::ReadResult const box = ImageFiles::read(dir + "/out/output0.tvf");
  ASSERT_TRUE(box.data) << box.error << run.output;
  Eigen::Vector3d const size = box.data->get()->descriptor().size().cast<double>();
  EXPECT_LE((size - sides).cwiseAbs().maxCoeff(), 1.0) << size.transpose() << " for " << sides.transpose();
  EXPECT_EQ(box.data->get()->descriptor().spacing, Eigen::Vector3d::Ones());
}
