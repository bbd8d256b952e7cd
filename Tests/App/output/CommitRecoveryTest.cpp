// SPDX-License-Identifier: Apache-2.0
// What a run finds of a commit that a killed run cut short, and what it does with it.
#include "App/output/CommitDecision.h"
#include "App/output/CommitRecovery.h"
#include "App/output/FolderLock.h"

#include "Support/TextFiles.h"
#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace Tarvonix;
using App::CommitDecision;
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
    // Plants in a temporary folder what a killed run of process 42 leaves behind, runs the
    // recovery on it, and checks the notes, the remaining names and the file contents. The fixture
    // supplies the folders and one replacement of a.nii, cut short before or after its rename. The
    // tests then vary the journal, its marks, the other half of the commit or the files on disk
    // before they call the recovery. The last two tests need no fixture: they check the staging
    // names that tie a folder to a process, and the lock that tells a working run from a dead one.
    class CommitRecoveryTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(m_root.isValid());
        // The links of the temporary path are resolved first, so that the paths built from m_base
        // can be compared as text with those in the notes.
        m_base = std::filesystem::canonical(m_root.directory().stdPath());
        m_folder = m_base / "out";
        // Creates "out" as well, since the staging folder lies inside it; a test can write into
        // either at once.
        std::filesystem::create_directories(staging());
      }
      std::filesystem::path const& base() const { return m_base; }
      std::filesystem::path const& folder() const { return m_folder; }
      // The number at the end is the process whose run staged here, so it has to agree with the 42
      // in the journals and in the calls to recover. The path is put together on each call and
      // does not follow a folder that a test has renamed.
      std::filesystem::path staging() const { return m_folder / ".tarvonix.partial-42"; }

      /// A run's commit of a new "a.nii" over the old one, with its journal in the staging folder, cut short after
      /// the rename when `renamed`, else after the second name of the old file was made.
      CommitJournal commitCutShort(bool renamed) const
      {
        // The contents "old" and "new" tell afterwards which of the two files has the name a.nii.
        writeText(folder() / "a.nii", "old");
        writeText(staging() / "a.nii", "new");
        CommitJournal journal;
        journal.process = 42;
        journal.commit = "c1";
        // The step holds the target name, the staged name with the identity of that file, and the
        // name of the kept copy with the identity of the file to be replaced. Both identities are
        // taken while the files still lie where they began: after the rename, the staged one is
        // that of the a.nii in the folder and the former one that of the kept copy.
        journal.steps.push_back({CommitJournal::Kind::Move, "a.nii", "a.nii",
                                 FileIdentity::ofEntry(staging() / "a.nii"), ".previous-0-a.nii",
                                 FileIdentity::ofEntry(folder() / "a.nii")});
        EXPECT_EQ(journal.write(staging()), "");
        // A hard link gives the old file a second name instead of copying it, so the kept copy is
        // the very file whose identity the step records, and a.nii is at no moment missing from
        // the folder.
        EXPECT_EQ(::link((folder() / "a.nii").c_str(), (staging() / ".previous-0-a.nii").c_str()), 0);
        // The rename replaces the name a.nii in one step. The old file lives on under its second
        // name in the staging folder, which is what an undo puts back.
        if (renamed)
          std::filesystem::rename(staging() / "a.nii", folder() / "a.nii");
        // Returned so that a test can add to the journal and write it again. Its step keeps the
        // identities from before the rename, which could not be taken from the same paths now.
        return journal;
      }

      /// Turns the journal in `folder` into one of the earlier version, which found the other journals of its commit
      /// by the paths of its "other" lines and had no decision line.
      static void makeOfTheEarlierVersion(std::filesystem::path const& folder)
      {
        std::string text = readText(folder / CommitJournal::g_fileName);
        // A failed ASSERT leaves this helper alone, which has to return void for it; the calling
        // test goes on.
        ASSERT_TRUE(text.starts_with("tarvonix commit journal 3\n"));
        text.replace(0, std::string("tarvonix commit journal 3").size(), "tarvonix commit journal 2");
        std::size_t const decision = text.find("decision\t");
        ASSERT_NE(decision, std::string::npos);
        // The count takes in the line break: with "decision" at 40 and the break at 60, 60 + 1 -
        // 40 = 21 characters go, and the next line moves up without leaving an empty one.
        text.erase(decision, text.find('\n', decision) + 1 - decision);
        writeText(folder / CommitJournal::g_fileName, text);
      }

    private:
      Filesystem::TemporaryDirectory m_root{"tarvonix-commit-recovery"};
      std::filesystem::path m_base;
      std::filesystem::path m_folder;
    };
  } // namespace

  // The two halves differ in the kind of file the folder holds. A staged file can be made again by
  // another run, so its folder is deleted; a name beginning with .previous- marks a user's file,
  // so the folder stays even though nothing tells where the file belongs.
  TEST_F(CommitRecoveryTest, WithoutAJournalOnlyAFolderOfStagedFilesGoes)
  {
    writeText(staging() / "moving.nii", "staged");
    CommitRecovery::Outcome const staged = CommitRecovery::recover(staging(), 42);
    EXPECT_TRUE(staged.removed);
    EXPECT_FALSE(std::filesystem::exists(staging()));
    // The whole list is compared, so a second note would fail the test too.
    EXPECT_EQ(staged.notes, std::vector<std::string>{"removed the staging folder " + staging().string() +
                                                     " of the run of process 42, which was killed before it put files "
                                                     "in place"});

    // Copies of replaced files without a record of where they belong may be the only ones left.
    std::filesystem::create_directories(staging());
    writeText(staging() / ".previous-0-moving.nii", "the user's image");
    CommitRecovery::Outcome const copies = CommitRecovery::recover(staging(), 42);
    EXPECT_FALSE(copies.removed);
    EXPECT_EQ(readText(staging() / ".previous-0-moving.nii"), "the user's image");
    // Fatal, because the next check reads notes[0], which does not exist in an empty list.
    ASSERT_EQ(copies.notes.size(), 1u);
    EXPECT_TRUE(copies.notes[0].starts_with("kept " + staging().string() + ": a run (process 42) that was killed"))
        << copies.notes[0];
  }

  // Each case sets up two staging folders of one commit, whose journals name each other, and
  // recovers the first. A mark in either journal makes the commit a finished one; without one,
  // what was renamed is undone. Two further commits then show which journals are not taken for the
  // other half.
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
    std::string const finished = "finished the commit of the run of process 42, which was killed after it had put its "
                                 "files in place: " +
                                 (folder() / "a.nii").string() + " stays as it wrote it";
    // The flags stand for renamed, committed and otherCommitted. In the first case a.nii was not
    // replaced yet, so there is nothing to put back and the note speaks of a removed folder alone.
    // The second has the new file in place but no mark, so "old" returns. In the last two a single
    // mark, here or in the other folder, is enough for "new" to stay.
    Case const cases[] = {
        {"killed before the rename", false, false, false, "old",
         "removed the staging folder " + staging().string() +
             " of the run of process 42, which was killed before it put files in place"},
        {"killed after the rename", true, false, false, "old", undone},
        {"killed after marking the commit", true, true, false, "new", finished},
        {"killed after marking the commit in another folder", true, false, true, "new", finished},
    };
    // The commit's other staging folder, beside a results file in the folder above. The journals are of the earlier
    // version, which found each other by their paths: they are read as they were.
    std::filesystem::path const other = base() / ".tarvonix-results.partial-42";
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Made anew for each case, as the recovery of the one before removed it; with it went the
      // kept copy, whose name the link in commitCutShort needs free.
      std::filesystem::create_directories(staging());
      std::filesystem::create_directories(other);
      CommitJournal journal = commitCutShort(c.renamed);
      journal.others = {other};
      // Replaces the journal that commitCutShort wrote, which did not name the other folder yet.
      ASSERT_EQ(journal.write(staging()), "");
      writeText(other / "r.vqr", "record");
      CommitJournal theirs;
      theirs.process = 42;
      // The two halves belong together by this name. A path to the other folder alone does not
      // join them, as the stranger below shows.
      theirs.commit = journal.commit;
      theirs.others = {staging()};
      // No former file is given: r.vqr is new, and it is still staged, so this half has put
      // nothing in place.
      theirs.steps.push_back({CommitJournal::Kind::Move, "r.vqr", "r.vqr", FileIdentity::ofEntry(other / "r.vqr"),
                              ".previous-0-r.vqr", std::nullopt});
      ASSERT_EQ(theirs.write(other), "");
      makeOfTheEarlierVersion(staging());
      makeOfTheEarlierVersion(other);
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
      // With a.nii as the only entry left, both the staging folder and the kept copy in it are
      // gone.
      EXPECT_EQ(entriesOf(folder()), std::vector<std::string>{"a.nii"});
      EXPECT_EQ(readText(folder() / "a.nii"), c.content);
      // A finished commit tells the other folder's journal, so that its recovery finishes too.
      std::optional<CommitJournal> const read = CommitJournal::read(other).journal;
      ASSERT_TRUE(read);
      EXPECT_EQ(read->committed, c.committed || c.otherCommitted);
      // Recovering one half leaves the folder of the other standing, so it is cleared here for the
      // next case.
      std::filesystem::remove_all(other);
    }

    // A folder that only claims to be of the commit is neither read nor marked.
    std::filesystem::create_directories(staging());
    std::filesystem::create_directories(other);
    CommitJournal journal = commitCutShort(true);
    journal.others = {other};
    ASSERT_EQ(journal.write(staging()), "");
    makeOfTheEarlierVersion(staging());
    ASSERT_EQ(CommitJournal::markCommitted(staging()), "");
    CommitJournal stranger;
    // The path from the first journal leads here, but the name of the commit differs, so the mark
    // must not be carried over.
    stranger.commit = "another commit";
    ASSERT_EQ(stranger.write(other), "");
    makeOfTheEarlierVersion(other);
    EXPECT_TRUE(CommitRecovery::recover(staging(), 42).removed);
    EXPECT_FALSE(CommitJournal::read(other).journal->committed);

    // Nor is a current journal of the same commit: no journal of the earlier version decides a current commit.
    std::filesystem::create_directories(staging());
    journal = commitCutShort(true);
    journal.others = {other};
    ASSERT_EQ(journal.write(staging()), "");
    makeOfTheEarlierVersion(staging());
    ASSERT_EQ(CommitJournal::markCommitted(staging()), "");
    CommitJournal current;
    current.commit = journal.commit;
    // This journal stays in the current format, while the one in the staging folder is turned into
    // the earlier one. The name of the commit is the same in both, so the version is what has to
    // keep them apart.
    current.decision = CommitJournal::Decision::Shared;
    ASSERT_EQ(current.write(other), "");
    // The text is taken before the recovery and compared in full afterwards, so a mark added to it
    // would show.
    std::string const currentText = readText(other / CommitJournal::g_fileName);
    EXPECT_TRUE(CommitRecovery::recover(staging(), 42).removed);
    EXPECT_EQ(readText(other / CommitJournal::g_fileName), currentText);
  }

  // First the shared record is checked by itself. Then a table runs through how a half learns
  // whether its commit was finished: from the shared record, from its own marks, or from the half
  // that decides.
  TEST_F(CommitRecoveryTest, TheFoldersOfACommitAgreeByWhatTheyHoldNotByAPathBetweenThem)
  {
    // The shared record: one file with a name in each folder, so that marking it in one marks it in both.
    std::filesystem::path const results = base() / "R";
    std::filesystem::path const partner = results / ".tarvonix-results.partial-42";
    std::filesystem::create_directories(partner);
    std::string error;
    ASSERT_TRUE(CommitDecision::share({staging(), partner}, "c1", error)) << error;
    // True when both paths lead to one and the same file, not for two files with equal content.
    // The marking through one folder and the reading through the other below rest on this.
    EXPECT_TRUE(std::filesystem::equivalent(staging() / CommitDecision::g_fileName,
                                            partner / CommitDecision::g_fileName));
    EXPECT_EQ(std::filesystem::status(partner / CommitDecision::g_fileName).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(CommitDecision::markCommitted(staging()), "");
    EXPECT_EQ(CommitDecision::read(App::OwnEntry::folder(partner), "c1").committed, true);
    // The record answers for the commit it was made for: asked about c2, the same marked record
    // does not count as committed.
    EXPECT_FALSE(CommitDecision::read(App::OwnEntry::folder(partner), "c2").committed);

    using Decision = CommitJournal::Decision;
    // What the decision record in the staging folder is like when the recovery begins.
    enum class Record
    {
      None,
      Open,
      Committed,
      OfAnotherCommit,
    };
    // What the journal of the deciding half in the partner folder says. Its settled mark tells
    // that this half has been put right; whether as finished or as undone is told by the committed
    // mark beside it.
    enum class Partner
    {
      None,
      Open,
      Committed,
      CommittedButWritableByOthers,
      SettledAsFinished, ///< put right by a run that recorded from elsewhere, kept for its outcome alone
      SettledAsUndone,
    };
    struct Case
    {
      char const* name;
      Decision decision;
      // Applied in the order given, so "deciding" has to come before "committed", as in a journal
      // that can be read back.
      std::vector<char const*> marks; ///< of the journal itself
      Record record;
      Partner partner;
      std::string content; ///< of a.nii afterwards
      std::string note;    ///< the start of the first note
    };
    std::string const undone = "put back " + (folder() / "a.nii").string();
    std::string const finished = "finished the commit of the run of process 42";
    std::string const kept = "kept the staging folder " + staging().string() + " of the run of process 42: ";
    // The path in this note is the one in the journal's list of others. It tells the user where
    // the other half was when the run began.
    std::string const pending = kept + "the run was killed while marking its files as in place, which only the other "
                                       "half of its commit tells (" +
                                partner.string() +
                                " when it began); a run into this folder that records into the results file beside "
                                "that half puts it right";
    // In every case the new a.nii is in place at the start, so "new" beside a kept note means that
    // nothing was touched. A Shared journal goes by its record alone: the second case is undone
    // although both the journal and the partner are marked committed. A Follows journal is undone
    // without marks and finished with its own committed mark. With "deciding" alone it depends on
    // the partner, and stays pending if there is none or if others may write into it.
    Case const cases[] = {
        {"a shared record marked", Decision::Shared, {}, Record::Committed, Partner::None, "new", finished},
        {"a shared record not marked", Decision::Shared, {"committed"}, Record::Open, Partner::Committed, "old",
         undone},
        {"no shared record", Decision::Shared, {}, Record::None, Partner::None, "new",
         kept + "its decision record is missing, so nothing in it was acted on"},
        {"the record of another commit", Decision::Shared, {}, Record::OfAnotherCommit, Partner::None, "new",
         kept + "its decision record is not the record of its commit, so nothing in it was acted on"},
        {"following, not deciding yet", Decision::Follows, {}, Record::None, Partner::None, "old", undone},
        {"following, committed", Decision::Follows, {"deciding", "committed"}, Record::None, Partner::None, "new",
         finished},
        {"following, deciding, the deciding half marked", Decision::Follows, {"deciding"}, Record::None,
         Partner::Committed, "new", finished},
        {"following, deciding, the deciding half not marked", Decision::Follows, {"deciding"}, Record::None,
         Partner::Open, "old", undone},
        {"following, deciding, no deciding half", Decision::Follows, {"deciding"}, Record::None, Partner::None, "new",
         pending},
        {"following, deciding, a deciding half that others may write", Decision::Follows, {"deciding"}, Record::None,
         Partner::CommittedButWritableByOthers, "new", pending},
        {"following, deciding, the deciding half settled as finished", Decision::Follows, {"deciding"}, Record::None,
         Partner::SettledAsFinished, "new", finished},
        {"following, deciding, the deciding half settled as undone", Decision::Follows, {"deciding"}, Record::None,
         Partner::SettledAsUndone, "old", undone},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Both folders go, because some cases leave their staging folder or their partner behind,
      // and the first round would still find the shared record made above.
      std::filesystem::remove_all(folder());
      std::filesystem::remove_all(results);
      std::filesystem::create_directories(staging());
      CommitJournal journal = commitCutShort(true);
      journal.decision = c.decision;
      // Set in every case, also where no partner folder is created, so a named path that leads
      // nowhere is covered as well.
      journal.others = {partner};
      ASSERT_EQ(journal.write(staging()), "");
      for (char const* mark : c.marks)
        ASSERT_EQ(std::string(mark) == "deciding" ? CommitJournal::markDeciding(staging())
                                                  : CommitJournal::markCommitted(staging()),
                  "");
      if (c.record != Record::None)
      {
        // Shared among one folder only: the record is looked for in the staging folder itself. The
        // name c1 is the one commitCutShort gives its commit, so c2 makes it a record of another.
        ASSERT_TRUE(CommitDecision::share({staging()}, c.record == Record::OfAnotherCommit ? "c2" : "c1", error));
        if (c.record == Record::Committed)
        {
          ASSERT_EQ(CommitDecision::markCommitted(staging()), "");
        }
      }
      if (c.partner != Partner::None)
      {
        std::filesystem::create_directories(partner);
        CommitJournal deciding;
        deciding.process = 42;
        deciding.commit = journal.commit;
        deciding.decision = Decision::Decides;
        ASSERT_EQ(deciding.write(partner), "");
        // Committed, CommittedButWritableByOthers and SettledAsFinished get the mark.
        // SettledAsUndone goes without it, which is what sets it apart from SettledAsFinished.
        if (c.partner != Partner::Open && c.partner != Partner::SettledAsUndone)
        {
          ASSERT_EQ(CommitJournal::markCommitted(partner), "");
        }
        if (c.partner == Partner::SettledAsFinished || c.partner == Partner::SettledAsUndone)
        {
          // Comes after the committed mark, since a journal with the two the other way round
          // cannot be read.
          ASSERT_EQ(CommitJournal::markSettled(partner), "");
        }
        // Changed last, when the journal is complete. It is marked committed like that of the
        // plain Committed case, so the permissions alone make the outcome differ.
        if (c.partner == Partner::CommittedButWritableByOthers)
          std::filesystem::permissions(partner, std::filesystem::perms::all);
      }
      std::optional<std::string> const partnerJournal =
          c.partner == Partner::None ? std::nullopt : std::optional(readText(partner / CommitJournal::g_fileName));

      // The results folder is handed over with the prefix of its staging folders; prefix and
      // process number together give the name of the partner.
      CommitRecovery::Outcome const outcome =
          CommitRecovery::recover(staging(), 42, {}, {{results, ".tarvonix-results.partial-"}});
      ASSERT_FALSE(outcome.notes.empty());
      EXPECT_TRUE(outcome.notes[0].starts_with(c.note)) << outcome.notes[0];
      EXPECT_EQ(readText(folder() / "a.nii"), c.content);
      // The folder remains in just those cases whose note begins with "kept the staging folder".
      EXPECT_EQ(outcome.removed, !c.note.starts_with(kept));
      // Recovery of a following half writes into its deciding half only that it is no longer needed, once it is put
      // right; a deciding half kept for its outcome alone goes then.
      bool const settled = c.partner == Partner::SettledAsFinished || c.partner == Partner::SettledAsUndone;
      // For a following half with a committed partner, the recovery removes the staging folder, so
      // the partner's journal must have gained the line "released". Where the half stays pending,
      // or the journal is a Shared one, the partner's journal must be unchanged to the last byte.
      bool const releases = outcome.removed && c.decision == Decision::Follows;
      // A settled partner was kept for its outcome alone, so it must be gone once the following
      // half has read it; an open or committed one stays.
      EXPECT_EQ(std::filesystem::exists(partner), c.partner != Partner::None && !(releases && settled));
      if (partnerJournal && !settled)
      {
        EXPECT_EQ(readText(partner / CommitJournal::g_fileName),
                  *partnerJournal + (releases && c.partner != Partner::CommittedButWritableByOthers ? "released\n" : ""));
      }
    }
  }

  // One commit with two steps: a.nii replaced a file, while b.nii had no former one. Undoing the
  // first brings a file back, undoing the second deletes one, and the user has to be told which
  // was which.
  TEST_F(CommitRecoveryTest, AFileThatTheKilledRunAddedIsSaidToBeRemovedNotPutBack)
  {
    commitCutShort(true);
    writeText(staging() / "b.nii", "added");
    CommitJournal journal = *CommitJournal::read(staging()).journal;
    // The missing former identity is what makes this an added file: there is no copy to put back,
    // so the undo consists in removing b.nii.
    journal.steps.push_back({CommitJournal::Kind::Move, "b.nii", "b.nii", FileIdentity::ofEntry(staging() / "b.nii"),
                             ".previous-0-b.nii", std::nullopt});
    // Written before the rename, as the identity of the staged b.nii has to be on record by the
    // time the file is in the folder.
    ASSERT_EQ(journal.write(staging()), "");
    std::filesystem::rename(staging() / "b.nii", folder() / "b.nii");
    CommitRecovery::Outcome const outcome = CommitRecovery::recover(staging(), 42);
    EXPECT_TRUE(outcome.removed);
    EXPECT_EQ(outcome.notes,
              (std::vector<std::string>{"put back " + (folder() / "a.nii").string() +
                                            " as it was before the run of process 42, which was killed while putting "
                                            "its files in place",
                                        "removed " + (folder() / "b.nii").string() +
                                            ", which the run of process 42 had added before it was killed while "
                                            "putting its files in place"}));
    EXPECT_EQ(entriesOf(folder()), std::vector<std::string>{"a.nii"});
    EXPECT_EQ(readText(folder() / "a.nii"), "old");
  }

  TEST_F(CommitRecoveryTest, TheJournalIsFollowedByWhateverPathTheFolderIsReachedNow)
  {
    commitCutShort(true);
    // The folder moved (or is mounted elsewhere) after the kill.
    std::filesystem::rename(folder(), base() / "moved");
    // Built by hand, since staging() still gives the place from before the move, where nothing is
    // left.
    std::filesystem::path const moved = base() / "moved" / ".tarvonix.partial-42";
    CommitRecovery::Outcome const outcome = CommitRecovery::recover(moved, 42);
    EXPECT_TRUE(outcome.removed);
    // The note names the folder where it is now. The journal holds plain names such as a.nii,
    // which are looked up from the folder that was handed over.
    EXPECT_EQ(outcome.notes, std::vector<std::string>{"put back " + (base() / "moved" / "a.nii").string() +
                                                      " as it was before the run of process 42, which was killed "
                                                      "while putting its files in place"});
    EXPECT_EQ(entriesOf(base() / "moved"), std::vector<std::string>{"a.nii"});
    EXPECT_EQ(readText(base() / "moved" / "a.nii"), "old");
  }

  TEST_F(CommitRecoveryTest, ACopyThatCannotBePutBackStaysWithItsFolder)
  {
    commitCutShort(true);
    // Somebody put a file of their own in place since.
    std::filesystem::remove(folder() / "a.nii");
    // The old a.nii was removed first, so this is another file under the same name and not the
    // run's file with other content. Putting the copy back over it would destroy the user's work.
    writeText(folder() / "a.nii", "the user's");
    CommitRecovery::Outcome const outcome = CommitRecovery::recover(staging(), 42);
    EXPECT_FALSE(outcome.removed);
    ASSERT_EQ(outcome.notes.size(), 2u);
    // The first note is about the file and says where its copy is; the second is about the folder
    // that stays because of it.
    EXPECT_EQ(outcome.notes[0], "could not put back " + (folder() / "a.nii").string() +
                                    ": another file took its place; its former file is kept as " +
                                    (staging() / ".previous-0-a.nii").string());
    EXPECT_EQ(outcome.notes[1], "kept the staging folder " + staging().string() +
                                    " of the run of process 42, which holds what could not be put back");
    EXPECT_EQ(readText(folder() / "a.nii"), "the user's");
    EXPECT_EQ(readText(staging() / ".previous-0-a.nii"), "old");
  }

  // In both cases the commit was cut short before its rename, where the folder would otherwise
  // simply be removed. What happened to the files afterwards has to prevent that.
  TEST_F(CommitRecoveryTest, AStepThatCannotBeJudgedOrCopiesTheJournalDoesNotNameKeepTheFolder)
  {
    struct Case
    {
      char const* name;
      std::function<void()> after; ///< what became of the files after the kill
      std::string note;            ///< the start of the first note
    };
    std::string const keptFolder = "kept the staging folder " + staging().string() + " of the run of process 42";
    // In the first case a.nii is neither the staged file nor the former one, so it cannot be told
    // how far the step got. In the second the step itself is plain, but deleting the folder would
    // delete a copy that no step accounts for.
    Case const cases[] = {
        {"the staged file gone and another file in place",
         [&]
         {
           std::filesystem::remove(staging() / "a.nii");
           std::filesystem::remove(folder() / "a.nii");
           writeText(folder() / "a.nii", "someone's");
         },
         "could not put back " + (folder() / "a.nii").string() + ": another file took its place"},
        {"a copy that no step names", [&] { writeText(staging() / ".previous-0-b.nii", "a copy from elsewhere"); },
         keptFolder + ": it holds .previous-0-b.nii, which its journal does not name"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // The recovery keeps the staging folder here, so it has to be cleared by hand; a kept copy
      // left from the case before would make the link in commitCutShort fail.
      std::filesystem::remove_all(folder());
      std::filesystem::create_directories(staging());
      commitCutShort(false);
      c.after();
      CommitRecovery::Outcome const outcome = CommitRecovery::recover(staging(), 42);
      EXPECT_FALSE(outcome.removed);
      ASSERT_FALSE(outcome.notes.empty());
      EXPECT_TRUE(outcome.notes[0].starts_with(c.note)) << outcome.notes[0];
      // The journal has to stay with the copies, as it alone tells where they belong.
      EXPECT_TRUE(std::filesystem::exists(staging() / CommitJournal::g_fileName));
    }
  }

  TEST_F(CommitRecoveryTest, AJournalThatNamesAnythingButPlainNamesOfItsFoldersIsNeverActedOn)
  {
    // A file outside the folder that a planted journal aims at, and a link on the way to it.
    std::filesystem::path const outside = base() / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::path const victim = outside / "victim.txt";
    std::filesystem::create_directory_symlink(outside, folder() / "link");
    struct Case
    {
      char const* name;
      std::string target;
      std::string kept;
      std::string named; ///< what the note quotes
    };
    // Each row has one bad name and is otherwise in order, so the note shows which one was
    // refused. The first four have a bad target beside a proper kept name; the last two have the
    // target x and a bad kept name. A plain name is not enough for a copy: "x" lacks the
    // .previous- prefix.
    Case const cases[] = {
        {"an absolute target", victim.string(), ".previous-0-x", victim.string()},
        {"a target in the folder above", "../outside/victim.txt", ".previous-0-x", "../outside/victim.txt"},
        {"a target behind a link", "link/victim.txt", ".previous-0-x", "link/victim.txt"},
        {"the folder itself", "..", ".previous-0-x", ".."},
        {"a copy outside the staging folder", "x", "../../outside/victim.txt", "../../outside/victim.txt"},
        {"a copy that is not a kept copy", "x", "x", "x"},
    };
    // Every row is tried as a move and as a removal, since undoing either kind touches the target.
    for (bool remove : {false, true})
      for (Case const& c : cases)
      {
        SCOPED_TRACE(std::string(c.name) + (remove ? ", a removal" : ", a move"));
        writeText(victim, "the user's");
        writeText(staging() / ".previous-0-x", "planted");
        CommitJournal journal;
        journal.process = 42;
        journal.commit = "c1";
        // A removal has no staged file, so its staged name and identity stay empty.
        if (remove)
          journal.steps.push_back({CommitJournal::Kind::Remove, c.target, "", std::nullopt, c.kept,
                                   FileIdentity::ofEntry(staging() / ".previous-0-x")});
        else
        {
          writeText(staging() / "y", "planted");
          // The victim's own identity is given as that of the file the run put in place, and the
          // identity of the copy is right too. A recovery that compared identities alone would
          // find the step in order, so the names have to stop it.
          journal.steps.push_back({CommitJournal::Kind::Move, c.target, "y", FileIdentity::ofEntry(victim), c.kept,
                                   FileIdentity::ofEntry(staging() / ".previous-0-x")});
        }
        // Writing does not refuse such names; they are turned down when the journal is recovered.
        ASSERT_EQ(journal.write(staging()), "");
        CommitRecovery::Outcome const outcome = CommitRecovery::recover(staging(), 42);
        EXPECT_FALSE(outcome.removed);
        ASSERT_EQ(outcome.notes.size(), 1u);
        EXPECT_TRUE(outcome.notes[0].starts_with("kept the staging folder " + staging().string() +
                                                 " of the run of process 42: its journal names \"" + c.named + "\""))
            << outcome.notes[0];
        EXPECT_NE(outcome.notes[0].find("so nothing in it was acted on"), std::string::npos) << outcome.notes[0];
        EXPECT_EQ(readText(victim), "the user's");
        EXPECT_EQ(readText(staging() / ".previous-0-x"), "planted");
      }

    // A journal of the first version, which named files by their absolute paths, is not acted on either.
    writeText(staging() / CommitJournal::g_fileName,
              "tarvonix commit journal 1\nprocess\t42\nremove\t" + victim.string() + "\t" +
                  (staging() / ".previous-0-x").string() + "\t" +
                  FileIdentity::ofEntry(staging() / ".previous-0-x")->text() + "\nend\n");
    // The text is written by hand because CommitJournal writes the current format. Its step would
    // remove nothing new but put the planted copy at the absolute path of the victim when undone.
    CommitRecovery::Outcome const older = CommitRecovery::recover(staging(), 42);
    EXPECT_FALSE(older.removed);
    ASSERT_EQ(older.notes.size(), 1u);
    EXPECT_NE(older.notes[0].find("its journal was written by an earlier version of tarvonix"), std::string::npos)
        << older.notes[0];
    EXPECT_EQ(readText(victim), "the user's");
  }

  // Marks are lines after the body of a journal. The table pairs the kind of journal with a
  // sequence of marks and tells whether it can be read at all; one mark out of place makes the
  // whole journal unreadable.
  TEST_F(CommitRecoveryTest, MarksAreReadOnlyWhereAndInTheOrderACommitWritesThem)
  {
    using Decision = CommitJournal::Decision;
    struct Case
    {
      Decision decision;
      std::string marks;
      bool readable;
    };
    // Among these rows, "deciding" is accepted in a following journal and before "committed";
    // "released" and "settled" are accepted in a deciding journal, with or without "committed"
    // before them, but not both together. Nothing may follow "settled".
    Case const cases[] = {
        {Decision::Follows, "deciding\ncommitted\n", true},
        {Decision::Follows, "committed\ndeciding\n", false},
        {Decision::Decides, "deciding\n", false},
        {Decision::Decides, "committed\nreleased\n", true},
        {Decision::Decides, "released\n", true}, // its following half put right before it was
        {Decision::Decides, "committed\nsettled\n", true},
        {Decision::Decides, "settled\n", true},
        {Decision::Decides, "settled\ncommitted\n", false},
        {Decision::Decides, "settled\nreleased\n", false},
        {Decision::Follows, "deciding\nsettled\n", false},
        {Decision::Own, "committed\nreleased\n", false},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.marks);
      CommitJournal journal;
      journal.process = 42;
      journal.commit = "c1";
      journal.decision = c.decision;
      ASSERT_EQ(journal.write(staging()), "");
      // The marks are added as text rather than through the mark functions, so that orders which
      // must be refused can be written as well.
      writeText(staging() / CommitJournal::g_fileName, readText(staging() / CommitJournal::g_fileName) + c.marks);
      App::JournalReading const reading = CommitJournal::read(staging());
      EXPECT_EQ(reading.journal.has_value(), c.readable) << reading.problem;
      if (reading.journal)
      {
        // The expected flags are read off the marks themselves: for "committed\nreleased\n",
        // committed and released must be true and settled false.
        EXPECT_EQ(reading.journal->committed, c.marks.find("committed") != std::string::npos);
        EXPECT_EQ(reading.journal->released, c.marks.find("released") != std::string::npos);
        EXPECT_EQ(reading.journal->settled, c.marks.find("settled") != std::string::npos);
      }
    }
  }

  TEST_F(CommitRecoveryTest, OnlyStagingFoldersOfRunsThatAreOverAreTouched)
  {
    // The folder for process 42 from SetUp would count as abandoned too and add a note of its own.
    std::filesystem::remove_all(staging());
    // None of these is a staging name with a process number: the ending is a word, a number with a
    // letter, a negative number or nothing, the leading dot is missing, or a .new- part follows.
    // They must stay, though they are as empty as the one that goes.
    std::vector<std::string> const others = {".tarvonix.partial-backup", ".tarvonix.partial-12x",
                                             ".tarvonix.partial--5",     ".tarvonix.partial-",
                                             "tarvonix.partial-7",       ".tarvonix.partial-46.new-0000abcd"};
    for (std::string const& name : others)
      std::filesystem::create_directories(folder() / name);
    std::filesystem::create_directories(folder() / ".tarvonix.partial-43");
    std::filesystem::create_directories(folder() / ".tarvonix.partial-44");
    std::filesystem::create_directories(folder() / ".tarvonix.partial-45");
    App::FolderLock live; // the run of 44 still works: it holds its staging folder
    // The lock has to last until the recovery is over, so it belongs to a variable of the test.
    // The number 44 does not matter here: the held lock is what shows that a run is still working.
    ASSERT_EQ(live.tryLock(folder() / ".tarvonix.partial-44"), App::FolderLock::Outcome::Locked);

    // Folder 45 is passed as the one to leave out, the way a run would name its own staging
    // folder. It is not locked, so only this argument protects it.
    std::vector<std::string> const notes =
        CommitRecovery::recoverAbandoned(folder(), ".tarvonix.partial-", folder() / ".tarvonix.partial-45", true);
    EXPECT_EQ(notes, std::vector<std::string>{"removed the staging folder " +
                                              (folder() / ".tarvonix.partial-43").string() +
                                              " of the run of process 43, which was killed before it put files in place"});
    std::vector<std::string> expected = others;
    expected.push_back(".tarvonix.partial-44");
    expected.push_back(".tarvonix.partial-45");
    // Sorted to match the order in which entriesOf gives the names.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(folder()), expected);
  }

  // Naming and reading back must agree: if a name were not read back, the folder of a killed run
  // would not be recognised, and if a foreign name were, a folder of somebody else could be
  // removed.
  TEST(CommitRecovery, EveryStagingNameARunTakesIsReadBackAsItsProcessAndNoOtherNameIs)
  {
    for (int attempt : {0, 1, 63})
      EXPECT_EQ(App::CommitRecovery::processOf(App::CommitRecovery::stagingName(".tarvonix.partial-", 4711, attempt),
                                               ".tarvonix.partial-"),
                4711)
          << attempt;
    // The first attempt has no suffix; later ones add their number, so attempt 2 of process 4711
    // ends in 4711-2 and is still read as process 4711.
    EXPECT_EQ(App::CommitRecovery::stagingName(".tarvonix.partial-", 4711, 0), ".tarvonix.partial-4711");
    EXPECT_EQ(App::CommitRecovery::stagingName(".tarvonix.partial-", 4711, 2), ".tarvonix.partial-4711-2");
    // These come close to the two accepted forms: a hyphen with no attempt after it, a second
    // hyphen before the number, one suffix too many, a .new- part, no number, or a letter in its
    // place.
    for (char const* other : {".tarvonix.partial-", ".tarvonix.partial-12-", ".tarvonix.partial--3",
                              ".tarvonix.partial-12-3-4", ".tarvonix.partial-12.new-0a1b2c3d", ".tarvonix.partial-x"})
      EXPECT_FALSE(App::CommitRecovery::processOf(other, ".tarvonix.partial-")) << other;
  }

  TEST(FolderLock, AFolderIsCreatedAlreadyLockedAndNeverOverAnother)
  {
    Filesystem::TemporaryDirectory const root("tarvonix-folder-lock");
    ASSERT_TRUE(root.isValid());
    std::filesystem::path const base = std::filesystem::canonical(root.directory().stdPath());
    App::FolderLock created;
    ASSERT_EQ(created.createLocked(base / ".tarvonix.partial-7"), "");
    EXPECT_EQ(entriesOf(base), std::vector<std::string>{".tarvonix.partial-7"}) << "no temporary name left";
    App::FolderLock other;
    // The lock belongs to the FolderLock object and not to the process, so a second object in the
    // same test is turned away just as another run would be.
    EXPECT_EQ(other.tryLock(base / ".tarvonix.partial-7"), App::FolderLock::Outcome::HeldElsewhere);

    // An empty folder of that name, which a plain rename would replace, stays the one that was there.
    std::filesystem::create_directory(base / "taken");
    // The inode number tells the folder that was there from a new one under the same name; the
    // name alone would look the same after a replacement.
    struct stat before = {}, after = {};
    ASSERT_EQ(::stat((base / "taken").c_str(), &before), 0);
    App::FolderLock second;
    EXPECT_EQ(second.createLocked(base / "taken"),
              "cannot create " + (base / "taken").string() + ": something of that name is in the way");
    ASSERT_EQ(::stat((base / "taken").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The refused attempt must not leave a folder under a temporary name either.
    EXPECT_EQ(entriesOf(base), (std::vector<std::string>{".tarvonix.partial-7", "taken"}));
  }
} // namespace CommitRecoveryTestFile
