// SPDX-License-Identifier: Apache-2.0
// A free-form or thin-plate configuration written by --print-config on one pair and given back with --config: on the
// same pair it runs as the settings it was printed for, on a pair placed elsewhere its control points follow that
// pair (as the same settings given by --set place them there), with a warning, and a file without the images'
// fingerprint whose control points miss the fixed image is refused. Pairs of 24³ voxels and fewer, SSD on the CPU,
// one level.
#include "Support/RegistrationPhantom.h"
#include "Support/SmoothWarp.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace DeformableConfigurationCommandTestFile
{
  namespace
  {
    struct ModelCase
    {
      char const* name;
      char const* settings;
      char const* warning; ///< the start of the line that says the control points were laid anew
      char const* block;   ///< of the model's settings
    };

    void PrintTo(ModelCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    ModelCase const kModels[] = {
        {"FreeForm",
         "--set Mode=FFD --set 'FFD/Deformation/subdivisions=2 2 2' --set FFD/levels=1 "
         "--set FFD/SimilarityMeasureFactory/mode=SSD --set FFD/SimilarityMeasureFactory/device=CPU",
         "The configuration laid its free-form grid for an image of 24 x 24 x 24 voxels", "FFD"},
        {"ThinPlate",
         "--set Mode=TPS --set TPS/levels=1 --set TPS/SimilarityMeasureFactory/mode=SSD "
         "--set TPS/SimilarityMeasureFactory/device=CPU",
         "The configuration laid its thin-plate-spline control points for an image of 24 x 24 x 24 voxels", "TPS"},
    };

    std::string textOf(std::string const& file)
    {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }

    class DeformableConfigurationCommand : public ::testing::TestWithParam<ModelCase>
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(m_folder.isValid());
        // The second pair shows the same body through a box of another size whose centre lies elsewhere.
        writePair("first", geometry.size(), Eigen::Vector3d::Zero());
        writePair("second", Eigen::Vector3i(16, 20, 14), Eigen::Vector3d(40.0, -30.0, 20.0));
      }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      /// "PAIR/fixed.nii.gz PAIR/moving.nii.gz", quoted.
      std::string inputs(std::string const& pair) const
      {
        return quoted(path(pair + "/fixed.nii.gz")) + " " + quoted(path(pair + "/moving.nii.gz"));
      }

      /// Runs the model on `pair` with `settings`, writing into the folder `output`.
      CommandRun run(std::string const& settings, std::string const& pair, std::string const& output) const
      {
        return tarvonix(
            fmt::format("run Reg.ImageRegistration {} {} --output {}", settings, inputs(pair), quoted(path(output))));
      }

      /// The largest difference between the deformed moving images and between the poses of two runs' outputs.
      void expectSameResult(std::string const& a, std::string const& b) const
      {
        ImageFiles::ReadResult const first = ImageFiles::read(path(a + "/moving_deformed.nii.gz"));
        ImageFiles::ReadResult const second = ImageFiles::read(path(b + "/moving_deformed.nii.gz"));
        ASSERT_TRUE(first.data && second.data) << first.error << second.error;
        MemImage const* x = first.data->get(-1)->mem();
        MemImage const* y = second.data->get(-1)->mem();
        ASSERT_EQ(x->descriptor().numberOfElements(), y->descriptor().numberOfElements());
        double largest = 0.0;
        for (std::size_t i = 0; i < x->descriptor().numberOfElements(); ++i)
          largest = std::max(largest, std::abs(x->valueDouble(i) - y->valueDouble(i)));
        EXPECT_LE(largest, 1e-3) << "of values up to 100";

        ImageFiles::ReadResult const firstPose = ImageFiles::read(path(a + "/moving.nii.gz"));
        ImageFiles::ReadResult const secondPose = ImageFiles::read(path(b + "/moving.nii.gz"));
        ASSERT_TRUE(firstPose.data && secondPose.data) << firstPose.error << secondPose.error;
        EXPECT_TRUE(firstPose.data->matrix().isApprox(secondPose.data->matrix(), 1e-9));
      }

      Testing::WarpedPairGeometry const geometry = Testing::WarpedPairGeometry::on(false);
      Testing::RegistrationPhantom const phantom{geometry.fieldOfViewMm()};
      Testing::SmoothWarp const warp{geometry.fieldOfViewMm(), geometry.warpMm};

    private:
      /// A fixed image of the phantom and a moving one warped, both of `size` voxels centred at `centre`.
      void writePair(std::string const& name, Eigen::Vector3i const& size, Eigen::Vector3d const& centre)
      {
        Eigen::Matrix4d worldToImage = Eigen::Matrix4d::Identity();
        worldToImage.topRightCorner<3, 1>() = -centre;
        SharedImageSet fixed(
            std::shared_ptr<SharedImage>(phantom.sample<float>(size, geometry.spacing(), worldToImage, 100.0)));
        SharedImageSet moving(std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(
            size, geometry.spacing(), [&](Eigen::Vector3d const& p) { return warp(p + centre); }, 100.0)));
        fixed.setMatrix(worldToImage);
        moving.setMatrix(worldToImage);
        std::filesystem::create_directories(path(name));
        ASSERT_EQ(ImageFiles::write(fixed, path(name + "/fixed.nii.gz")), "");
        ASSERT_EQ(ImageFiles::write(moving, path(name + "/moving.nii.gz")), "");
      }

      Filesystem::TemporaryDirectory m_folder{"tarvonix-deformable-configuration"};
    };
  } // namespace

  TEST_P(DeformableConfigurationCommand, APrintedConfigurationLaysItsControlPointsOverTheImagesItIsGiven)
  {
    ModelCase const& c = GetParam();
    std::string const configuration = path("printed.xml");
    CommandRun const print =
        Testing::runShell(fmt::format("{} run Reg.ImageRegistration {} {} --print-config > {}",
                                      quoted(TARVONIX_EXECUTABLE), c.settings, inputs("first"), quoted(configuration)));
    ASSERT_EQ(print.exitCode, 0) << print.output;
    std::string const printed = textOf(configuration);
    ASSERT_NE(printed.find("fittedTo"), std::string::npos) << printed;

    std::string const fromFile = "--config " + quoted(configuration);
    for (std::string const pair : {"first", "second"})
    {
      SCOPED_TRACE(pair);
      CommandRun const set = run(c.settings, pair, pair + "-set");
      ASSERT_EQ(set.exitCode, 0) << set.output;
      CommandRun const configured = run(fromFile, pair, pair + "-config");
      ASSERT_EQ(configured.exitCode, 0) << configured.output;
      EXPECT_EQ(configured.output.find(c.warning) != std::string::npos, pair == "second") << configured.output;
      if (pair == "second")
      {
        // The warning says whose box the points are laid over now: both images of the pair share it.
        EXPECT_NE(configured.output.find("not for this run's fixed and moving images (16 x 20 x 14 voxels"),
                  std::string::npos)
            << configured.output;
        EXPECT_NE(configured.output.find("laid anew over the fixed and moving images, with the configuration's other "
                                         "settings"),
                  std::string::npos)
            << configured.output;
      }
      expectSameResult(pair + "-set", pair + "-config");
    }

    // A file without the fingerprint (an older one) is taken only for images whose box its control points serve.
    std::string const older = path("older.xml");
    std::string text = printed;
    std::size_t const key = text.find("name=\"fittedTo\"");
    ASSERT_NE(key, std::string::npos) << text;
    std::size_t const value = text.find("value=\"", key) + 7;
    text.erase(value, text.find('"', value) - value);
    std::ofstream(older) << text;
    CommandRun const refused = tarvonix(fmt::format("run Reg.ImageRegistration --config {} {} --output {}",
                                                    quoted(older), inputs("second"), quoted(path("older-second"))));
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_NE(refused.output.find("of the configuration"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("the fixed image spans 64 x 80 x 56 mm around (40, -30, 20) mm"), std::string::npos)
        << refused.output;
    EXPECT_FALSE(std::filesystem::exists(path("older-second/moving.nii.gz")));

    // The fingerprint is a setting like the others: a text that is none is refused.
    CommandRun const garbled =
        tarvonix(fmt::format("run Reg.ImageRegistration {} --set {}/Deformation/fittedTo=elsewhere {} --print-config",
                             c.settings, c.block, inputs("first")));
    EXPECT_EQ(garbled.exitCode, 2) << garbled.output;
    EXPECT_NE(garbled.output.find("'elsewhere' is no image geometry for fittedTo"), std::string::npos)
        << garbled.output;
  }

  INSTANTIATE_TEST_SUITE_P(Models, DeformableConfigurationCommand, ::testing::ValuesIn(kModels),
                           [](auto const& info) { return std::string(info.param.name); });
} // namespace DeformableConfigurationCommandTestFile
