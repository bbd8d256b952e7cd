// SPDX-License-Identifier: Apache-2.0
// A NIfTI moving image whose header states no orientation (qform_code and sform_code 0) is placed by its voxel sizes
// alone, its first voxel at the world origin: far from a fixed image that states its place, the registration fails
// for want of overlap, and tarvonix says which input lacks an orientation and what to do.
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace UnorientedInputCommandTestFile
{
  namespace
  {
    constexpr int kSize = 16;
    constexpr double kSpacingMm = 2.0;

    /// A ball of radius 5 voxels in the middle of a 16³ grid of 2 mm, 0 outside it (so in every corner), stored
    /// with the world-to-image pose `pose`.
    void writeBall(std::filesystem::path const& file, Eigen::Matrix4d const& pose)
    {
      auto pixels = std::make_unique<TypedImage<float>>(kSize, kSize, kSize);
      pixels->setSpacing(Eigen::Vector3d::Constant(kSpacingMm), true);
      double const centre = (kSize - 1) / 2.0;
      for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x)
          {
            // Not symmetric, so that a registration has a pose to find.
            double const r2 = (Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(centre)).squaredNorm();
            double const value = r2 < 25.0 ? 25.0 - r2 + (x > centre ? 10.0 : 0.0) : 0.0;
            pixels->setValue(static_cast<float>(value), x, y, z);
          }
      auto image = std::make_shared<SharedImage>(std::move(pixels));
      image->setMatrix(pose);
      SharedImageSet set(image);
      ASSERT_EQ(ImageFiles::write(set, file), "");
    }

    /// Sets qform_code and sform_code (int16 at bytes 252 and 254 of a NIfTI-1 header) of `file` to 0.
    void removeOrientationCodes(std::filesystem::path const& file)
    {
      std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
      std::int32_t headerSize = 0;
      stream.read(reinterpret_cast<char*>(&headerSize), sizeof headerSize);
      ASSERT_EQ(headerSize, 348) << "a NIfTI-1 header";
      std::int16_t const codes[2] = {0, 0};
      stream.seekp(252);
      stream.write(reinterpret_cast<char const*>(codes), sizeof codes);
      ASSERT_TRUE(stream.good());
    }
  } // namespace

  TEST(UnorientedInputCommand, AFailureForWantOfOverlapNamesTheInputWithoutOrientationAndWhatToDo)
  {
    Filesystem::TemporaryDirectory const dir("tarvonix-unoriented-input");
    ASSERT_TRUE(dir.isValid());
    std::filesystem::path const folder(dir.directory().string());
    // The fixed image's centre at (12, 12, -12) mm: its corner meets the moving image's first voxel at the origin
    // in a block of about 2 x 2 x 2 voxels, where both images are 0.
    writeBall(folder / "fixed.nii", Pose::translation({-12.0, -12.0, 12.0}));
    writeBall(folder / "unoriented.nii", Eigen::Matrix4d::Identity());
    removeOrientationCodes(folder / "unoriented.nii");
    // The same place stated in the header: the reader's fallback, written back with its codes.
    ImageFiles::ReadResult read = ImageFiles::read(folder / "unoriented.nii");
    ASSERT_TRUE(read.data) << read.error;
    EXPECT_FALSE(read.orientationStated);
    ASSERT_EQ(ImageFiles::write(*read.data, folder / "stated.nii"), "");
    ASSERT_TRUE(ImageFiles::read(folder / "stated.nii").orientationStated);

    std::string const note = "has no orientation (its NIfTI qform_code and sform_code are 0), so it was placed by its "
                             "voxel sizes alone: its voxel axes along the world's right, front and up (RAS), its "
                             "first voxel at the world origin";
    std::string const advice = "Give the file an orientation (a qform or sform), e.g. copy into its header the "
                               "orientation of the fixed image's header";
    struct Case
    {
      char const* moving;
      bool noted; ///< whether the run's failure names the moving file as placed without orientation
    };
    for (Case const& c : {Case{"unoriented.nii", true}, Case{"stated.nii", false}})
    {
      SCOPED_TRACE(c.moving);
      std::filesystem::path const moving = folder / c.moving;
      CommandRun const run = tarvonix("run Reg.ImageRegistration " + quoted((folder / "fixed.nii").string()) + " " +
                                      quoted(moving.string()) + " --output " + quoted((folder / "out").string()));
      // Placed alike, both fail alike, for want of overlap.
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find("voxels where the images overlap"), std::string::npos) << run.output;
      EXPECT_FALSE(std::filesystem::exists(folder / "out")) << run.output;
      // The reader says so before the run; the failure names the file, the cause and the remedy.
      EXPECT_EQ(run.output.find(moving.string() + ": the file states no orientation (qform_code and sform_code are "
                                                  "0), so it is placed by its voxel sizes alone") != std::string::npos,
                c.noted)
          << run.output;
      std::size_t const said = run.output.find("tarvonix: " + moving.string() + " " + note);
      EXPECT_EQ(said != std::string::npos, c.noted) << run.output;
      EXPECT_EQ(run.output.find(advice) != std::string::npos, c.noted) << run.output;
      if (c.noted)
      {
        EXPECT_LT(said, run.output.find("Reg.ImageRegistration failed with status")) << "before the closing line";
      }
    }
  }
} // namespace UnorientedInputCommandTestFile
