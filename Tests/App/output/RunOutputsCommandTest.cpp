// SPDX-License-Identifier: Apache-2.0
// What a run leaves on the disk: a run that fails or is refused leaves nothing that looks like a result, and every
// place it would write to is checked before it starts; a successful run's files appear whole, under their own names.
#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace RunOutputsCommandTestFile
{
  namespace
  {
    /// The names in a folder, sorted; none when it does not exist.
    std::optional<std::vector<std::string>> entriesOf(std::filesystem::path const& folder)
    {
      // A missing folder and an empty one must stay distinct, since an empty folder left by a
      // refused run is a failure. Some callers pass the path of a results file that must not
      // exist; if it did, the iterator below would throw on it and fail the test.
      if (!std::filesystem::exists(folder))
        return std::nullopt;
      std::vector<std::string> names;
      for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
      // A directory is listed in no particular order, and callers compare with lists written in
      // sorted order.
      std::sort(names.begin(), names.end());
      return names;
    }

    /// Every staging folder or temporary file left anywhere below `root`.
    std::vector<std::string> leftoversBelow(std::filesystem::path const& root)
    {
      std::vector<std::string> found;
      // The file name alone is searched, not the whole path, so a matching piece in the path of
      // `root` itself does not count.
      for (std::filesystem::directory_entry const& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().filename().string().find(".partial-") != std::string::npos ||
            entry.path().filename().string().find(".tmp") != std::string::npos)
          found.push_back(entry.path().string());
      return found;
    }

    /// A textured 16³ volume of 2 mm voxels, so that a demons run has something to push.
    void writeVolume(std::filesystem::path const& file, double shiftVoxels)
    {
      constexpr int kSize = 16;
      auto image = std::make_unique<TypedImage<float>>(kSize, kSize, kSize);
      float* voxel = image->pointer();
      // One pointer walks the whole volume, so x has to be the innermost loop and z the outermost.
      // A positive shift moves the sine pattern towards larger x: 1.5 voxels at 2 mm each are 3
      // mm.
      for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x)
            *voxel++ = static_cast<float>(100.0 * std::sin(0.5 * (x - shiftVoxels)) * std::cos(0.4 * y) + 10.0 * z);
      image->setSpacing(Eigen::Vector3d::Constant(2.0), true);
      // A failed ASSERT returns from this helper alone; the calling test goes on.
      ASSERT_EQ(ImageFiles::write(SharedImageSet(std::move(image)), file), "");
    }

    // Each test gets its own small tree with an input, a regular file, a file that is no results
    // file, and a folder with earlier contents. The commands run against it, and afterwards the
    // tree is compared with what was there before. The input is called input.tvf, the name the run
    // also gives its output, so writing into the inputs' folder would replace it.
    class RunOutputs : public ::testing::Test
    {
    protected:
      // What is created here is also written out in the expected lists: a new entry in the root,
      // in `in` or in `kept` has to be added to the checks that name their contents.
      void SetUp() override
      {
        ASSERT_TRUE(m_root.isValid());
        std::filesystem::create_directories(inputs());
        ASSERT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(4, 3, 2)), input()), "");
        std::ofstream(root() / "afile.txt") << "a regular file\n";
        std::ofstream(root() / "junk.vqr") << "not a results file\n";
        std::filesystem::create_directories(root() / "kept");
        std::ofstream(root() / "kept" / "earlier.txt") << "an earlier run's file\n";
      }

      std::filesystem::path root() const { return std::filesystem::path(m_root.directory().string()); }
      std::filesystem::path inputs() const { return root() / "in"; }
      std::filesystem::path input() const { return inputs() / "input.tvf"; }
      /// A command that must fail or be refused, what it must say, and a place it must leave as it was.
      struct BadOutputCase
      {
        char const* name;
        std::string arguments;
        // Besides being checked, this sorts the rows: 1 marks a run that started and failed, other
        // values a refusal. The status of the algorithm is separate and appears in the message, so
        // failWith=2 still ends with exit code 1.
        int exitCode;
        std::string message;
        // May also be the path of a results file, with `contents` none, to check that the file was
        // not created.
        std::filesystem::path checkedFolder;
        std::optional<std::vector<std::string>> contents; ///< none: the folder must not exist
        /// Refused once the run shows which inputs it changed, before any file is written: the command line does not
        /// know which inputs the test plugin changes.
        bool refusedAfterTheRun = false;
      };

      /// One table for every bad output; the tests below run the rows of one kind each, to keep each test short.
      std::vector<BadOutputCase> badOutputCases() const
      {
        // The rows are built on each call because their paths lie below the temporary root of the
        // running test.
        std::vector<std::string> const inputFolder = {"input.tvf"};
        std::vector<std::string> const keptFolder = {"earlier.txt"};
        std::string const in = quoted(input()) + " ";
        // For a nested output folder the topmost missing parent is checked: with a/b/c it is `a`,
        // which catches parents created before the failure. Where the bad path is a regular file,
        // `kept` is checked instead, as a file has no entries to list. The row with a good
        // --output and a bad --record-results checks that the output folder is not created either.
        return {
            {"a failed run into a new folder",
             translate() + "--set failWith=3 " + in + "--output " + quoted(root() / "new"), 1,
             "nothing was written to " + (root() / "new").string(), root() / "new", std::nullopt},
            {"a failed run into a folder with files",
             translate() + "--set failWith=2 " + in + "--output " + quoted(root() / "kept"), 1,
             "failed with status 2 (invalid input)", root() / "kept", keptFolder},
            {"a failed run records no result",
             translate(true) + "--set failWith=3 " + in + "--record-results " + quoted(root() / "new.vqr"), 1,
             "failed with status 3", root() / "new.vqr", std::nullopt},
            {"a failed run does not create the folder's parents",
             translate() + "--set failWith=3 " + in + "--output " + quoted(root() / "a" / "b" / "c"), 1,
             "failed with status 3", root() / "a", std::nullopt},
            {"output into the inputs' folder", translate() + in + "--output " + quoted(inputs()), 2,
             "would replace the input " + input().string() + "; choose another folder, or add --overwrite", inputs(),
             inputFolder, true},
            {"output into the inputs' folder by another name",
             translate() + in + "--output " + quoted(root() / "in" / "." / ""), 2, "add --overwrite", inputs(),
             inputFolder, true},
            {"output onto a regular file", translate() + in + "--output " + quoted(root() / "afile.txt"), 4,
             "cannot write into " + (root() / "afile.txt").string() + ": it is a file, not a folder", root() / "kept",
             keptFolder},
            {"output under a regular file", translate() + in + "--output " + quoted(root() / "afile.txt" / "out"), 4,
             "cannot create output folder " + (root() / "afile.txt" / "out").string() + ": " +
                 (root() / "afile.txt").string() + " is a file, not a folder",
             root() / "kept", keptFolder},
            {"results onto junk",
             translate(true) + in + "--output " + quoted(root() / "new") + " --record-results " +
                 quoted(root() / "junk.vqr"),
             4, (root() / "junk.vqr").string() + " is not a registration results file; it was left untouched",
             root() / "new", std::nullopt},
            {"results under a regular file",
             translate(true) + in + "--record-results " + quoted(root() / "afile.txt" / "study.vqr"), 4,
             "cannot record results in " + (root() / "afile.txt" / "study.vqr").string() + ": " +
                 (root() / "afile.txt").string() + " is not a folder",
             root() / "afile.txt" / "study.vqr", std::nullopt},
            {"results in a missing folder",
             translate(true) + in + "--record-results " + quoted(root() / "none" / "study.vqr"), 4,
             (root() / "none").string() + " does not exist", root() / "none", std::nullopt},
            {"results onto a folder", translate(true) + in + "--record-results " + quoted(root() / "kept"), 4,
             "cannot record results in " + (root() / "kept").string() + ": it is not a file", root() / "kept",
             keptFolder},
        };
      }

      /// Runs the rows that `selected` picks and checks that each left everything as it was.
      void expectPlacesLeftAsTheyWere(bool (*selected)(BadOutputCase const&)) const
      {
        std::vector<std::string> const inputFolder = {"input.tvf"};
        // Counts the rows that ran, so that a selector matching none fails the test instead of
        // passing without a check.
        int ran = 0;
        for (BadOutputCase const& c : badOutputCases())
        {
          if (!selected(c))
            continue;
          ++ran;
          SCOPED_TRACE(c.name);
          // The rows run one after another in the same tree, so each relies on the ones before it
          // having changed nothing.
          CommandRun const run = tarvonix(c.arguments);
          EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
          EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
          // A run reports each file it writes with "wrote " and the path, as the test of
          // successful runs checks, so the word must not appear here.
          EXPECT_EQ(run.output.find("wrote "), std::string::npos) << run.output;
          // translate() makes the plugin warn while it runs, so a missing warning shows that the
          // algorithm was not started. Failed runs and rows refused after the run did start it and
          // are left out.
          if (c.exitCode != 1 && !c.refusedAfterTheRun)
          {
            EXPECT_EQ(run.output.find("a warning while the bar is drawn"), std::string::npos)
                << "refused before the algorithm ran\n"
                << run.output;
          }
          EXPECT_EQ(entriesOf(c.checkedFolder), c.contents);
          EXPECT_EQ(entriesOf(inputs()), inputFolder) << "the input is untouched";
          EXPECT_EQ(leftoversBelow(root()), std::vector<std::string>());
        }
        ASSERT_GT(ran, 0);
        // The per-row checks look at one place each; this catches anything new in the root,
        // wherever it came from.
        EXPECT_EQ(entriesOf(root()), (std::vector<std::string>{"afile.txt", "in", "junk.vqr", "kept"}))
            << "no run left a folder or a file of its own";
      }

      // This and the next two selectors put each row into exactly one group, so that the three
      // tests together cover the whole table. They are static because they are passed as plain
      // function pointers.
      static bool isFailedRun(BadOutputCase const& c) { return c.exitCode == 1; }
      static bool refusesResults(BadOutputCase const& c)
      {
        // A row that gives both --output and --record-results counts as a results row. The failed
        // run that records results has exit code 1 and stays with the failed runs.
        return c.exitCode != 1 && c.arguments.find("--record-results") != std::string::npos;
      }
      static bool refusesOutput(BadOutputCase const& c) { return c.exitCode != 1 && !refusesResults(c); }
      /// The translate test plugin alone, with the registration plugin where results are to be recorded.
      static std::string translate(bool withResults = false)
      {
        // The string ends in a space so that callers can append further arguments directly. The
        // single quotes keep the three numbers of the offset together as one argument; the test of
        // successful runs expects exactly this offset in the image.
        return "run Test.Translate --no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN) +
               (withResults ? " --plugin " + quoted(TARVONIX_REG_PLUGIN) : std::string()) +
               " --set 'offset=1 2 3' --set makeOutput=true --set warnWhileRunning=true ";
      }

    private:
      Filesystem::TemporaryDirectory m_root{"tarvonix-outputs"};
    };
  } // namespace

  TEST_F(RunOutputs, AFailedRunWritesNoFileAndRecordsNoResult)
  {
    expectPlacesLeftAsTheyWere(isFailedRun);
  }

  TEST_F(RunOutputs, AnOutputFolderThatCannotTakeTheFilesOrWouldReplaceAnInputIsRefusedBeforeAnythingIsWritten)
  {
    // Refusal comes at two moments here: a path that cannot be a folder is refused before the
    // algorithm starts, while the clash with an input shows after it has run. In both cases no
    // file may have been written.
    expectPlacesLeftAsTheyWere(refusesOutput);
  }

  TEST_F(RunOutputs, AResultsFileThatCannotTakeTheResultIsRefusedBeforeTheRun)
  {
    expectPlacesLeftAsTheyWere(refusesResults);
  }

  TEST_F(RunOutputs, RegistrationsThatFailWriteNothing)
  {
    writeVolume(root() / "fixed.nii.gz", 0.0);
    writeVolume(root() / "moving.nii.gz", 1.5);
    std::ofstream(root() / "fixed.xyz") << "0 0 0\n10 0 0\n0 10 0\n0 0 10\n10 10 0\n";
    // The second point is the bad one. Points are counted from 0, so the message below calls it
    // point 1.
    std::ofstream(root() / "nan.xyz") << "0 0 0\nnan 0 0\n0 10 0\n0 0 10\n10 10 0\n";
    struct Case
    {
      char const* name;
      std::string arguments;
      std::vector<int> exitCodes; ///< a refusal of the settings (2) or the inputs (3) writes nothing either
      std::string message;
    };
    Case const cases[] = {
        {"demons with a weight of NaN",
         "run Reg.ImageRegistration --set Mode=Demons --set Demons/alpha=nan --set Demons/maxIterations=5 " +
             quoted(root() / "fixed.nii.gz") + " " + quoted(root() / "moving.nii.gz"),
         {2},
         "'nan' is not a valid value for Demons/alpha"},
        {"points with NaN coordinates, refused before the run",
         "run Reg.DeformableIcpAlgorithm " + quoted(root() / "fixed.xyz") + " " + quoted(root() / "nan.xyz"),
         {3},
         "point 1 of the moving point set 'nan' lies at (nan, 0, 0) mm"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Every case gives both an output folder and a results file, so one run checks that neither
      // is created.
      CommandRun const run = tarvonix(c.arguments + " --output " + quoted(root() / "o") + " --record-results " +
                                      quoted(root() / "study.vqr"));
      EXPECT_NE(std::find(c.exitCodes.begin(), c.exitCodes.end(), run.exitCode), c.exitCodes.end()) << run.output;
      EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
      if (run.exitCode == 1)
      {
        EXPECT_NE(run.output.find("nothing was written to " + (root() / "o").string()), std::string::npos)
            << run.output;
      }
      EXPECT_FALSE(std::filesystem::exists(root() / "o"));
      EXPECT_FALSE(std::filesystem::exists(root() / "study.vqr"));
      EXPECT_EQ(leftoversBelow(root()), std::vector<std::string>());
    }
  }

  TEST_F(RunOutputs, ASuccessfulRunsFilesAppearWholeAndNoTemporaryNameRemains)
  {
    struct Case
    {
      char const* name;
      std::string arguments;
      std::filesystem::path folder;
      std::vector<std::string> contents;
    };
    // The lists are complete: the run adds its three files, and what was in the folder before,
    // such as earlier.txt, must still be there.
    Case const cases[] = {
        {"a new folder two levels down",
         "--output " + quoted(root() / "a" / "out"),
         root() / "a" / "out",
         {"input.tvf", "marker.tvf", "summary.txt"}},
        {"a folder with an earlier run's file",
         "--output " + quoted(root() / "kept"),
         root() / "kept",
         {"earlier.txt", "input.tvf", "marker.tvf", "summary.txt"}},
        {"the inputs' folder, allowed",
         "--overwrite --output " + quoted(inputs()),
         inputs(),
         {"input.tvf", "marker.tvf", "summary.txt"}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // The case with --overwrite replaces the input with the moved image. Writing it anew each
      // time gives every case an image without the offset, so the translation expected below does
      // not depend on the order of the cases.
      ASSERT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(4, 3, 2)), input()), "");
      CommandRun const run = tarvonix(translate() + quoted(input()) + " " + c.arguments);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_NE(run.output.find("wrote " + (c.folder / "input.tvf").string()), std::string::npos) << run.output;
      EXPECT_EQ(entriesOf(c.folder), c.contents);
      EXPECT_EQ(leftoversBelow(root()), std::vector<std::string>());
      ImageFiles::ReadResult moved = ImageFiles::read(c.folder / "input.tvf");
      // Reading the file back shows that it is whole, not just present under its name. The ASSERT
      // is needed because the next line dereferences the data.
      ASSERT_TRUE(moved.data) << moved.error;
      // The first three rows of the last column of the 4×4 matrix hold the translation.
      Eigen::Vector3d const translation = moved.data->matrixToWorld().block<3, 1>(0, 3);
      EXPECT_TRUE(translation.isApprox(Eigen::Vector3d(1, 2, 3))) << translation.transpose();
      ImageFiles::ReadResult marker = ImageFiles::read(c.folder / "marker.tvf");
      ASSERT_TRUE(marker.data) << marker.error;
      // The marker has 2×2×1 voxels and the input 4×3×2, so files written under each other's names
      // would be noticed.
      EXPECT_EQ(marker.data->get(0)->descriptor().size(), Eigen::Vector3i(2, 2, 1));
    }
  }
} // namespace RunOutputsCommandTestFile
