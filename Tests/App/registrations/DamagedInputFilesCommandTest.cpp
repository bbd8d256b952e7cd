// SPDX-License-Identifier: Apache-2.0
// Damaged files handed to `tarvonix` as inputs and parameter files, of kinds the readers once took as valid: each is
// refused before the run (exit 3) with one message naming the file and its defect, and no output is written.
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace DamagedInputFilesCommandTestFile
{
  namespace
  {
    // Reads the file byte for byte, in binary mode so that compressed data comes through unaltered
    // where text mode would translate line ends. A file that cannot be opened yields an empty
    // string.
    std::string contentOf(std::filesystem::path const& file)
    {
      std::ifstream in(file, std::ios::binary);
      return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void writeContent(std::filesystem::path const& file, std::string const& bytes)
    {
      // Opening truncates an existing file, and the temporary stream closes at the end of this
      // statement, so the bytes are written out before the next reader opens the file.
      std::ofstream(file, std::ios::binary) << bytes;
    }

    /// A smooth 16³ image, valid, written as `file` (its format by its name).
    void writeImage(std::filesystem::path const& file, Eigen::Matrix4d const& pose = Eigen::Matrix4d::Identity())
    {
      auto pixels = std::make_unique<TypedImage<float>>(16, 16, 16);
      // The values run from 0 to 15 * 15 + 15 = 240.
      for (int z = 0; z < 16; ++z)
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x)
            pixels->setValue(static_cast<float>(x * y + z), x, y, z);
      auto set = std::make_shared<SharedImageSet>();
      auto image = std::make_shared<SharedImage>(std::move(pixels));
      image->setMatrix(pose);
      set->add(image);
      // A failed ASSERT leaves only this helper, not the test: the caller goes on with its next
      // statement.
      ASSERT_EQ(ImageFiles::write(*set, file), "");
    }

    struct Case
    {
      // Becomes the last part of the test's name, so it must be unique and hold only letters,
      // digits and underscores.
      char const* name;
      char const* file; ///< the damaged file, given as the moving image or, for .xml, as --config
      // Gets the full path of `file` in the test's temporary folder and must leave the damaged
      // file there; it may put helper files beside it.
      std::function<void(std::filesystem::path const&)> make;
      // Looked for as a substring of the command's output, so it has to follow the wording of the
      // message exactly.
      char const* defect;
    };

    Case const kCases[] = {
        {"TvfWithASingularPose", "singular.tvf",
         [](std::filesystem::path const& file)
         {
           // With the z axis scaled by 0 the determinant is 1 * 1 * 0 = 0, so the pose cannot be
           // inverted.
           Eigen::Matrix4d flat = Eigen::Matrix4d::Identity();
           flat(2, 2) = 0.0;
           writeImage(file.parent_path() / "good.tvf");
           // The writer refuses nothing of the pose, so the file holds it as a damaged file would.
           TarvonixFile::ReadResult read = TarvonixFile::read(file.parent_path() / "good.tvf");
           ASSERT_TRUE(read.ok()) << read.error;
           read.sets[0]->get(0)->setMatrix(flat);
           ASSERT_EQ(TarvonixFile::write({read.sets[0].get()}, file), "");
         },
         "the pose matrix is singular"},
        {"CompressedNiftiWithGarbageAfterIt", "garbage.nii.gz",
         [](std::filesystem::path const& file)
         {
           writeImage(file);
           // The old content is read before writeContent truncates the file. The 7 letters
           // appended are the 7 bytes counted in the expected message.
           writeContent(file, contentOf(file) + "garbage");
         },
         "7 bytes that are no compressed data follow the end of the gzip stream"},
        {"MetaImageWithANanCentreOfRotation", "centre.mha",
         [](std::filesystem::path const& file)
         {
           writeImage(file);
           std::string bytes = contentOf(file);
           std::size_t const at = bytes.find("CenterOfRotation = 0 0 0");
           ASSERT_NE(at, std::string::npos);
           // 24 is the length of the text searched for: 16 for the key, 3 for " = " and 5 for "0 0
           // 0". Change both together. The check above matters because replace throws when given
           // npos.
           bytes.replace(at, 24, "CenterOfRotation = nan 0 0");
           writeContent(file, bytes);
         },
         "CenterOfRotation must hold 3 finite numbers, found 'nan 0 0'"},
        {"ConfigWithASecondRoot", "config.xml",
         [](std::filesystem::path const& file) { writeContent(file, "<properties/>\n<properties/>\n"); },
         "line 2: a second root element <properties> follows <properties>"},
    };

    class DamagedInputFiles : public ::testing::TestWithParam<Case>
    {
    };
  } // namespace

  TEST_P(DamagedInputFiles, AreRefusedBeforeTheRunNamingTheFileAndTheDefect)
  {
    Case const& c = GetParam();
    Filesystem::TemporaryDirectory const dir("tarvonix-damaged-inputs");
    ASSERT_TRUE(dir.isValid());
    std::filesystem::path const folder(dir.directory().string());
    std::filesystem::path const damaged = folder / c.file;
    c.make(damaged);
    writeImage(folder / "fixed.tvf");
    bool const isConfig = damaged.extension() == ".xml";
    // A damaged configuration runs on one intact image used as both inputs, which leaves the
    // configuration as the only damaged file.
    std::filesystem::path const moving = isConfig ? folder / "fixed.tvf" : damaged;

    CommandRun const run =
        tarvonix("run Reg.ImageRegistration " + (isConfig ? "--config " + quoted(damaged.string()) + " " : "") +
                 quoted((folder / "fixed.tvf").string()) + " " + quoted(moving.string()) + " --output " +
                 quoted((folder / "out").string()));
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find(damaged.string()), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.defect), std::string::npos) << run.output;
    // The folder itself must be absent, which is stricter than finding no image in it.
    EXPECT_FALSE(std::filesystem::exists(folder / "out")) << run.output;
  }

  INSTANTIATE_TEST_SUITE_P(Files, DamagedInputFiles, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return std::string(info.param.name); });
} // namespace DamagedInputFilesCommandTestFile
