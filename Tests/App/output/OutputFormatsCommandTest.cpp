// SPDX-License-Identifier: Apache-2.0
// Every format `tarvonix` writes lands whole: each file a writer makes (a MetaImage header and its data file) is put in
// place, listed, refused where it would replace a user's file, kept or removed with the file it belongs with, and put
// right with it after a kill; written images read back as the run reports them, with a background of 0 in their own
// units whatever their storage.
#include "../ExamplePair.h"
#include "OutputFolderTesting.h"
#include "App/output/RunFileList.h"

#include "Support/RequiredParts.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/GeometryFiles.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/MetaImageCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace Tarvonix;
using App::RunFileList;
using Testing::CommandRun;
using Testing::faultyFileSystem;
using Testing::namesOf;
using Testing::quoted;
using Testing::readText;
using Testing::Snapshot;
using Testing::snapshotOf;
using Testing::tarvonixIn;
using Testing::translate;
using Testing::writeText;

namespace OutputFormatsCommandTestFile
{
  namespace
  {
    /// A textured cube of `size`³ int16 voxels of 2 mm with a CT-like scaling (value = stored · 0.5 − 1024), whose
    /// stored values are never 0, centred on the world's origin.
    std::unique_ptr<SharedImageSet> scaledVolume(int size, double shiftVoxels = 0.0)
    {
      auto image = std::make_unique<TypedImage<short>>(size, size, size);
      short* voxel = image->pointer();
      for (int z = 0; z < size; ++z)
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x)
            *voxel++ = static_cast<short>(2400 + 800 * std::sin(0.6 * (x - shiftVoxels)) * std::cos(0.5 * y) + 40 * z);
      image->setSpacing(Eigen::Vector3d::Constant(2.0), true);
      image->setShiftAndScale(1024, 2);
      return std::make_unique<SharedImageSet>(std::move(image));
    }

    /// Writes `set` as a compressed MetaImage file whose `AnatomicalOrientation` another program wrote ("LPS").
    void writeCompressedMetaImage(SharedImageSet const& set, std::filesystem::path const& file)
    {
      ImageFileContent content;
      content.image = set.get(0)->mem()->clone();
      content.matrix = set.matrix();
      std::string error;
      ASSERT_TRUE(MetaImageCodec::write(content, file, &error, {.compress = true})) << error;
      std::string bytes = readText(file);
      std::size_t const at = bytes.find("AnatomicalOrientation = RAI");
      ASSERT_NE(at, std::string::npos);
      bytes.replace(at, std::strlen("AnatomicalOrientation = RAI"), "AnatomicalOrientation = LPS");
      writeText(file, bytes);
    }

    /// The value of a MetaImage header's field, empty without one.
    std::string headerValue(std::filesystem::path const& file, std::string const& key)
    {
      std::string const header = readText(file);
      std::size_t const start = header.find(key + " = ");
      if (start == std::string::npos)
        return {};
      std::size_t const valueStart = start + key.size() + 3;
      return header.substr(valueStart, header.find('\n', valueStart) - valueStart);
    }

    /// The file names of the "wrote PATH" lines of a run, each with its folder as the run names it.
    std::vector<std::filesystem::path> wrotePaths(std::string const& output)
    {
      std::vector<std::filesystem::path> paths;
      for (std::string const& line : Testing::shownLines(output))
        if (line.starts_with("wrote "))
          paths.emplace_back(line.substr(6));
      return paths;
    }

    std::vector<std::string> sorted(std::vector<std::string> names)
    {
      std::sort(names.begin(), names.end());
      return names;
    }

    /// Checks that `out` holds exactly `files` and the run's summary, that the run said it wrote each and that the
    /// summary lists each, with the files that belong with another (`partOf`) marked so.
    void expectLandedWhole(std::filesystem::path const& out, std::vector<std::string> const& files,
                           std::map<std::string, std::string> const& partOf, CommandRun const& run)
    {
      std::vector<std::string> withSummary = files;
      withSummary.push_back("summary.txt");
      EXPECT_EQ(namesOf(snapshotOf(out)), sorted(withSummary)) << run.output;
      std::vector<std::string> said;
      for (std::filesystem::path const& path : wrotePaths(run.output))
      {
        EXPECT_EQ(path.parent_path(), out) << path;
        said.push_back(path.filename().string());
      }
      EXPECT_EQ(sorted(said), sorted(withSummary)) << run.output;
      RunFileList const list = RunFileList::read(out / "summary.txt");
      EXPECT_TRUE(list.intact);
      std::vector<std::string> listed;
      for (RunFileList::Entry const& entry : list.entries)
      {
        listed.push_back(entry.name);
        auto const header = partOf.find(entry.name);
        EXPECT_EQ(entry.partOf, header == partOf.end() ? "" : header->second) << entry.name;
      }
      EXPECT_EQ(sorted(listed), sorted(files));
    }

    class OutputFormats : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(m_root.isValid());
        // Resolved, so that paths compare with those the command prints where the temporary folder is a link.
        m_rootPath = std::filesystem::canonical(m_root.directory().stdPath());
        std::filesystem::create_directories(in());
      }

      std::filesystem::path const& root() const { return m_rootPath; }
      std::filesystem::path in() const { return root() / "in"; }

    private:
      Filesystem::TemporaryDirectory m_root{"tarvonix-output-formats"};
      std::filesystem::path m_rootPath;
    };
  } // namespace

  TEST_F(OutputFormats, EveryImageFormatLandsWholeAndReadsBackAsTheRunReportsIt)
  {
    std::unique_ptr<SharedImageSet> const volume = scaledVolume(6);
    struct Case
    {
      char const* name;
      std::string file;               ///< the input, and the moved input written for it
      std::vector<std::string> files; ///< what the run writes for it, the named file first
      bool compressed = false;        ///< a compressed MetaImage file with orientation fields of another program
    };
    Case const cases[] = {
        {"NIfTI", "moving.nii", {"moving.nii"}},
        {"compressed NIfTI", "moving.nii.gz", {"moving.nii.gz"}},
        {"MetaImage with its data inside", "moving.mha", {"moving.mha"}},
        {"MetaImage with a data file", "moving.mhd", {"moving.mhd", "moving.raw"}},
        {"host data file", "moving.tvf", {"moving.tvf"}},
        {"compressed MetaImage", "packed.mha", {"packed.mha"}, true},
        {"compressed MetaImage with a data file", "packed.mhd", {"packed.mhd", "packed.zraw"}, true},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::path const input = in() / c.file;
      if (c.compressed)
        writeCompressedMetaImage(*volume, input);
      else
        ASSERT_EQ(ImageFiles::write(*volume, input), "");
      std::filesystem::path const out = root() / ("out-" + c.file);
      CommandRun const run = tarvonixIn(root(), translate("1 -2 3") + quoted(input) + " --output " + quoted(out));
      ASSERT_EQ(run.exitCode, 0) << run.output;

      std::vector<std::string> files = c.files;
      files.push_back("marker.tvf");
      std::map<std::string, std::string> partOf;
      if (c.files.size() == 2)
        partOf[c.files[1]] = c.files[0];
      expectLandedWhole(out, files, partOf, run);

      ImageFiles::ReadResult const moved = ImageFiles::read(out / c.file);
      ASSERT_TRUE(moved.data) << moved.error;
      MemImage const& pixels = *moved.data->get(0)->mem();
      MemImage const& original = *volume->get(0)->mem();
      ASSERT_EQ(pixels.descriptor().pixelType, PixelType::Short);
      EXPECT_EQ(std::memcmp(pixels.data(), original.data(), original.descriptor().byteSize()), 0);
      EXPECT_EQ(pixels.descriptor().storedToOriginal(2048), 0) << "the scaling round-trips";
      EXPECT_EQ(pixels.descriptor().storedToOriginal(0), -1024);
      Eigen::Matrix4d const reported = Testing::printedMatrix(run.output, c.file);
      // NIfTI-1 keeps the pose as 32-bit floats.
      EXPECT_LT((moved.data->matrix() - reported).cwiseAbs().maxCoeff(), 1e-5) << run.output;
      EXPECT_LT((reported.block<3, 1>(0, 3) - Eigen::Vector3d(-1, 2, -3)).norm(), 1e-9) << run.output;
      if (c.compressed)
      {
        EXPECT_EQ(headerValue(out / c.file, "CompressedData"), "True");
        EXPECT_EQ(headerValue(out / c.file, "AnatomicalOrientation"), "LPS");
      }
    }
  }

  TEST_F(OutputFormats, ADataFileIsRefusedReplacedKeptAndRemovedWithItsHeader)
  {
    ASSERT_EQ(ImageFiles::write(*scaledVolume(4), in() / "moving.mhd"), "");
    ASSERT_EQ(ImageFiles::write(*scaledVolume(4), in() / "other.mhd"), "");
    std::string const moving = quoted(in() / "moving.mhd"), other = quoted(in() / "other.mhd");
    auto const said = [](CommandRun const& run, std::string const& line)
    { return std::ranges::count(Testing::shownLines(run.output), line) == 1; };

    // A user's own data file beside where the header goes is refused, and replaced only when the user allows it.
    std::filesystem::path const mine = root() / "mine";
    std::filesystem::create_directories(mine);
    writeText(mine / "moving.raw", "the user's own data\n");
    std::optional<Snapshot> const before = snapshotOf(mine);
    CommandRun const refused = tarvonixIn(root(), translate() + moving + " --output " + quoted(mine));
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_NE(refused.output.find("would replace moving.raw, which no earlier run into it wrote as it is now; choose "
                                  "another folder, or add --overwrite"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(snapshotOf(mine), before);
    CommandRun const allowed = tarvonixIn(root(), translate() + moving + " --output " + quoted(mine) + " --overwrite");
    ASSERT_EQ(allowed.exitCode, 0) << allowed.output;
    EXPECT_TRUE(said(allowed, "replaced moving.raw, which an earlier run did not write")) << allowed.output;
    ASSERT_TRUE(ImageFiles::read(mine / "moving.mhd").data);

    // A later run that writes other files removes an earlier run's header and data file together, or keeps both
    // where one of them must stay.
    std::filesystem::path const plain = root() / "plain", edited = root() / "edited";
    for (std::filesystem::path const& out : {plain, edited})
      ASSERT_EQ(tarvonixIn(root(), translate() + moving + " --output " + quoted(out)).exitCode, 0);
    writeText(edited / "moving.mhd", readText(edited / "moving.mhd") + "\n");
    struct Case
    {
      char const* name;
      std::filesystem::path out;
      std::vector<std::string> report; ///< what the run says of the earlier run's moving.mhd and moving.raw
    };
    Case const cases[] = {
        {"both as written", plain, {"removed moving.mhd, written by the run of ", "removed moving.raw, written by "}},
        {"the header edited since", edited,
         {"kept moving.mhd: changed since the run of ", "kept moving.raw: it belongs with moving.mhd, which is kept"}},
        {"the data file written in place of the user's", mine,
         {"kept moving.mhd: it belongs with moving.raw, which is kept",
          "kept moving.raw: the run of "}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Of other inputs: the earlier run's files go only with leave.
      CommandRun const later = tarvonixIn(root(), translate() + other + " --overwrite --output " + quoted(c.out));
      ASSERT_EQ(later.exitCode, 0) << later.output;
      for (std::string const& line : c.report)
        EXPECT_NE(later.output.find(line), std::string::npos) << line << "\n" << later.output;
      bool const removed = c.report.front().starts_with("removed");
      EXPECT_EQ(std::filesystem::exists(c.out / "moving.mhd"), !removed);
      EXPECT_EQ(std::filesystem::exists(c.out / "moving.raw"), !removed);
      if (!removed)
      {
        EXPECT_TRUE(ImageFiles::read(c.out / "moving.mhd").data) << "the header kept still finds its data";
      }
    }
  }

  TEST_F(OutputFormats, AHeaderAndItsDataFileAreRefusedTogetherBeforeTheRegistration)
  {
    // A registration refused for its settings stops right after the checks of its output folder, which come first.
    std::string const registration =
        "run Reg.ImageRegistration --no-default-plugins --plugin " + quoted(TARVONIX_REG_PLUGIN) + " --set nosuch=1 ";
    ASSERT_EQ(ImageFiles::write(*scaledVolume(4), in() / "fixed.mhd"), "");
    ASSERT_EQ(ImageFiles::write(*scaledVolume(4), in() / "moving.mhd"), "");
    std::filesystem::path const compressed = root() / "compressed";
    std::filesystem::create_directories(compressed);
    writeCompressedMetaImage(*scaledVolume(4), compressed / "moving.mhd");
    ASSERT_TRUE(std::filesystem::exists(compressed / "moving.zraw"));
    struct Case
    {
      char const* name;
      std::filesystem::path moving;
      std::vector<std::string> mine; ///< the user's own files in the output folder
      std::string said;              ///< the refusal; empty where nothing of the user's is in the way
    };
    Case const cases[] = {
        {"the user's data file",
         in() / "moving.mhd",
         {"moving.raw"},
         "would replace moving.raw, which no earlier run into it wrote as it is now"},
        {"the user's compressed data file",
         compressed / "moving.mhd",
         {"moving.zraw"},
         "would replace moving.zraw, which no earlier run into it wrote as it is now"},
        {"the user's header and data file",
         in() / "moving.mhd",
         {"moving.mhd", "moving.raw"},
         "would replace moving.mhd and moving.raw, which no earlier run into it wrote as they are now"},
        {"a compressed data file where the run writes a plain one", in() / "moving.mhd", {"moving.zraw"}, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
      Case const& c = cases[i];
      SCOPED_TRACE(c.name);
      std::filesystem::path const out = root() / ("out" + std::to_string(i));
      std::filesystem::create_directories(out);
      for (std::string const& name : c.mine)
        writeText(out / name, "the user's own\n");
      std::optional<Snapshot> const before = snapshotOf(out);
      CommandRun const run = tarvonixIn(root(), registration + quoted(in() / "fixed.mhd") + " " + quoted(c.moving) +
                                                    " --output " + quoted(out));
      EXPECT_EQ(run.exitCode, 2) << run.output;
      if (c.said.empty())
        EXPECT_EQ(run.output.find("would replace"), std::string::npos) << run.output;
      else
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
      EXPECT_EQ(snapshotOf(out), before);
    }

    // In the folder of the inputs, a data file that the run would write over is named as the input's data it is.
    std::filesystem::path const data = root() / "data";
    std::filesystem::create_directories(data);
    ASSERT_EQ(ImageFiles::write(*scaledVolume(4), data / "fixed.mhd"), "");
    std::filesystem::rename(data / "fixed.raw", data / "moving.raw");
    std::string header = readText(data / "fixed.mhd");
    header.replace(header.find("ElementDataFile = fixed.raw"), std::strlen("ElementDataFile = fixed.raw"),
                   "ElementDataFile = moving.raw");
    writeText(data / "fixed.mhd", header);
    ASSERT_EQ(ImageFiles::write(*scaledVolume(4), data / "pixels.mhd"), "");
    std::filesystem::rename(data / "pixels.mhd", data / "moving.mhd");
    std::optional<Snapshot> const before = snapshotOf(data);
    CommandRun const run = tarvonixIn(root(), registration + quoted(data / "fixed.mhd") + " " +
                                                  quoted(data / "moving.mhd") + " --output " + quoted(data));
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("would replace the input " + (data / "moving.mhd").string() +
                              ", and moving.raw, which holds the data of the input " + (data / "fixed.mhd").string() +
                              "; choose another folder"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(snapshotOf(data), before);
  }

  TEST_F(OutputFormats, AFileWhoseNameHoldsALineBreakIsListedAndNamedOnOneLine)
  {
    std::string const name = "mo ving\nx \xc3\xa9.mha", shownName = "mo ving\\x0ax \xc3\xa9.mha";
    ASSERT_EQ(ImageFiles::write(*scaledVolume(4), in() / name), "");
    ASSERT_EQ(ImageFiles::write(*scaledVolume(4), in() / "other.mha"), "");
    std::filesystem::path const out = root() / "out";
    CommandRun const run = tarvonixIn(root(), translate() + quoted(in() / name) + " --output " + quoted(out));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(std::ranges::count(Testing::shownLines(run.output), "wrote " + (out / shownName).string()), 1)
        << run.output;
    RunFileList const list = RunFileList::read(out / "summary.txt");
    EXPECT_TRUE(list.intact);
    RunFileList::Entry const* entry = list.find(name);
    ASSERT_TRUE(entry && entry->written);
    EXPECT_TRUE(entry->written->matches(out / name));

    // So a later run (of another input, so with leave) knows it as an earlier run's, and removes it, saying so on one
    // line.
    CommandRun const later =
        tarvonixIn(root(), translate() + quoted(in() / "other.mha") + " --overwrite --output " + quoted(out));
    ASSERT_EQ(later.exitCode, 0) << later.output;
    EXPECT_NE(later.output.find("\nremoved " + shownName + ", written by the run of "), std::string::npos)
        << later.output;
    EXPECT_FALSE(std::filesystem::exists(out / name));
  }

  TEST_F(OutputFormats, ACommitKilledBetweenAHeaderAndItsDataFileIsPutRightAsOne)
  {
    ASSERT_EQ(ImageFiles::write(*scaledVolume(4), in() / "moving.mhd"), "");
    std::string const moving = quoted(in() / "moving.mhd");
    std::filesystem::path const out = root() / "out";
    ASSERT_EQ(tarvonixIn(root(), translate() + moving + " --output " + quoted(out)).exitCode, 0);
    std::optional<Snapshot> const before = snapshotOf(root());
    struct Case
    {
      char const* name;
      std::string killAt; ///< the path whose rename kills the run
    };
    Case const cases[] = {
        {"with the header in place and its data file not", (out / "moving.raw").string()},
        {"with both in place", (out / "marker.tvf").string()},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving + " --output " + quoted(out),
                                        faultyFileSystem("TARVONIX_TEST_KILL_AT_RENAME_ONTO=" + quoted(c.killAt)));
      EXPECT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
      CommandRun const after = tarvonixIn(root(), translate() + "--set nosuch=1 " + moving + " --output " + quoted(out));
      EXPECT_EQ(after.exitCode, 2) << after.output;
      EXPECT_NE(after.output.find("put back " + (out / "moving.mhd").string()), std::string::npos) << after.output;
      EXPECT_EQ(snapshotOf(root()), before) << "header and data file as the earlier run wrote them:\n" << after.output;
    }
  }

  TEST_F(OutputFormats, RigidAndFreeFormRegistrationsWriteEveryFileWholeWithABackgroundOfZero)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    // The moving cube is smaller than the fixed one: the fixed grid's corners lie outside it.
    std::unique_ptr<SharedImageSet> const fixed = scaledVolume(14);
    std::unique_ptr<SharedImageSet> const moving = scaledVolume(10, 2.0);
    std::string const fewEvaluations = "--set Linear/Optimizer/maxEvaluations=14 ";
    std::string const freeForm =
        "--set Mode=FFD --set 'FFD/Deformation/subdivisions=1 1 1' --set FFD/Optimizer/maxEvaluations=12 ";
    struct Case
    {
      char const* name;
      std::string extension;
      std::string settings;
      std::vector<std::string> files;        ///< what the run writes, the moved input first
      std::map<std::string, std::string> partOf;
      char const* deformed;                  ///< the moved input resampled onto the fixed grid, or null
    };
    Case const cases[] = {
        {"rigid, MetaImage with data files", ".mhd", fewEvaluations, {"moving.mhd", "moving.raw"},
         {{"moving.raw", "moving.mhd"}}, nullptr},
        {"free-form, MetaImage with data files",
         ".mhd",
         freeForm,
         {"moving.mhd", "moving.raw", "moving_deformed.mhd", "moving_deformed.raw", "moving.tvf"},
         {{"moving.raw", "moving.mhd"}, {"moving_deformed.raw", "moving_deformed.mhd"}},
         "moving_deformed.mhd"},
        {"free-form, scaled int16 NIfTI", ".nii", freeForm, {"moving.nii", "moving_deformed.nii", "moving.tvf"}, {},
         "moving_deformed.nii"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
      Case const& c = cases[i];
      SCOPED_TRACE(c.name);
      std::filesystem::path const folder = root() / ("in" + c.extension);
      std::filesystem::create_directories(folder);
      ASSERT_EQ(ImageFiles::write(*fixed, folder / ("fixed" + c.extension)), "");
      ASSERT_EQ(ImageFiles::write(*moving, folder / ("moving" + c.extension)), "");
      std::filesystem::path const out = root() / ("out-" + std::to_string(i));
      CommandRun const run = tarvonixIn(root(), "run Reg.ImageRegistration " + c.settings +
                                                    quoted(folder / ("fixed" + c.extension)) + " " +
                                                    quoted(folder / ("moving" + c.extension)) + " --output " +
                                                    quoted(out));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      expectLandedWhole(out, c.files, c.partOf, run);

      ImageFiles::ReadResult const moved = ImageFiles::read(out / c.files.front());
      ASSERT_TRUE(moved.data) << moved.error;
      EXPECT_LT((moved.data->matrix() - Testing::printedMatrix(run.output, c.files.front())).cwiseAbs().maxCoeff(),
                1e-5)
          << run.output;
      if (!c.deformed)
        continue;
      ImageFiles::ReadResult const deformed = ImageFiles::read(out / c.deformed);
      ASSERT_TRUE(deformed.data) << deformed.error;
      MemImage const& pixels = *deformed.data->get(0)->mem();
      ImageDescriptor const& d = pixels.descriptor();
      ASSERT_EQ(d.pixelType, PixelType::Short);
      EXPECT_EQ(d.size(), fixed->get(0)->descriptor().size());
      EXPECT_EQ(d.storedToOriginal(0), -1024) << "the input's scaling";
      // Outside the moved image: 0 in the image's units, never the stored 0 that the scaling makes -1024.
      EXPECT_EQ(d.storedToOriginal(pixels.valueDouble(0)), 0.0);
      EXPECT_EQ(d.storedToOriginal(pixels.valueDouble(d.numberOfElements() - 1)), 0.0);
      auto const* values = static_cast<short const*>(pixels.data());
      EXPECT_EQ(std::count(values, values + d.numberOfElements(), 0), 0);
      EXPECT_GT(std::count(values, values + d.numberOfElements(), 2048), 0);
    }
  }

  // Under slope 3 and intercept 1 a stored 0 reads as 1 and no int16 reads as 0: the deformed image is written as
  // float values in the input's units, 0 outside the moved image and, inside it, the input's values where the
  // written deformation takes each voxel.
  TEST_F(OutputFormats, AFreeFormRunOfAnImageUnderWhichNoStoredValueReadsZeroWritesItsDeformedImageInItsUnits)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    // The content of `scaledVolume` in its units, on two grids of 2 mm centred on the origin, the moving one smaller
    // and its content shifted, so that the free-form run has a motion to find.
    auto const value = [](int x, int y, int z, double shiftVoxels)
    { return (2400.0 + 800.0 * std::sin(0.6 * (x - shiftVoxels)) * std::cos(0.5 * y) + 40.0 * z) * 0.5 - 1024.0; };
    auto fixedPixels = std::make_unique<TypedImage<float>>(14, 14, 14);
    for (int z = 0; z < 14; ++z)
      for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 14; ++x)
          fixedPixels->setValue(static_cast<float>(value(x, y, z, 0.0)), x, y, z);
    fixedPixels->setSpacing(Eigen::Vector3d::Constant(2.0), true);
    auto movingPixels = std::make_unique<TypedImage<short>>(10, 10, 10);
    movingPixels->setSpacing(Eigen::Vector3d::Constant(2.0), true);
    movingPixels->setShiftAndScale(-1.0, 1.0 / 3.0); // value = 3 · stored + 1
    for (int z = 0; z < 10; ++z)
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
          movingPixels->setValue(static_cast<short>(std::lround((value(x, y, z, 2.0) - 1.0) / 3.0)), x, y, z);
    SharedImageSet const fixed(std::move(fixedPixels));
    SharedImageSet const moving(std::move(movingPixels));
    ASSERT_EQ(ImageFiles::write(fixed, in() / "fixed.nii"), "");
    ASSERT_EQ(ImageFiles::write(moving, in() / "moving.nii"), "");
    // The file holds the scaling as a NIfTI-1 header does: scl_slope and scl_inter, float32 at bytes 112 and 116.
    std::string const header = readText(in() / "moving.nii");
    ASSERT_GE(header.size(), 120u);
    float scaling[2] = {0.0f, 0.0f};
    std::memcpy(scaling, header.data() + 112, sizeof scaling);
    ASSERT_EQ(scaling[0], 3.0f);
    ASSERT_EQ(scaling[1], 1.0f);

    std::filesystem::path const out = root() / "out";
    CommandRun const run = tarvonixIn(root(), "run Reg.ImageRegistration --set Mode=FFD --set "
                                              "'FFD/Deformation/subdivisions=1 1 1' --set FFD/Optimizer/maxEvaluations=12 " +
                                                  quoted(in() / "fixed.nii") + " " + quoted(in() / "moving.nii") +
                                                  " --output " + quoted(out));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ImageFiles::ReadResult const deformed = ImageFiles::read(out / "moving_deformed.nii");
    ASSERT_TRUE(deformed.data) << deformed.error;
    ImageFiles::ReadResult const moved = ImageFiles::read(out / "moving.tvf");
    ASSERT_TRUE(moved.data) << moved.error;
    Deformation const* const deformation = moved.data->deformation(-1);
    ASSERT_NE(deformation, nullptr) << "the .tvf holds the deformation found";
    MemImage const& pixels = *deformed.data->get(0)->mem();
    ImageDescriptor const& d = pixels.descriptor();
    ASSERT_EQ(d.pixelType, PixelType::Float);
    ASSERT_EQ(d.size(), Eigen::Vector3i(14, 14, 14));

    // The input in its units at a world point, trilinear between its voxels, as the writer samples it.
    MemImage const& input = *moving.get(0)->mem();
    Eigen::Matrix4d const worldToVoxel = input.descriptor().pixelToImageMatrix().inverse() * moved.data->matrix();
    auto const inputValue = [&](Eigen::Vector3d const& world)
    {
      Eigen::Vector3d const v = (worldToVoxel * world.homogeneous()).head<3>();
      Eigen::Vector3i const lo = v.array().floor().cast<int>();
      Eigen::Vector3d const t = v - lo.cast<double>();
      double sum = 0.0;
      for (int corner = 0; corner < 8; ++corner)
      {
        Eigen::Vector3i const at = lo + Eigen::Vector3i(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
        double weight = 1.0;
        for (int a = 0; a < 3; ++a)
          weight *= at[a] == lo[a] ? 1.0 - t[a] : t[a];
        sum += weight * input.descriptor().storedToOriginal(input.valueDouble(at.x(), at.y(), at.z()));
      }
      return sum;
    };
    Eigen::Matrix4d const fixedVoxelToWorld = fixed.get(0)->descriptor().pixelToImageMatrix();
    int outside = 0;
    int inside = 0;
    double largestDifference = 0.0;
    for (int z = 0; z < 14; ++z)
      for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 14; ++x)
        {
          double const written = d.storedToOriginal(pixels.valueDouble(x, y, z));
          Eigen::Vector3d const world = (fixedVoxelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
          Eigen::Vector3d const sampled = world + deformation->displacement(world);
          Eigen::Array3d const v = (worldToVoxel * sampled.homogeneous()).head<3>().array();
          // Where the deformation takes the voxel half a voxel or more beyond the input's edge (at -0.5 and 9.5):
          // outside the moved image.
          if ((v < -1.0).any() || (v > 10.0).any())
          {
            ++outside;
            EXPECT_EQ(written, 0.0) << "outside, at voxel " << x << " " << y << " " << z;
          }
          // Inside, a voxel away from its edge: the input's value where the deformation takes the voxel.
          else if ((v >= 1.0).all() && (v <= 8.0).all())
          {
            ++inside;
            largestDifference = std::max(largestDifference, std::abs(written - inputValue(sampled)));
          }
        }
    EXPECT_GT(outside, 14 * 14 * 14 - 12 * 12 * 12);
    EXPECT_GT(inside, 6 * 6 * 6);
    EXPECT_LT(largestDifference, 0.05) << "values range over hundreds; a stored value unscaled is off by hundreds";
  }

  TEST_F(OutputFormats, EveryMeshAndPointFormatLandsWholeWithTheMovedPoints)
  {
    std::vector<Eigen::Vector3d> const points = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
    std::vector<Eigen::Vector3i> const faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    struct Case
    {
      char const* name;
      std::string input;
      std::string written; ///< the file the moved input is written to
      bool mesh;
    };
    Case const cases[] = {
        {"PLY mesh", "mesh.ply", "mesh.ply", true},
        {"PLY point set", "cloud.ply", "cloud.ply", false},
        {"point list .xyz", "points.xyz", "points.xyz", false},
        {"point list .txt", "points.txt", "points.txt", false},
        {"OBJ mesh, which is written as PLY", "mesh.obj", "mesh.ply", true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
      Case const& c = cases[i];
      SCOPED_TRACE(c.name);
      std::filesystem::path const input = in() / c.input;
      if (c.input.ends_with(".obj"))
        writeText(input, "v 0 0 0\nv 10 0 0\nv 0 10 0\nv 0 0 10\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
      else if (c.mesh)
        ASSERT_EQ(GeometryFiles::write(Mesh(points, faces), input), "");
      else
        ASSERT_EQ(GeometryFiles::write(PointCloud(points), input), "");
      std::filesystem::path const out = root() / ("out-" + std::to_string(i));
      CommandRun const run = tarvonixIn(root(), "run Test.TranslateGeometry --no-default-plugins --plugin " +
                                                    quoted(TARVONIX_TRANSLATE_PLUGIN) + " --set 'offset=1 -2 3' " +
                                                    quoted(input) + " --output " + quoted(out));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      expectLandedWhole(out, {c.written}, {}, run);

      GeometryFiles::ReadResult const moved = GeometryFiles::read(out / c.written);
      ASSERT_TRUE(moved.data) << moved.error;
      auto const* mesh = dynamic_cast<Mesh const*>(moved.data.get());
      auto const* cloud = dynamic_cast<PointCloud const*>(moved.data.get());
      ASSERT_EQ(mesh != nullptr, c.mesh);
      std::vector<Eigen::Vector3d> const& read = mesh ? mesh->vertices() : cloud->points();
      ASSERT_EQ(read.size(), points.size());
      for (std::size_t p = 0; p < points.size(); ++p)
      {
        EXPECT_LT((read[p] - (points[p] + Eigen::Vector3d(1, -2, 3))).norm(), 1e-9) << p;
      }
      if (mesh)
      {
        EXPECT_EQ(mesh->faces(), faces);
      }
    }
  }
} // namespace OutputFormatsCommandTestFile
