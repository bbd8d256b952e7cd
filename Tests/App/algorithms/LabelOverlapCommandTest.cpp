// SPDX-License-Identifier: Apache-2.0
// Measures the overlap of two label-map files through Reg.LabelOverlap, as a user runs it.
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../GlCommandTest.h"
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <regex>

using namespace Tarvonix;
using Testing::quoted;
using Testing::tarvonix;

namespace LabelOverlapCommandTestFile
{
  namespace
  {
    constexpr int kSize = 40;
    constexpr double kRadius = 10.0;

    /// A uint8 ball of radius 10 mm on a 40³ grid of 1 mm voxels, centred at `centre` in image coordinates.
    std::unique_ptr<SharedImageSet> ball(Eigen::Vector3d const& centre)
    {
      std::shared_ptr<MemImage> image =
          MemImage::create(ImageDescriptor(PixelType::UnsignedByte, kSize, kSize, kSize, 1));
      for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x)
          {
            Eigen::Vector3d const p = Eigen::Vector3d(x, y, z).array() + 0.5 - kSize / 2.0;
            image->setValueDouble((p - centre).norm() <= kRadius ? 1.0 : 0.0, x, y, z);
          }
      return std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(image)));
    }

    /// Dice of two balls on the same grid, from their voxels.
    double voxelDice(SharedImageSet const& a, SharedImageSet const& b)
    {
      double countA = 0, countB = 0, both = 0;
      for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x)
          {
            bool const inA = a.mem()->valueDouble(x, y, z) != 0.0;
            bool const inB = b.mem()->valueDouble(x, y, z) != 0.0;
            countA += inA;
            countB += inB;
            both += inA && inB;
          }
      return 2.0 * both / (countA + countB);
    }

    /// The Dice percentage of the long form the command prints, or NaN.
    double printedDicePercent(std::string const& output)
    {
      std::smatch match;
      static std::regex const pattern(R"(Dice similarity coefficient \(DSC\) = ([0-9.eE+-]+) %)");
      return std::regex_search(output, match, pattern) ? std::stod(match[1]) : std::nan("");
    }

    class LabelOverlapCommand : public Testing::GlCommandTest<>
    {
    protected:
      LabelOverlapCommand()
        : GlCommandTest("tarvonix-label-overlap")
      {
      }
    };
  } // namespace

  TEST_F(LabelOverlapCommand, PrintsTheDiceOfTheVoxelCountWithoutVerbose)
  {
    auto const map1 = ball({-2.0, 0.0, 0.0});
    auto const map2 = ball({2.0, 0.0, 0.0});
    ASSERT_EQ(ImageFiles::write(*map1, path("map1.nii.gz")), "");
    ASSERT_EQ(ImageFiles::write(*map2, path("map2.nii.gz")), "");

    Testing::CommandRun const run = tarvonix("run Reg.LabelOverlap " + quoted(path("map1.nii.gz")) + " " +
                                             quoted(path("map2.nii.gz")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    double const printed = printedDicePercent(run.output);
    double const counted = 100.0 * voxelDice(*map1, *map2);
    // The long form prints six significant digits.
    EXPECT_NEAR(printed, counted, 1e-4 * counted) << run.output;
    // Two balls of radius r whose centres are d apart share π (4r + d) (2r − d)² / 12.
    double const r = kRadius, d = 4.0;
    double const analytic =
        100.0 * (M_PI * (4 * r + d) * (2 * r - d) * (2 * r - d) / 12.0) / (4.0 / 3.0 * M_PI * r * r * r);
    EXPECT_NEAR(printed, analytic, 0.01 * analytic);
    ImageFiles::ReadResult const values = ImageFiles::read(path("out/label_overlap.tvf"));
    ASSERT_TRUE(values.data) << "the five values are written under the name the help gives\n" << run.output;
    ASSERT_EQ(values.data->get()->descriptor().width, 5);
    EXPECT_NEAR(values.data->mem()->valueDouble(0, 0, 0) * 100.0, printed, 1e-4 * printed);

    Testing::CommandRun const help = tarvonix("run Reg.LabelOverlap --help");
    EXPECT_EQ(help.exitCode, 0) << help.output;
    EXPECT_NE(help.output.find("writes (with --output): label_overlap: one row of five numbers"), std::string::npos)
        << help.output;
    // The maps are compared where they are non-zero, whatever their label numbers: the help says so.
    EXPECT_NE(help.output.find("the label numbers are not compared, so maps that mark the same voxels with different "
                               "labels (no label in common) give 1 (100 %)"),
              std::string::npos)
        << help.output;
  }

  TEST_F(LabelOverlapCommand, PoseAndDenseDeformationOfMapTwoBringItBackOntoMapOne)
  {
    auto const map1 = ball({-2.0, 0.0, 0.0});
    // Stored 7 mm further along x: a pose of 4 mm and a dense field of 3 mm bring it back.
    auto map2 = ball({5.0, 0.0, 0.0});
    Eigen::Matrix4d worldToImage = Eigen::Matrix4d::Identity();
    worldToImage(0, 3) = 4.0;
    map2->setMatrix(worldToImage);
    auto deformation = GlDenseDeformation::onGridOf(*map2->get());
    MemImage& field = *deformation->displacementField().mem();
    for (int z = 0; z < kSize; ++z)
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
          field.setValueDouble(3.0, x, y, z, 0);
    deformation->displacementField().setDirtyMem();
    map2->setDeformation(std::shared_ptr<Deformation>(std::move(deformation)));
    ASSERT_EQ(ImageFiles::write(*map1, path("map1.nii.gz")), "");
    ASSERT_EQ(ImageFiles::write(*map2, path("map2.tvf")), "");

    Testing::CommandRun const run =
        tarvonix("run Reg.LabelOverlap " + quoted(path("map1.nii.gz")) + " " + quoted(path("map2.tvf")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_GT(printedDicePercent(run.output), 99.0) << run.output;
  }
} // namespace LabelOverlapCommandTestFile
