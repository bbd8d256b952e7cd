// SPDX-License-Identifier: Apache-2.0
// A run's files reach the output folder all at once or not at all.
#include "StagedOutputFolder.h"

#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Tarvonix;
using App::StagedOutputFolder;

namespace StagedOutputFolderTestFile
{
  namespace
  {
    // The stream is a temporary, so it is flushed and closed when the statement ends and the next
    // check or commit sees the whole text. An existing file is truncated first, and the parent
    // folder must already exist.
    void writeText(std::filesystem::path const& file, char const* text)
    {
      std::ofstream(file) << text;
    }

    // Reads the file byte by byte through stream buffer iterators, so white space and line ends
    // are kept.
    std::string readText(std::filesystem::path const& file)
    {
      std::ifstream in(file);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Looks one level deep and lists files and folders alike, so a leftover staging folder would
    // show up beside the expected names.
    std::vector<std::string> entriesOf(std::filesystem::path const& folder)
    {
      std::vector<std::string> names;
      for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
      // A directory iterator gives its entries in no specified order; sorting lets the tests
      // compare with a fixed list.
      std::sort(names.begin(), names.end());
      return names;
    }
  } // namespace

  TEST(StagedOutputFolder, FilesReachTheFolderOnlyByCommitAndNothingIsLeftBeside)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base(root.directory().string());
    // Neither "results" nor "out" exists yet, so prepare() has to make the parent itself, and the
    // run has to take it away again.
    std::filesystem::path const folder = base / "results" / "out";
    {
      // The block ends without a commit, so the destructor does the clean-up that the two checks
      // after it look at.
      StagedOutputFolder output(folder);
      ASSERT_EQ(output.prepare(), "");
      // A rename works only within one file system, which a common parent folder makes likely; a
      // system temporary folder could lie on another one.
      EXPECT_EQ(output.staging().parent_path(), std::filesystem::absolute(folder).parent_path())
          << "beside the folder, on its file system";
      writeText(output.staging() / "moving.nii", "pose");
      EXPECT_FALSE(std::filesystem::exists(folder)) << "not before the commit";
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << "a run that does not commit creates no folder";
    EXPECT_FALSE(std::filesystem::exists(base / "results")) << "and leaves no staging folder, nor the parent it made";

    // The second run meets a folder that already holds one file it will replace and one it does
    // not write.
    std::filesystem::create_directories(folder);
    writeText(folder / "moving.nii", "old");
    writeText(folder / "other.txt", "kept");
    {
      // With a trailing slash, parent_path() of ".../results/out/" is ".../results/out" and not
      // ".../results". The slash must therefore be dropped before the staging folder is placed, or
      // it would land inside the output folder.
      StagedOutputFolder output(folder.string() + "/");
      ASSERT_EQ(output.prepare(), "");
      writeText(output.staging() / "moving.nii", "new");
      writeText(output.staging() / "moving.raw", "voxels");
      // Asked before the commit, while the file still lies in staging: the answer is where the
      // file will be, without the extra slash.
      EXPECT_EQ(output.finalPath(output.staging() / "moving.nii"), folder / "moving.nii");
      ASSERT_EQ(output.commit(), "");
    }
    // The commit merges into the folder: the two staged files arrive, and other.txt stays because
    // no staged file has its name.
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{"moving.nii", "moving.raw", "other.txt"}));
    EXPECT_EQ(readText(folder / "moving.nii"), "new");
    EXPECT_EQ(readText(folder / "other.txt"), "kept");
    // Only "out" may remain in the parent, which shows that the staging folder went with the run.
    EXPECT_EQ(entriesOf(base / "results"), std::vector<std::string>{"out"});
  }

  TEST(StagedOutputFolder, AFolderThatCannotBeMadeIsNamedInTheError)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base(root.directory().string());
    writeText(base / "file", "not a folder");
    // "file" is a regular file, so no folder can be made below it; the second case below names the
    // file itself as the output folder.
    StagedOutputFolder output(base / "file" / "out");
    EXPECT_NE(output.prepare().find("cannot create output folder " + (base / "file" / "out").string()),
              std::string::npos);
    StagedOutputFolder onAFile(base / "file");
    EXPECT_EQ(onAFile.prepare(), "cannot write into " + (base / "file").string() + ": it is a file, not a folder");
  }

  TEST(StagedOutputFolder, ARunThatDoesNotCommitRemovesTheParentsItMadeButNotWhatOthersPutThere)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base(root.directory().string());
    {
      // prepare() must create both "a" and "b" here, so both are the run's own to remove when it
      // ends without a commit.
      StagedOutputFolder output(base / "a" / "b" / "out");
      ASSERT_EQ(output.prepare(), "");
      EXPECT_TRUE(std::filesystem::is_directory(base / "a" / "b"));
      writeText(output.staging() / "moving.nii", "pose");
    }
    EXPECT_TRUE(entriesOf(base).empty());
    {
      StagedOutputFolder output(base / "a" / "b" / "out");
      ASSERT_EQ(output.prepare(), "");
      // This file appears in "a" after prepare() made that folder. "b" is still empty and goes,
      // but "a" now holds something that is not the run's and must stay.
      writeText(base / "a" / "other.txt", "another run's");
    }
    EXPECT_EQ(entriesOf(base / "a"), std::vector<std::string>{"other.txt"});
  }

  TEST(StagedOutputFolder, ANameTakenByAFolderStopsTheCommitBeforeAnyFileMoves)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const folder = std::filesystem::path(root.directory().string()) / "out";
    // A folder holds the name that the staged moving.raw needs, so that one file cannot be put in
    // place while moving.nii could be.
    std::filesystem::create_directories(folder / "moving.raw");
    writeText(folder / "moving.nii", "old");
    StagedOutputFolder output(folder);
    ASSERT_EQ(output.prepare(), "");
    writeText(output.staging() / "moving.nii", "new");
    writeText(output.staging() / "moving.raw", "voxels");
    EXPECT_EQ(output.commit(),
              "cannot write " + (folder / "moving.raw").string() + ": a folder of that name is in the way");
    // moving.nii sorts before moving.raw, so a commit that moved files in name order and checked
    // each one as it came would already have replaced it. The old text shows that the names are
    // checked first.
    EXPECT_EQ(readText(folder / "moving.nii"), "old") << "all or nothing";
  }
} // namespace StagedOutputFolderTestFile
