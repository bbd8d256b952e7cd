// SPDX-License-Identifier: Apache-2.0
// What a run finds of a commit that a killed run cut short, and what it does with it.
#include "CommitRecovery.h"
#include "FolderLock.h"

#include "Support/TextFiles.h"
#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

using namespace Tarvonix;
using App::CommitJournal;
using App::CommitRecovery;
using App::FileIdentity;
using Testing::entriesOf;
using Testing::readText;
using Testing::writeText;

namespace CommitRecoveryTestFile
{
  namespace
  {
    class CommitRecoveryTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(m_root.isValid());
        m_folder = std::filesystem::canonical(m_root.directory().stdPath()) / "out";
        std::filesystem::create_directories(staging());
      }
      std::filesystem::path const& folder() const { return m_folder; }
      std::filesystem::path staging() const { return m_folder / ".tarvonix.partial-42"; }

      /// A run's commit of a new "a.nii" over the old one, with its journal in the staging folder, cut short after
      /// the rename when `renamed`, else after the second name of the old file was made.
      CommitJournal commitCutShort(bool renamed) const
      {
        writeText(folder() / "a.nii", "old");
        writeText(staging() / "a.nii", "new");
        CommitJournal journal;
        journal.process = 42;
        journal.steps.push_back({CommitJournal::Kind::Move, folder() / "a.nii", staging() / "a.nii",
                                 FileIdentity::ofEntry(staging() / "a.nii"), staging() / ".previous-0-a.nii",
                                 FileIdentity::ofEntry(folder() / "a.nii")});
        EXPECT_EQ(journal.write(staging()), "");
        EXPECT_EQ(::link((folder() / "a.nii").c_str(), (staging() / ".previous-0-a.nii").c_str()), 0);
        if (renamed)
          std::filesystem::rename(staging() / "a.nii", folder() / "a.nii");
        return journal;
      }

    private:
      Filesystem::TemporaryDirectory m_root{"tarvonix-commit-recovery"};
      std::filesystem::path m_folder;
    };
  } // namespace

  TEST_F(CommitRecoveryTest, WithoutAJournalOnlyAFolderOfStagedFilesGoes)
  {
    writeText(staging() / "moving.nii", "staged");
    CommitRecovery::Outcome const staged = CommitRecovery::recover(staging(), 42);
    EXPECT_TRUE(staged.removed);
    EXPECT_FALSE(std::filesystem::exists(staging()));
    EXPECT_EQ(staged.notes, std::vector<std::string>{"removed the staging folder " + staging().string() +
                                                     " of the run of process 42, which was killed before it put files "
                                                     "in place"});

    // Copies of replaced files without a record of where they belong may be the only ones left.
    std::filesystem::create_directories(staging());
    writeText(staging() / ".previous-0-moving.nii", "the user's image");
    CommitRecovery::Outcome const copies = CommitRecovery::recover(staging(), 42);
    EXPECT_FALSE(copies.removed);
    EXPECT_EQ(readText(staging() / ".previous-0-moving.nii"), "the user's image");
    ASSERT_EQ(copies.notes.size(), 1u);
    EXPECT_TRUE(copies.notes[0].starts_with("kept " + staging().string() + ": a run (process 42) that was killed"))
        << copies.notes[0];
  }

  TEST_F(CommitRecoveryTest, AnUnfinishedCommitIsUndoneAndAFinishedOneCompleted)
  {
    struct Case
    {
      char const* name;
      bool renamed;        ///< the new file was in place when the run was killed
      bool committed;      ///< the journal was marked committed
      bool otherCommitted; ///< the journal of another staging folder of the commit was
      std::string content; ///< of a.nii afterwards
      std::string note;
    };
    std::string const undone = "put back " + (folder() / "a.nii").string() +
                               " as it was before the run of process 42, which was killed while putting its files in place";
    std::string const finished =
        "finished the commit of the run of process 42, which was killed after it had put its files in place";
    Case const cases[] = {
        {"killed before the rename", false, false, false, "old",
         "removed the staging folder " + staging().string() +
             " of the run of process 42, which was killed before it put files in place"},
        {"killed after the rename", true, false, false, "old", undone},
        {"killed after marking the commit", true, true, false, "new", finished},
        {"killed after marking the commit in another folder", true, false, true, "new", finished},
    };
    std::filesystem::path const other = folder().parent_path() / ".tarvonix-results.partial-42";
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::create_directories(staging());
      std::filesystem::create_directories(other);
      CommitJournal journal = commitCutShort(c.renamed);
      // A step in the other folder makes its journal one of the same commit.
      writeText(other / "r.vqr", "record");
      journal.steps.push_back({CommitJournal::Kind::Move, folder().parent_path() / "r.vqr", other / "r.vqr",
                               FileIdentity::ofEntry(other / "r.vqr"), other / ".previous-0-r.vqr", std::nullopt});
      ASSERT_EQ(journal.write(staging()), "");
      ASSERT_EQ(journal.write(other), "");
      if (c.committed)
      {
        ASSERT_EQ(CommitJournal::markCommitted(staging()), "");
      }
      if (c.otherCommitted)
      {
        ASSERT_EQ(CommitJournal::markCommitted(other), "");
      }

      CommitRecovery::Outcome const outcome = CommitRecovery::recover(staging(), 42);
      EXPECT_TRUE(outcome.removed);
      EXPECT_EQ(outcome.notes, std::vector<std::string>{c.note});
      EXPECT_EQ(entriesOf(folder()), std::vector<std::string>{"a.nii"});
      EXPECT_EQ(readText(folder() / "a.nii"), c.content);
      // A finished commit tells the other folder's journal, so that its recovery finishes too.
      std::optional<CommitJournal> const theirs = CommitJournal::read(other);
      ASSERT_TRUE(theirs);
      EXPECT_EQ(theirs->committed, c.committed || c.otherCommitted);
      std::filesystem::remove_all(other);
    }
  }

  TEST_F(CommitRecoveryTest, ACopyThatCannotBePutBackStaysWithItsFolder)
  {
    commitCutShort(true);
    // Somebody put a file of their own in place since.
    std::filesystem::remove(folder() / "a.nii");
    writeText(folder() / "a.nii", "the user's");
    CommitRecovery::Outcome const outcome = CommitRecovery::recover(staging(), 42);
    EXPECT_FALSE(outcome.removed);
    ASSERT_EQ(outcome.notes.size(), 2u);
    EXPECT_EQ(outcome.notes[0], "could not put back " + (folder() / "a.nii").string() +
                                    ": another file took its place; its former file is kept as " +
                                    (staging() / ".previous-0-a.nii").string());
    EXPECT_EQ(readText(folder() / "a.nii"), "the user's");
    EXPECT_EQ(readText(staging() / ".previous-0-a.nii"), "old");
  }

  TEST_F(CommitRecoveryTest, OnlyStagingFoldersOfRunsThatAreOverAreTouched)
  {
    std::filesystem::remove_all(staging());
    std::vector<std::string> const others = {".tarvonix.partial-backup", ".tarvonix.partial-12x", ".tarvonix.partial--5",
                                             ".tarvonix.partial-", "tarvonix.partial-7"};
    for (std::string const& name : others)
      std::filesystem::create_directories(folder() / name);
    std::filesystem::create_directories(folder() / ".tarvonix.partial-43");
    std::filesystem::create_directories(folder() / ".tarvonix.partial-44");
    std::filesystem::create_directories(folder() / ".tarvonix.partial-45");
    App::FolderLock live; // the run of 44 still works: it holds its staging folder
    ASSERT_EQ(live.tryLock(folder() / ".tarvonix.partial-44"), App::FolderLock::Outcome::Locked);

    std::vector<std::string> const notes =
        CommitRecovery::recoverAbandoned(folder(), ".tarvonix.partial-", folder() / ".tarvonix.partial-45", true);
    EXPECT_EQ(notes, std::vector<std::string>{"removed the staging folder " +
                                              (folder() / ".tarvonix.partial-43").string() +
                                              " of the run of process 43, which was killed before it put files in place"});
    std::vector<std::string> expected = others;
    expected.push_back(".tarvonix.partial-44");
    expected.push_back(".tarvonix.partial-45");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(folder()), expected);
  }
} // namespace CommitRecoveryTestFile
