// SPDX-License-Identifier: Apache-2.0
// A run's files reach the output folder all at once or not at all.
#include "App/output/StagedOutputFolder.h"

#include "Support/TextFiles.h"
#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sys/stat.h>

using namespace Tarvonix;
using App::StagedOutputFolder;
using Testing::entriesOf;
using Testing::readText;
using Testing::writeText;


namespace StagedOutputFolderTestFile
{
  /// Commits every file in the staging folder, as the command does with the files it wrote there.
  std::string commitStaged(StagedOutputFolder& output, std::vector<std::filesystem::path> const& inputs = {})
  {
    std::vector<std::filesystem::path> staged;
    for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(output.staging()))
      staged.push_back(entry.path());
    // directory_iterator yields entries in no specified order, so the sort gives the commit the
    // same order of files on each run and each platform.
    std::sort(staged.begin(), staged.end());
    App::FileCommit commit;
    // The plan has to be worked out before planCommit can turn it into steps. Nothing moves until
    // commit, whose returned string is empty on success and otherwise holds the error.
    output.planCommit(commit, output.plan(staged, inputs), staged);
    return output.commit(commit);
  }

  /// A whole run into `output`: stages `files` (name and content), writes the summary that lists them as the command
  /// does and commits; the lines for the user.
  std::vector<std::string> commitRun(StagedOutputFolder& output, std::map<std::string, std::string> const& files,
                                     std::vector<std::filesystem::path> const& inputs = {})
  {
    std::vector<std::filesystem::path> staged;
    for (auto const& [name, content] : files)
    {
      writeText(output.staging() / name, content);
      staged.push_back(output.staging() / name);
    }
    // The plan comes before the summary because the summary's list is built from plan.entries and
    // plan.inputs. summary.txt is therefore not among the planned files, yet the plan still
    // reports on an earlier one. Neither replacements nor refusal is asked here, so a run through
    // this helper may overwrite a user's file or even an input.
    StagedOutputFolder::Plan const plan = output.plan(staged, inputs);
    // section is given the same text that is then written ahead of its result. The fixed time lets
    // the tests spell out whole report lines.
    std::string const text = "Result of Test.Translate:\n";
    writeText(output.staging() / "summary.txt",
              text + App::RunFileList::section(text, "2026-12-14 20:07:10 UTC", plan.entries, plan.inputs));
    // Added after planning but before planCommit, so that the summary is committed together with
    // the files it lists.
    staged.push_back(output.staging() / "summary.txt");
    App::FileCommit commit;
    output.planCommit(commit, plan, staged);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    EXPECT_EQ(output.commit(commit), "");
    return plan.report;
  }

  // The first run writes eight files, each named for what happens to it afterwards. The second
  // writes only other.nii and the summary, which leaves all eight as leftovers it must either
  // remove or keep with a reason.
  TEST(StagedOutputFolder, AnEarlierRunsFileGoesOnlyWhereItStandsAsWrittenAndReplacedNothing)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    // The temporary directory may itself be reached through a symbolic link. Its canonical path
    // keeps the expected paths equal to the resolved ones the class works with.
    std::filesystem::path const folder = std::filesystem::canonical(root.directory().stdPath()) / "out";
    std::filesystem::create_directories(folder);
    // input.nii is there before the first run, which replaces it, so the second run must not treat
    // it as disposable. notes.txt is in no run's list: it stays and gets no report line.
    writeText(folder / "input.nii", "the user's image");
    writeText(folder / "notes.txt", "the user's notes");
    std::map<std::string, std::string> written;
    for (char const* name : {"unchanged.nii", "rewritten.nii", "replaced.nii", "link.nii", "fifo.nii", "folder.nii",
                             "input.nii", "laterInput.nii"})
      written[name] = std::string("written as ") + name;
    {
      // The braces end the first run's hold on the folder. While it lasted, the second prepare
      // would be refused.
      StagedOutputFolder first(folder);
      ASSERT_EQ(first.prepare(), "");
      EXPECT_EQ(commitRun(first, written, {folder / "input.nii"}),
                std::vector<std::string>{"replaced input.nii, which an earlier run did not write"});
    }

    // What others did to the folder since.
    writeText(folder / "rewritten.nii", "WRITTEN AS rewritten.nii"); // the same size, in place
    // Removing the file first makes the next write create a new one instead of filling the old.
    // Equal name, size and bytes are then not enough to pass for the file the run wrote.
    std::filesystem::remove(folder / "replaced.nii");
    writeText(folder / "replaced.nii", "written as replaced.nii"); // the same bytes, another file
    std::filesystem::remove(folder / "link.nii");
    // The target is a regular file the run did write, so a check that followed the link would find
    // a file there. The link must be judged as itself. It stays even when unchanged.nii is removed
    // and leaves it dangling.
    std::filesystem::create_symlink(folder / "unchanged.nii", folder / "link.nii");
    std::filesystem::remove(folder / "fifo.nii");
    // Opening a FIFO for reading blocks until a writer appears, so a check that opened it to
    // compare content would hang this test.
    ASSERT_EQ(::mkfifo((folder / "fifo.nii").c_str(), 0644), 0);
    std::filesystem::remove(folder / "folder.nii");
    std::filesystem::create_directory(folder / "folder.nii");

    // Declared outside the block so that the report outlives the second run, and the folder is
    // listed only after that run's staging folder is gone.
    std::vector<std::string> report;
    {
      StagedOutputFolder second(folder);
      ASSERT_EQ(second.prepare(), "");
      // An input elsewhere: a folder that holds an input of the run loses nothing (see below).
      report = commitRun(second, {{"other.nii", "new"}}, {root.directory().stdPath() / "laterInput.nii"});
    }
    // Shared by the five entries that are no longer what the first run wrote: a FIFO, a folder, a
    // link, a new file and a rewritten one.
    std::string const changed = ": changed since the run of 2026-12-14 20:07:10 UTC wrote it";
    // The replaced file comes first, then the leftovers in name order. other.nii is new and
    // replaces nothing, so it has no line. "for input.nii" names the first run's input, not the
    // second's. The second's input shares the name laterInput.nii but lies in another folder, so
    // it does not protect the file here.
    EXPECT_EQ(
        report,
        (std::vector<std::string>{
            "replaced summary.txt, written by the run of 2026-12-14 20:07:10 UTC for input.nii",
            "kept fifo.nii" + changed,
            "kept folder.nii" + changed,
            "kept input.nii: the run of 2026-12-14 20:07:10 UTC wrote it in place of a file that was there before",
            "removed laterInput.nii, written by the run of 2026-12-14 20:07:10 UTC for input.nii",
            "kept link.nii" + changed,
            "kept replaced.nii" + changed,
            "kept rewritten.nii" + changed,
            "removed unchanged.nii, written by the run of 2026-12-14 20:07:10 UTC for input.nii",
        }));
    // Eight files less the two removed, plus notes.txt, other.nii and summary.txt, makes nine. No
    // staging folder remains among them.
    EXPECT_EQ(entriesOf(folder),
              (std::vector<std::string>{"fifo.nii", "folder.nii", "input.nii", "link.nii", "notes.txt", "other.nii",
                                        "replaced.nii", "rewritten.nii", "summary.txt"}));
  }

  // moving.tvf is untouched since the first run and not written by the second, so elsewhere it
  // would be removed. Here it stays because the second run's inputs lie in the output folder.
  TEST(StagedOutputFolder, AFolderThatHoldsAnInputOfTheRunIsTheUsersAndLosesNothing)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const folder = std::filesystem::canonical(root.directory().stdPath()) / "data";
    std::filesystem::create_directories(folder);
    writeText(folder / "fixed.nii", "the user's fixed image");
    writeText(folder / "moving.nii", "the user's moving image");
    {
      StagedOutputFolder first(folder);
      ASSERT_EQ(first.prepare(), "");
      commitRun(first, {{"moving.nii", "moved"}, {"moving.tvf", "deformation"}},
                {folder / "fixed.nii", folder / "moving.nii"});
    }
    std::vector<std::string> report;
    {
      // Both inputs are spelled differently from the folder, through "." and through "..", so
      // comparing the paths as plain text would miss that they lie inside it.
      StagedOutputFolder second(folder);
      ASSERT_EQ(second.prepare(), "");
      // Reached by another spelling of the folder, as "--output ." from inside it.
      report = commitRun(second, {{"moving.nii", "moved again"}},
                         {folder / "." / "fixed.nii", folder / ".." / "data" / "moving.nii"});
    }
    // The files it writes again are its own to replace, and said to be replaced as any are.
    EXPECT_EQ(report, (std::vector<std::string>{
                          "replaced moving.nii, written by the run of 2026-12-14 20:07:10 UTC",
                          "replaced summary.txt, written by the run of 2026-12-14 20:07:10 UTC",
                          "kept moving.tvf: a run into the folder of its inputs removes nothing",
                      }));
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{"fixed.nii", "moving.nii", "moving.tvf", "summary.txt"}));
    EXPECT_EQ(readText(folder / "moving.tvf"), "deformation");
    EXPECT_EQ(readText(folder / "fixed.nii"), "the user's fixed image");
  }

  // replacements takes bare file names and returns those that would need the user's leave, and
  // refusal turns them into the message. Neither call stages or commits anything.
  TEST(StagedOutputFolder, OnlyAFileThatAnIntactListProvesUnchangedIsReplacedWithoutLeave)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base = std::filesystem::canonical(root.directory().stdPath());
    std::filesystem::path const folder = base / "out";
    std::filesystem::create_directories(folder);
    {
      StagedOutputFolder first(folder);
      ASSERT_EQ(first.prepare(), "");
      commitRun(first, {{"kept.nii", "as written"}, {"edited.tvf", "as written"}}, {base / "input.nii"});
    }
    // Three ways to need leave: a listed file whose content has changed, a file no run listed, and
    // a link in the folder that leads to an input.
    writeText(folder / "edited.tvf", "edited by hand");
    writeText(folder / "own.nii", "the user's");
    writeText(base / "input.nii", "an input");
    std::filesystem::create_symlink(base / "input.nii", folder / "input.nii");

    StagedOutputFolder output(folder);
    ASSERT_EQ(output.prepare(), "");
    std::vector<std::filesystem::path> const inputs = {base / "input.nii"};
    std::vector<StagedOutputFolder::Replacement> const found =
        output.replacements({"kept.nii", "edited.tvf", "own.nii", "missing.nii", "input.nii", "summary.txt"}, inputs);
    // Of six names, kept.nii and summary.txt are as the first run wrote them and missing.nii does
    // not exist. The other three come back in the order they were asked for.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].name, "edited.tvf");
    EXPECT_EQ(found[1].name, "own.nii");
    EXPECT_EQ(found[2].name, "input.nii") << "a link to an input is that input";
    EXPECT_EQ(found[2].input, base / "input.nii");
    // The input is named first although it is last in found, since replacing it is the graver
    // loss. The rest are joined with "and" and take the plural "them".
    EXPECT_EQ(output.refusal(found), "--output " + folder.string() + " would replace the input " +
                                         (base / "input.nii").string() +
                                         ", and edited.tvf and own.nii, which no earlier run into it wrote as they are "
                                         "now; choose another folder, or add --overwrite to replace them");

    // A summary edited by hand proves nothing, itself included.
    writeText(folder / "summary.txt", readText(folder / "summary.txt") + "a note\n");
    // kept.nii itself has not changed since the call above, but the list that vouched for it has.
    // The same object gives a new answer, so the summary's state at the time of the call counts,
    // not its state at prepare.
    std::vector<StagedOutputFolder::Replacement> const unproven = output.replacements({"kept.nii", "summary.txt"}, {});
    ASSERT_EQ(unproven.size(), 2u);
    // Passing one replacement checks the singular wording, "it" instead of "them".
    EXPECT_EQ(output.refusal({unproven[1]}), "--output " + folder.string() +
                                                 " would replace summary.txt, which no earlier run into it wrote as it "
                                                 "is now; choose another folder, or add --overwrite to replace it");
  }

  TEST(StagedOutputFolder, FilesReachTheFolderOnlyByCommitAndNothingIsLeftBeside)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base = std::filesystem::canonical(root.directory().stdPath());
    // Neither results nor out exists yet, so prepare has to make both, and a run that does not
    // commit has to take both away again.
    std::filesystem::path const folder = base / "results" / "out";
    {
      StagedOutputFolder output(folder);
      ASSERT_EQ(output.prepare(), "");
      // A rename works only within one file system, so staging inside the folder lets files be
      // moved into place without being copied.
      EXPECT_EQ(output.staging().parent_path(), folder) << "inside the folder, on its file system";
      writeText(output.staging() / "moving.nii", "pose");
      EXPECT_EQ(entriesOf(folder), std::vector<std::string>{output.staging().filename().string()})
          << "nothing but the staging folder before the commit";
    }
    EXPECT_FALSE(std::filesystem::exists(base / "results")) << "a run that does not commit leaves no folder it made";

    std::filesystem::create_directories(folder);
    writeText(folder / "moving.nii", "old");
    writeText(folder / "other.txt", "kept");
    {
      // With the trailing slash the path has an empty last component. finalPath must still give
      // folder / "moving.nii", and does so even after the commit has moved the staged file away.
      StagedOutputFolder output(folder.string() + "/");
      ASSERT_EQ(output.prepare(), "");
      writeText(output.staging() / "moving.nii", "new");
      writeText(output.staging() / "moving.raw", "voxels");
      ASSERT_EQ(commitStaged(output), "");
      EXPECT_EQ(output.finalPath(output.staging() / "moving.nii"), folder / "moving.nii");
    }
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{"moving.nii", "moving.raw", "other.txt"}));
    EXPECT_EQ(readText(folder / "moving.nii"), "new");
    EXPECT_EQ(readText(folder / "other.txt"), "kept");
    // The parent is listed as well, so anything the run had put next to the folder instead of
    // inside it would show.
    EXPECT_EQ(entriesOf(base / "results"), std::vector<std::string>{"out"});
  }

  TEST(StagedOutputFolder, AFolderThatCannotBeMadeIsNamedInTheError)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base = std::filesystem::canonical(root.directory().stdPath());
    writeText(base / "file", "not a folder");
    StagedOutputFolder output(base / "file" / "out");
    // Only the start of the message is compared, as a parent that is a regular file makes the
    // creation itself fail. In the next case the output path is the file, and the whole message is
    // fixed.
    EXPECT_NE(output.prepare().find("cannot create output folder " + (base / "file" / "out").string()),
              std::string::npos);
    StagedOutputFolder onAFile(base / "file");
    EXPECT_EQ(onAFile.prepare(), "cannot write into " + (base / "file").string() + ": it is a file, not a folder");
  }

  TEST(StagedOutputFolder, ARunThatDoesNotCommitRemovesTheFoldersItMadeButNotWhatOthersPutThere)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base = std::filesystem::canonical(root.directory().stdPath());
    {
      // Three levels are missing, and all three must go again, even though a staged file still
      // lies in the innermost one.
      StagedOutputFolder output(base / "a" / "b" / "out");
      ASSERT_EQ(output.prepare(), "");
      EXPECT_TRUE(std::filesystem::is_directory(base / "a" / "b" / "out"));
      writeText(output.staging() / "moving.nii", "pose");
    }
    EXPECT_TRUE(entriesOf(base).empty());
    {
      StagedOutputFolder output(base / "a" / "b" / "out");
      ASSERT_EQ(output.prepare(), "");
      // This file lands in a folder that prepare made. On the way out, out and b can go, but a is
      // no longer empty and must stay with other.txt in it.
      writeText(base / "a" / "other.txt", "another run's");
    }
    EXPECT_EQ(entriesOf(base / "a"), std::vector<std::string>{"other.txt"});
  }

  TEST(StagedOutputFolder, TheFolderIsResolvedAsTheFileSystemResolvesIt)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base = std::filesystem::canonical(root.directory().stdPath());
    std::filesystem::create_directories(base / "real" / "deep");
    std::filesystem::create_directory_symlink(base / "real" / "deep", base / "link");
    struct Case
    {
      std::filesystem::path given;
      std::filesystem::path resolved;
    };
    // In order: a missing folder followed by ".." cancels out; "." and a trailing slash are
    // dropped; ".." after a link leads to the parent of its target, real and not base; and a
    // missing name below a link cancels out only after the link has been followed to real/deep.
    Case const cases[] = {
        {base / "missing" / "..", base},
        {base / "real" / "." / "", base / "real"},
        {base / "link" / "..", base / "real"}, // the link's target's parent, as the kernel walks it
        {base / "link" / "new" / ".." / "x", base / "real" / "deep" / "x"},
    };
    for (Case const& c : cases)
      EXPECT_EQ(StagedOutputFolder::resolve(c.given), c.resolved) << c.given;
  }

  TEST(StagedOutputFolder, ASecondOutputFolderOnTheSameFolderIsRefusedWhileTheFirstHoldsIt)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const folder = std::filesystem::canonical(root.directory().stdPath()) / "out";
    // Held by pointer so that the first can be destroyed in mid-test while the second, refused one
    // is still alive.
    auto first = std::make_unique<StagedOutputFolder>(folder);
    ASSERT_EQ(first->prepare(), "");
    // Another spelling of the same folder must meet the same hold, while the message quotes the
    // path as it was given.
    StagedOutputFolder second(folder / "." / "");
    EXPECT_NE(second.prepare().find("output folder " + (folder / "." / "").string() + " is in use by another tarvonix run"),
              std::string::npos);
    writeText(first->staging() / "moving.nii", "first");
    ASSERT_EQ(commitStaged(*first), "") << "the refused one did no harm";
    first.reset();
    StagedOutputFolder third(folder);
    EXPECT_EQ(third.prepare(), "") << "free again once the first is done";
  }

  TEST(StagedOutputFolder, ANameTakenByAFolderStopsTheCommitBeforeAnyFileMoves)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-staged");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const folder = std::filesystem::canonical(root.directory().stdPath()) / "out";
    // moving.nii sorts before moving.raw, so a commit that looked for obstacles only as it reached
    // each file would already have replaced moving.nii when it met this folder.
    std::filesystem::create_directories(folder / "moving.raw");
    writeText(folder / "moving.nii", "old");
    StagedOutputFolder output(folder);
    ASSERT_EQ(output.prepare(), "");
    writeText(output.staging() / "moving.nii", "new");
    writeText(output.staging() / "moving.raw", "voxels");
    EXPECT_EQ(commitStaged(output),
              "cannot write " + (folder / "moving.raw").string() + ": a folder of that name is in the way");
    EXPECT_EQ(readText(folder / "moving.nii"), "old") << "all or nothing";
  }

  // The steps cover an overwrite, a new file and a removal, followed by one that fails, so each
  // kind of undo is needed: old content back, new file withdrawn, removed file restored.
  TEST(FileCommit, AStepThatFailsUndoesEveryStepBeforeIt)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-commit");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const folder = std::filesystem::canonical(root.directory().stdPath());
    std::filesystem::create_directories(folder / "staging");
    writeText(folder / "a.nii", "old a");
    writeText(folder / "earlier.txt", "an earlier run's");
    writeText(folder / "staging" / "a.nii", "new a");
    writeText(folder / "staging" / "b.nii", "new b");
    App::FileCommit commit;
    commit.move(folder / "staging" / "a.nii", folder / "a.nii");
    commit.move(folder / "staging" / "b.nii", folder / "b.nii");
    // The removal must stay reversible until the last step has succeeded. It is given the staging
    // folder as its second argument, on the same file system as the file.
    commit.remove(folder / "earlier.txt", folder / "staging");
    commit.remove(folder / "vanished.txt", folder / "staging"); // fails: another program removed it meanwhile
    std::string const error = commit.run();
    EXPECT_NE(error.find("cannot remove " + (folder / "vanished.txt").string() + " in place"), std::string::npos)
        << error;
    EXPECT_NE(error.find("the files the run would have replaced are as they were"), std::string::npos) << error;
    // b.nii is gone from the folder again, and earlier.txt is back although its own removal had
    // not failed.
    EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{"a.nii", "earlier.txt", "staging"}));
    EXPECT_EQ(readText(folder / "a.nii"), "old a");
    EXPECT_EQ(readText(folder / "earlier.txt"), "an earlier run's");
  }
} // namespace StagedOutputFolderTestFile
