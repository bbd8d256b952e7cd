// SPDX-License-Identifier: Apache-2.0
// What a run in a folder that others write into too acts on: only staging folders and journals of the user's own,
// nothing outside the places it was given, and inputs where their links lead. The two halves of a commit (the output
// folder's and the results file's) agree whether it stands by what each holds, also after a kill in the instant it
// is marked and a move of the output folder.
#include "App/output/CommitDecision.h"
#include "App/output/CommitJournal.h"
#include "App/output/RunFileList.h"
#include "OutputFolderTesting.h"
#include "Support/RequiredParts.h"

#include "TarvonixCore/Filesystem.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <grp.h>
#include <optional>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Tarvonix;
using App::CommitDecision;
using App::CommitJournal;
using App::FileIdentity;
using App::RunFileList;
using Testing::CommandRun;
using Testing::faultyFileSystem;
using Testing::namesOf;
using Testing::quoted;
using Testing::readText;
using Testing::resultsIn;
using Testing::Snapshot;
using Testing::snapshotOf;
using Testing::tarvonixIn;
using Testing::translate;
using Testing::waitUntil;
using Testing::writeImage;
using Testing::writeText;

namespace SharedFolderCommandTestFile
{
  namespace
  {
    /// The other user of a shared folder: a number that no account here has.
    constexpr uid_t g_otherUser = 4242;

    /// An ordinary user who runs `tarvonix` in a shared folder (where root may replace anyone's file).
    constexpr uid_t g_ordinaryUser = 5001;

    /// What runs a command as the ordinary user.
    std::string const g_asOrdinaryUser = "setpriv --reuid=5001 --regid=5001 --clear-groups";

    /// Why a test of two users cannot run here.
    constexpr char const* g_noOtherUser = "this process may neither act as another user nor give a file to one";

    /// A folder (without content), file or link (to `linkTo`) that the other user makes.
    struct Planted
    {
      std::filesystem::path path;
      std::optional<std::string> content;
      std::filesystem::path linkTo = {};
    };

    /// Makes `entries` in order as `user` (the other user unless said): in a child process that takes that user's
    /// identity, or where this process may not do that, by making them here and handing them to that user. Why it
    /// failed (`g_noOtherUser` where neither is allowed), or empty.
    std::string plantAsOtherUser(std::vector<Planted> const& entries, uid_t const user = g_otherUser)
    {
      pid_t const child = ::fork();
      if (child == 0)
      {
        // Only system calls here: the child of a process that may run threads.
        gid_t const group = user;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0)
          ::_exit(2);
        for (Planted const& entry : entries)
        {
          if (!entry.linkTo.empty())
          {
            if (::symlink(entry.linkTo.c_str(), entry.path.c_str()) != 0)
              ::_exit(1);
            continue;
          }
          if (!entry.content)
          {
            if (::mkdir(entry.path.c_str(), 0755) != 0)
              ::_exit(1);
            continue;
          }
          int const file = ::open(entry.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
          if (file < 0 || ::write(file, entry.content->data(), entry.content->size()) !=
                              static_cast<ssize_t>(entry.content->size()))
            ::_exit(1);
          ::close(file);
        }
        ::_exit(0);
      }
      int status = 0;
      if (child < 0 || ::waitpid(child, &status, 0) != child)
        return "cannot start a process for the other user";
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 2)
        return "the other user could not make the planted files";
      for (Planted const& entry : entries)
      {
        if (!entry.linkTo.empty())
          std::filesystem::create_symlink(entry.linkTo, entry.path);
        else if (entry.content)
          writeText(entry.path, *entry.content);
        else
          std::filesystem::create_directory(entry.path);
        if (::lchown(entry.path.c_str(), user, user) != 0)
          return g_noOtherUser;
      }
      return {};
    }

    class SharedFolder : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(m_root.isValid());
        // Resolved, so that paths compare with those the command prints where the temporary folder is a link.
        m_rootPath = std::filesystem::canonical(m_root.directory().stdPath());
        // The other user reaches the shared folder through the temporary one.
        std::filesystem::permissions(root(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
        std::filesystem::create_directories(root() / "D");
        writeImage(root() / "D" / "fixed.tvf");
        writeImage(root() / "D" / "moving.tvf");
        // A lab's shared folder: everyone may add files, and only the owner of a file may remove or rename it.
        std::filesystem::create_directories(shared());
        std::filesystem::permissions(shared(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
      }

      std::filesystem::path const& root() const { return m_rootPath; }
      std::filesystem::path shared() const { return root() / "S"; }
      std::string fixed() const { return quoted(root() / "D" / "fixed.tvf"); }
      std::string moving() const { return quoted(root() / "D" / "moving.tvf"); }
      /// The translate test plugin as a run that is refused for its settings runs it, after recovering its places.
      static std::string refused() { return translate("0 0 0", "--set nosuch=1"); }

      /// The text of `journal` as a run writes it.
      std::string journalText(CommitJournal const& journal) const
      {
        std::filesystem::path const scratch = root() / "scratch";
        std::filesystem::create_directories(scratch);
        EXPECT_EQ(journal.write(scratch), "");
        std::string const text = readText(scratch / CommitJournal::g_fileName);
        std::filesystem::remove_all(scratch);
        return text;
      }

      /// The one staging folder named `prefix` and a number in `folder`; empty where there is none.
      static std::filesystem::path stagingIn(std::filesystem::path const& folder, std::string const& prefix)
      {
        for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(folder))
          if (entry.path().filename().string().starts_with(prefix))
            return entry.path();
        return {};
      }

    private:
      Filesystem::TemporaryDirectory m_root{"tarvonix-shared-folder"};
      std::filesystem::path m_rootPath;
    };

    /// The faults that kill a run right before (or with `after`, right after) it writes `mark` into the journal of a
    /// staging folder named `side`, the output folder and the results file seeming on two file systems (no hard link
    /// between them).
    std::string killAt(std::string const& mark, std::string const& side, bool after = false)
    {
      return "TARVONIX_TEST_KILL_AT_WRITING=" + mark + (after ? " TARVONIX_TEST_KILL_AFTER_WRITING=1" : "") +
             " TARVONIX_TEST_KILL_AT_WRITING_INTO=/" + side +
             " TARVONIX_TEST_NO_HARD_LINKS_CONTAINING=" + CommitDecision::g_fileName;
    }

    struct Kill
    {
      char const* name;
      std::string fault;
      bool stands; ///< whether the killed run's files and record stay
    };
    /// A kill right before each mark of a commit across two file systems, in the order the marks are written.
    std::vector<Kill> killsBeforeEveryMark()
    {
      return {
          {"before the output side is marked deciding", killAt("deciding", ".tarvonix.partial-"), false},
          {"before the results side is marked committed", killAt("committed", ".tarvonix-results.partial-"), false},
          {"before the output side is marked committed", killAt("committed", ".tarvonix.partial-"), true},
          {"before the results side is marked released", killAt("released", ".tarvonix-results.partial-"), true},
      };
    }

    /// How often `text` holds `part`.
    std::size_t timesIn(std::string const& text, std::string const& part)
    {
      std::size_t times = 0;
      for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++times;
      return times;
    }

    std::filesystem::perms permissionsOf(std::filesystem::path const& path)
    {
      return std::filesystem::symlink_status(path).permissions();
    }
  } // namespace

  TEST_F(SharedFolder, AStagingFolderThatAnotherUserPlantedIsKeptNamedAndNeverActedOn)
  {
    // The user's run into the shared folder, recording beside it, and a file of the user's own there.
    std::filesystem::path const results = shared() / "R.vqr";
    ASSERT_EQ(tarvonixIn(root(), translate() + fixed() + " " + moving() + " --output " + quoted(shared()) +
                                     " --record-results " + quoted(results))
                  .exitCode,
              0);
    writeText(shared() / "notes.txt", "the user's notes");

    // Another user plants current journals (identities need nothing but stat): one whose undoing deletes notes.txt,
    // one that puts a file of theirs in place of moving.tvf, and one beside the results file that deletes R.vqr.
    std::filesystem::path const deletesNotes = shared() / ".tarvonix.partial-999991";
    std::filesystem::path const replacesMoving = shared() / ".tarvonix.partial-999992";
    std::filesystem::path const deletesResults = shared() / ".tarvonix-results.partial-999993";
    if (std::string const planted = plantAsOtherUser({{deletesNotes, {}},
                                                      {replacesMoving, {}},
                                                      {replacesMoving / ".previous-0-moving.tvf", "the other user's"},
                                                      {deletesResults, {}}});
        planted == g_noOtherUser)
      return Testing::reportMissingPart(planted);
    else
      ASSERT_EQ(planted, "");
    auto const journalOf = [&](long process, std::string const& target,
                               std::optional<FileIdentity> const& former) -> std::string
    {
      CommitJournal journal;
      journal.process = process;
      journal.commit = "planted";
      journal.steps.push_back({CommitJournal::Kind::Move, target, target, FileIdentity::ofEntry(shared() / target),
                               former ? ".previous-0-" + target : ".previous-0-x", former});
      return journalText(journal);
    };
    ASSERT_EQ(plantAsOtherUser(
                  {{deletesNotes / CommitJournal::g_fileName, journalOf(999991, "notes.txt", std::nullopt)},
                   {replacesMoving / CommitJournal::g_fileName,
                    journalOf(999992, "moving.tvf", FileIdentity::ofEntry(replacesMoving / ".previous-0-moving.tvf"))},
                   {deletesResults / CommitJournal::g_fileName, journalOf(999993, "R.vqr", std::nullopt)}}),
              "");
    std::optional<Snapshot> const before = snapshotOf(shared());
    std::vector<std::optional<Snapshot>> plantedBefore;
    for (std::filesystem::path const& planted : {deletesNotes, replacesMoving, deletesResults})
      plantedBefore.push_back(snapshotOf(planted));

    // A run refused for its settings recovers first, and one that succeeds goes on past what it keeps.
    for (bool succeeds : {false, true})
    {
      SCOPED_TRACE(succeeds ? "a run that succeeds" : "a run refused for its settings");
      CommandRun const run =
          tarvonixIn(root(), (succeeds ? translate() : refused()) + moving() + " --overwrite --output " +
                                 quoted(shared()) + " --record-results " + quoted(results));
      EXPECT_EQ(run.exitCode, succeeds ? 0 : 2) << run.output;
      for (std::filesystem::path const& planted : {deletesNotes, replacesMoving, deletesResults})
      {
        std::string const name = planted.filename().string();
        EXPECT_EQ(timesIn(run.output, "tarvonix: kept the staging folder " + planted.string() +
                                          " of the run of process " + name.substr(name.rfind('-') + 1) +
                                          ": it belongs to another user (uid 4242), so nothing in it was acted on"),
                  1)
            << run.output;
      }
      EXPECT_EQ(readText(shared() / "notes.txt"), "the user's notes");
      EXPECT_EQ(run.output.find("put back"), std::string::npos) << run.output;
      if (!succeeds)
      {
        EXPECT_EQ(snapshotOf(shared()), before);
      }
    }
    std::vector<std::optional<Snapshot>> plantedAfter;
    for (std::filesystem::path const& planted : {deletesNotes, replacesMoving, deletesResults})
      plantedAfter.push_back(snapshotOf(planted));
    EXPECT_EQ(plantedAfter, plantedBefore);
    EXPECT_NE(readText(shared() / "moving.tvf"), "the other user's");
    EXPECT_EQ(readText(replacesMoving / ".previous-0-moving.tvf"), "the other user's");
    EXPECT_EQ(resultsIn(results), 2);
  }

  TEST_F(SharedFolder, ManyStagingNamesThatAnotherUserPlantedAreCountedInOneLine)
  {
    std::vector<Planted> planted;
    for (int i = 0; i < 400; ++i)
      planted.push_back({shared() / (".tarvonix.partial-" + std::to_string(7000000 + i)), {}});
    if (std::string const why = plantAsOtherUser(planted); why == g_noOtherUser)
      return Testing::reportMissingPart(why);
    else
      ASSERT_EQ(why, "");
    // A few more, each another user's: their reasons are counted too, not listed without end.
    for (uid_t user = 4243; user <= 4246; ++user)
    {
      Planted const one{shared() / (".tarvonix.partial-" + std::to_string(8000000 + user)), {}};
      ASSERT_EQ(plantAsOtherUser({one}, user), "");
      planted.push_back(one);
    }
    CommandRun const run = tarvonixIn(root(), translate() + moving() + " --output " + quoted(shared()));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(timesIn(run.output, "tarvonix: kept "), 1u) << run.output;
    EXPECT_NE(run.output.find("tarvonix: kept 404 entries under staging names in " + shared().string() +
                              " (.tarvonix.partial-7000000, .tarvonix.partial-7000001, .tarvonix.partial-7000002 and "
                              "401 more), each of which belongs to another user (uid 4242) or belongs to another user "
                              "(uid 4243) or belongs to another user (uid 4244) or one of 2 other reasons, so nothing "
                              "in them was acted on\n"),
              std::string::npos)
        << run.output;
    for (Planted const& entry : planted)
      EXPECT_TRUE(std::filesystem::is_directory(entry.path)) << entry.path;
  }

  TEST_F(SharedFolder, ARunListThatIsNotTheUsersOwnProvesNothingAndWhatItCannotReplaceIsRefusedBeforeTheRun)
  {
    // A folder holds the user's data file and a run list, sealed as a run seals it (anyone can), that lists that file
    // as written by a run: another user's list, or the user's own that anyone may change.
    struct Case
    {
      char const* name;
      bool sticky;       ///< the folder keeps others from replacing a user's files
      bool ordinaryUser; ///< the run is an ordinary user's; else this process's (root, who may replace any)
      bool othersList;   ///< the list is the other user's; else the runner's own, writable by anyone
      bool overwrite;    ///< the user lets the run replace what is not proven an earlier run's
      int exitCode;
      std::string said;
    };
    std::string const others = "belongs to another user (uid 4242)";
    std::string const refusedList =
        "would replace summary.txt, which " + others + "; choose another folder, or add --overwrite";
    std::string const keptData =
        "kept mine.raw: summary.txt " + others + ", so it does not show that an earlier run wrote it";
    Case const cases[] = {
        {"another user's list in a sticky folder, root's run", true, false, true, false, 2, refusedList},
        {"another user's list in a sticky folder, root's run that may replace", true, false, true, true, 0, keptData},
        {"another user's list in an open folder, a user's run", false, true, true, false, 2, refusedList},
        {"another user's list in an open folder, a user's run that may replace", false, true, true, true, 0, keptData},
        {"another user's list in a sticky folder, a user's run that may replace", true, true, true, true, 2,
         "cannot take the run's files: summary.txt " + others +
             ", and in this folder only a file's owner or the folder's owner may replace it; choose another folder"},
        {"the user's own list that anyone may write", false, false, false, false, 2,
         "would replace summary.txt, which may be written by others than its owner (mode 0666)"},
    };
    // A case that needs another user where there can be none is reported at the end; the others run.
    std::string noOtherUser;
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
      Case const& c = cases[i];
      SCOPED_TRACE(c.name);
      std::filesystem::path const folder = root() / ("F" + std::to_string(i));
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::all | (c.sticky ? std::filesystem::perms::sticky_bit
                                                                                   : std::filesystem::perms::none));
      std::filesystem::path const data = folder / "mine.raw";
      if (c.ordinaryUser)
      {
        if (std::string const planted = plantAsOtherUser({{data, "the user's data"}}, g_ordinaryUser);
            planted == g_noOtherUser)
        {
          noOtherUser = planted;
          continue;
        }
        else
          ASSERT_EQ(planted, "");
      }
      else
        writeText(data, "the user's data");
      std::string const summary = "A run's summary\n";
      std::string const list = summary + RunFileList::section(summary, "2026-12-15 17:00:00 UTC",
                                                              {{"mine.raw", FileIdentity::of(data, true), false, {}}});
      if (!c.othersList)
      {
        writeText(folder / "summary.txt", list);
        std::filesystem::permissions(folder / "summary.txt",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_read | std::filesystem::perms::others_write);
      }
      else if (std::string const planted = plantAsOtherUser({{folder / "summary.txt", list}}); planted == g_noOtherUser)
      {
        noOtherUser = planted;
        continue;
      }
      else
        ASSERT_EQ(planted, "");
      ASSERT_TRUE(RunFileList::read(folder / "summary.txt").intact);
      std::optional<Snapshot> const before = snapshotOf(folder);

      CommandRun const run = tarvonixIn(
          root(), translate() + moving() + " --output " + quoted(folder) + (c.overwrite ? " --overwrite" : ""),
          "umask 002 && " + (c.ordinaryUser ? g_asOrdinaryUser : std::string()));
      EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
      EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
      EXPECT_EQ(readText(data), "the user's data");
      if (c.exitCode != 0)
      {
        EXPECT_EQ(snapshotOf(folder), before);
        EXPECT_EQ(run.output.find("tarvonix: writing"), std::string::npos) << "refused before the run:\n" << run.output;
        continue;
      }
      // The run's own list is the runner's and, whatever the umask, nobody else's to change, so that the next run
      // may trust it.
      struct stat status = {};
      ASSERT_EQ(::lstat((folder / "summary.txt").c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, c.ordinaryUser ? g_ordinaryUser : ::geteuid());
      EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u);
      EXPECT_TRUE(RunFileList::read(folder / "summary.txt").intact);
    }
    if (!noOtherUser.empty())
      Testing::reportMissingPart(noOtherUser);
  }

  TEST_F(SharedFolder, LinksPlantedUnderTheNamesARunUsesAreNamedAndNeverFollowed)
  {
    // Another user's links: one named as a staging folder, leading to a killed run's staging folder of the user's
    // elsewhere, and one named as the results file's lock.
    std::filesystem::path const own = root() / "U";
    ASSERT_EQ(tarvonixIn(root(), translate() + moving() + " --output " + quoted(own)).exitCode, 0);
    std::filesystem::path const killed = own / ".tarvonix.partial-99998";
    std::filesystem::create_directory(killed);
    std::filesystem::path const link = shared() / ".tarvonix.partial-99999";
    std::filesystem::path const lock = shared() / ".R.vqr.lock";
    if (std::string const planted = plantAsOtherUser({{link, {}, killed}, {lock, {}, root() / "elsewhere"}});
        planted == g_noOtherUser)
      return Testing::reportMissingPart(planted);
    else
      ASSERT_EQ(planted, "");

    CommandRun const run = tarvonixIn(root(), translate() + moving() + " --output " + quoted(shared()) +
                                                  " --record-results " + quoted(shared() / "R.vqr"));
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_EQ(timesIn(run.output, "tarvonix: kept the staging folder " + link.string() +
                                      " of the run of process 99999: it is a link, so nothing in it was acted on"),
              1)
        << run.output;
    EXPECT_NE(run.output.find("cannot lock " + (shared() / "R.vqr").string() + " (" + lock.string() +
                              "): it is a link that belongs to another user (uid 4242), not a lock file; nothing was "
                              "followed"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(std::filesystem::is_directory(killed));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_symlink(lock));
    EXPECT_FALSE(std::filesystem::exists(root() / "elsewhere"));
  }

  TEST_F(SharedFolder, AJournalInAnotherFolderNeverDecidesTheCommitOfTheUsersFolder)
  {
    // The user's earlier run into U with its record, then one killed while putting its files in place: its files in
    // U are in place, its record not yet.
    std::filesystem::path const own = root() / "U";
    std::filesystem::path const results = root() / "R" / "study.vqr";
    std::filesystem::create_directories(results.parent_path());
    std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
    ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
    std::optional<Snapshot> const earlierFiles = snapshotOf(own);
    std::optional<Snapshot> const earlierRecord = snapshotOf(results.parent_path());
    CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places,
                                      faultyFileSystem("TARVONIX_TEST_KILL_AT_RENAME_ONTO=" + quoted(results)));
    ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
    std::filesystem::path const staging = stagingIn(own, ".tarvonix.partial-");
    ASSERT_FALSE(staging.empty());
    std::optional<CommitJournal> const killed = CommitJournal::read(staging).journal;
    ASSERT_TRUE(killed);

    // Another user who learnt the commit's id plants in the shared folder journals of that commit marked through, a
    // current one and one of the earlier version, each naming the user's staging folder as its other half.
    CommitJournal planted;
    planted.process = 999994;
    planted.commit = killed->commit;
    planted.decision = CommitJournal::Decision::Decides;
    planted.others = {staging};
    std::string const current = journalText(planted) + "committed\n";
    std::string const earlier = "tarvonix commit journal 2\nprocess\t999995\ncommit\t" + killed->commit + "\nother\t" +
                                staging.string() + "\nend\ncommitted\n";
    if (std::string const plantedThere =
            plantAsOtherUser({{shared() / ".tarvonix.partial-999994", {}},
                              {shared() / ".tarvonix.partial-999994" / CommitJournal::g_fileName, current},
                              {shared() / ".tarvonix.partial-999995", {}},
                              {shared() / ".tarvonix.partial-999995" / CommitJournal::g_fileName, earlier}});
        plantedThere == g_noOtherUser)
      return Testing::reportMissingPart(plantedThere);
    else
      ASSERT_EQ(plantedThere, "");

    // A run into the shared folder touches nothing of U.
    std::optional<Snapshot> const killedState = snapshotOf(own);
    CommandRun const there = tarvonixIn(root(), translate() + moving() + " --output " + quoted(shared()));
    EXPECT_EQ(there.exitCode, 0) << there.output;
    EXPECT_EQ(snapshotOf(own), killedState);

    // The next run into U puts back what the killed run replaced, and its record goes too.
    CommandRun const next = tarvonixIn(root(), refused() + moving() + places);
    EXPECT_EQ(next.exitCode, 2) << next.output;
    EXPECT_NE(next.output.find("tarvonix: put back " + (own / "moving.tvf").string()), std::string::npos)
        << next.output;
    EXPECT_EQ(snapshotOf(own), earlierFiles);
    EXPECT_EQ(snapshotOf(results.parent_path()), earlierRecord);
  }

  TEST_F(SharedFolder, AKillWhileTheCommitIsMarkedAndAMoveOfTheFolderKeepFilesAndRecordTogether)
  {
    std::filesystem::path const own = root() / "U";
    std::filesystem::path const moved = root() / "U2";
    std::filesystem::path const results = root() / "R" / "study.vqr";
    struct Case
    {
      char const* name;
      std::string fault;     ///< where the killed run is killed
      bool stands;           ///< whether its files and record stay
      std::string firstNote; ///< what the first run into the moved folder alone says
      /// The exit code of that run, refused for its setting (2) or, where only the results file's half can decide
      /// the commit, for its folder (4), which would else take files whose fate is open
      int aloneExit = 2;
    };
    std::string const kept = "kept the staging folder " + moved.string() + "/.tarvonix.partial-";
    Case const cases[] = {
        {"right before the shared record is marked",
         "TARVONIX_TEST_KILL_AT_WRITING=committed TARVONIX_TEST_KILL_AT_WRITING_INTO=/.tarvonix-decision", false,
         "put back " + (moved / "moving.tvf").string()},
        {"right after the shared record is marked",
         "TARVONIX_TEST_KILL_AT_WRITING=committed TARVONIX_TEST_KILL_AT_WRITING_INTO=/.tarvonix-decision "
         "TARVONIX_TEST_KILL_AFTER_WRITING=1",
         true, "finished the commit of the run of process "},
        {"on two file systems, between the marks", killAt("committed", ".tarvonix.partial-"), true, kept, 4},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(own);
      std::filesystem::remove_all(moved);
      std::filesystem::remove_all(results.parent_path());
      std::filesystem::create_directories(results.parent_path());
      std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
      ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
      std::optional<Snapshot> const earlierFiles = snapshotOf(own);
      std::optional<Snapshot> const earlierRecord = snapshotOf(results.parent_path());

      // Killed under a umask that would let anyone in: its staging folders and records are the user's alone.
      CommandRun const cut =
          tarvonixIn(root(), translate("4 5 6") + moving() + places, "umask 000 && " + faultyFileSystem(c.fault));
      ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
      for (std::filesystem::path const& staging :
           {stagingIn(own, ".tarvonix.partial-"), stagingIn(results.parent_path(), ".tarvonix-results.partial-")})
      {
        ASSERT_FALSE(staging.empty());
        EXPECT_EQ(permissionsOf(staging), std::filesystem::perms::owner_all) << staging;
        for (char const* record : {CommitJournal::g_fileName, CommitDecision::g_fileName})
          if (std::filesystem::exists(staging / record))
          {
            EXPECT_EQ(permissionsOf(staging / record),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << staging / record;
          }
      }

      // The output folder moves; a run into it alone, then one into it that records into the results file too.
      std::filesystem::rename(own, moved);
      CommandRun const alone = tarvonixIn(root(), refused() + moving() + " --output " + quoted(moved));
      EXPECT_EQ(alone.exitCode, c.aloneExit) << alone.output;
      EXPECT_NE(alone.output.find("tarvonix: " + c.firstNote), std::string::npos) << alone.output;
      CommandRun const both = tarvonixIn(root(), refused() + moving() + " --output " + quoted(moved) +
                                                     " --record-results " + quoted(results));
      EXPECT_EQ(both.exitCode, 2) << both.output;

      std::vector<std::string> const names = namesOf(snapshotOf(moved));
      EXPECT_EQ(names, namesOf(earlierFiles)) << "no staging folder is left:\n" << both.output;
      EXPECT_EQ(namesOf(snapshotOf(results.parent_path())), namesOf(earlierRecord)) << both.output;
      if (c.stands)
      {
        EXPECT_NE(readText(moved / "moving.tvf"), earlierFiles->at("moving.tvf"));
        EXPECT_EQ(resultsIn(results), 2);
      }
      else
      {
        EXPECT_EQ(snapshotOf(moved), earlierFiles);
        EXPECT_EQ(snapshotOf(results.parent_path()), earlierRecord);
      }
    }
  }

  TEST_F(SharedFolder, AfterAKillAtAnyMarkOnTwoFileSystemsAnyLaterRunsLeaveFilesAndRecordAgreeingAndNothingBehind)
  {
    // The output folder and the results file on two file systems: the results side's journal decides. A run is
    // killed at one of the marks; then, in one of several orders, runs that record into the same results file from
    // another output folder, or run into the output folder alone, and finally one into the output folder that
    // records there too. The killed run's files and its record stand together or neither does, and no staging folder
    // is left anywhere: whatever a run keeps, a later one of these removes, as its note says.
    std::filesystem::path const own = root() / "out";
    std::filesystem::path const other = root() / "out2";
    std::filesystem::path const results = root() / "T" / "R.vqr";
    std::vector<Kill> const kills = killsBeforeEveryMark();
    std::string const intoOwnAlone = refused() + moving() + " --output " + quoted(own);
    std::string const intoOwnRecording = intoOwnAlone + " --record-results " + quoted(results);
    std::string const intoOtherRecording =
        refused() + moving() + " --output " + quoted(other) + " --record-results " + quoted(results);
    // A run into the output folder alone that would write its files: over those of a commit that only the results
    // file's half can decide it is refused (exit 4), telling to record first; otherwise it writes them.
    std::string const intoOwnAloneWriting = translate("7 8 9") + moving() + " --output " + quoted(own);
    struct Order
    {
      char const* name;
      std::vector<std::string> runs;
    };
    Order const orders[] = {
        {"a run into the output folder recording there", {intoOwnRecording}},
        {"a run recording from another output folder first", {intoOtherRecording, intoOwnRecording}},
        {"a run into the output folder alone first", {intoOwnAlone, intoOtherRecording, intoOwnRecording}},
        {"a run into the output folder alone that writes first", {intoOwnAloneWriting, intoOwnRecording}},
        {"runs recording from elsewhere and writing alone first",
         {intoOtherRecording, intoOwnAloneWriting, intoOwnRecording}},
    };
    auto const staging = [](std::filesystem::path const& folder)
    {
      std::vector<std::string> names;
      std::error_code error;
      for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (std::string name = it->path().filename().string(); name.find(".partial-") != std::string::npos)
          names.push_back(std::move(name));
      return names;
    };
    for (Kill const& kill : kills)
      for (Order const& order : orders)
      {
        SCOPED_TRACE(std::string(kill.name) + ", then " + order.name);
        for (std::filesystem::path const& folder : {own, other, results.parent_path()})
          std::filesystem::remove_all(folder);
        std::filesystem::create_directories(results.parent_path());
        std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
        ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
        std::optional<Snapshot> const earlierFiles = snapshotOf(own);
        std::optional<Snapshot> const earlierRecord = snapshotOf(results.parent_path());

        CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places, faultyFileSystem(kill.fault));
        ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
        std::string said;
        bool wroteAlone = false;
        for (std::string const& run : order.runs)
        {
          CommandRun const next = tarvonixIn(root(), run);
          said += next.output;
          if (run == intoOwnAlone && next.exitCode == 4)
          {
            // Refused for its folder before its settings are judged.
            EXPECT_NE(next.output.find("run so first"), std::string::npos) << said;
            continue;
          }
          if (run != intoOwnAloneWriting)
          {
            EXPECT_EQ(next.exitCode, 2) << said;
            continue;
          }
          wroteAlone = next.exitCode == 0;
          if (!wroteAlone)
          {
            EXPECT_EQ(next.exitCode, 4) << said;
            EXPECT_NE(next.output.find("run so first"), std::string::npos) << said;
          }
        }

        EXPECT_EQ(staging(own), std::vector<std::string>()) << said;
        EXPECT_EQ(staging(other), std::vector<std::string>()) << said;
        EXPECT_EQ(staging(results.parent_path()), std::vector<std::string>()) << said;
        std::optional<Snapshot> const files = snapshotOf(own);
        ASSERT_TRUE(files);
        if (wroteAlone)
        {
          // The later run's files stand; the record holds the killed run's result exactly where its files stood.
          EXPECT_EQ(resultsIn(results), kill.stands ? 2 : 1) << said;
        }
        else if (kill.stands)
        {
          EXPECT_NE(files->at("moving.tvf"), earlierFiles->at("moving.tvf")) << said;
          EXPECT_EQ(resultsIn(results), 2) << said;
        }
        else
        {
          EXPECT_EQ(files, earlierFiles) << said;
          EXPECT_EQ(snapshotOf(results.parent_path()), earlierRecord) << said;
        }
      }
  }

  TEST_F(SharedFolder, AResultsFileRenamedOrMovedAfterAKillKeepsRecordAndFilesAgreeing)
  {
    // The output folder and the results file on two file systems; a run is killed at one of the marks, and the user
    // renames the results file in its folder, or moves it into a sub-folder. The file renamed is found by its identity
    // by the run that records into it under its new name; a new file under the old name is never handed the old
    // records; one moved out of its folder keeps the commit open, named, until the user decides it. At the end no
    // staging folder and no lock file of the old name is left, and the killed run's files stand exactly where its
    // record does.
    std::filesystem::path const own = root() / "out";
    std::filesystem::path const other = root() / "out2";
    std::filesystem::path const folder = root() / "T";
    std::filesystem::path const results = folder / "R.vqr";
    std::vector<Kill> const kills = killsBeforeEveryMark();
    enum class Move
    {
      Renamed,      ///< to R2.vqr in its folder; a new R.vqr is recorded into from elsewhere first
      MovedKept,    ///< into a sub-folder; the user keeps what the killed run put in place
      MovedPutBack, ///< into a sub-folder; the user puts back the earlier files
      Touched,      ///< left in place, its time changed (an editor's save): no longer known to be the run's
    };
    struct MoveCase
    {
      char const* name;
      Move move;
    };
    MoveCase const moves[] = {
        {"renamed in its folder", Move::Renamed},
        {"moved into a sub-folder, kept", Move::MovedKept},
        {"moved into a sub-folder, put back", Move::MovedPutBack},
        {"touched in place", Move::Touched},
    };
    auto const leftovers = [&]
    {
      std::vector<std::string> names;
      for (std::filesystem::path const& place : {own, other, folder})
      {
        std::error_code error;
        for (std::filesystem::directory_iterator it(place, error), end; !error && it != end; it.increment(error))
          if (std::string name = it->path().filename().string();
              name.find(".partial-") != std::string::npos || name == ".R.vqr.lock")
            names.push_back(std::move(name));
      }
      return names;
    };
    for (Kill const& kill : kills)
      for (MoveCase const& move : moves)
      {
        SCOPED_TRACE(std::string(kill.name) + ", the results file " + move.name);
        for (std::filesystem::path const& place : {own, other, folder})
          std::filesystem::remove_all(place);
        std::filesystem::create_directories(folder / "sub");
        std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
        ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
        std::optional<Snapshot> const earlierFiles = snapshotOf(own);
        std::string const earlierRecord = readText(results);
        CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places, faultyFileSystem(kill.fault));
        ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;

        std::string said;
        auto const runAndSay = [&](std::string const& arguments)
        {
          CommandRun next = tarvonixIn(root(), arguments);
          said += next.output;
          return next;
        };
        std::filesystem::path record; // where the killed run's record went
        if (move.move == Move::Renamed)
        {
          record = folder / "R2.vqr";
          std::filesystem::rename(results, record);
          // A new results file under the old name, from another output folder: it holds its own record alone.
          EXPECT_EQ(
              runAndSay(translate() + moving() + " --output " + quoted(other) + " --record-results " + quoted(results))
                  .exitCode,
              0)
              << said;
          EXPECT_EQ(resultsIn(results), 1) << said;
          // Into the output folder, recording into that new file: where the output side waits for the results side,
          // it keeps waiting, naming the file that puts both right.
          CommandRun const intoNew =
              runAndSay(refused() + moving() + " --output " + quoted(own) + " --record-results " + quoted(results));
          if (intoNew.exitCode == 4)
          {
            EXPECT_NE(intoNew.output.find("records into " + record.string() + " puts both right"), std::string::npos)
                << said;
          }
          else
          {
            EXPECT_EQ(intoNew.exitCode, 2) << said;
          }
          EXPECT_EQ(resultsIn(results), 1) << said;
          EXPECT_EQ(runAndSay(refused() + moving() + " --output " + quoted(own) + " --record-results " + quoted(record))
                        .exitCode,
                    2)
              << said;
          if (!kill.stands)
          {
            EXPECT_NE(said.find("renamed to " + record.string()), std::string::npos) << said;
          }
        }
        else if (move.move == Move::Touched)
        {
          record = results;
          std::filesystem::last_write_time(results,
                                           std::filesystem::last_write_time(results) + std::chrono::seconds(5));
          // Not known to be the run's file any more: the user is told, and putting back would replace it. Keeping
          // it holds where its other half has not put its files back already; else the user moves it aside.
          std::string const intoIt =
              refused() + moving() + " --output " + quoted(own) + " --record-results " + quoted(results);
          runAndSay(intoIt);
          if (!kill.stands)
          {
            EXPECT_NE(said.find("put in place there (changed, replaced, or moved away and back since)"),
                      std::string::npos)
                << said;
            EXPECT_NE(runAndSay(intoIt + " --settle-killed put-back").output.find("move it aside and run again"),
                      std::string::npos)
                << said;
          }
          if (runAndSay(intoIt + " --settle-killed keep").output.find("files that are gone") != std::string::npos)
          {
            std::filesystem::rename(results, folder / "sub" / "R.vqr");
            EXPECT_EQ(runAndSay(intoIt + " --settle-killed put-back").exitCode, 2) << said;
          }
        }
        else
        {
          record = folder / "sub" / "R.vqr";
          std::filesystem::rename(results, record);
          // Recording where the file is now finds nothing of the killed run beside it; recording under its old name
          // finds its half, which the moved file leaves open unless the results side had decided.
          std::string const intoOld =
              refused() + moving() + " --output " + quoted(own) + " --record-results " + quoted(results);
          CommandRun const first = runAndSay(intoOld);
          std::string const choice = move.move == Move::MovedKept ? "keep" : "put-back";
          if (first.exitCode == 4)
          {
            EXPECT_NE(first.output.find("is not in its folder any more"), std::string::npos) << said;
            EXPECT_NE(first.output.find("--settle-killed keep"), std::string::npos) << said;
          }
          // Keeping is refused where the other half put its files back already: then the user puts back.
          CommandRun const settled = runAndSay(intoOld + " --settle-killed " + choice);
          EXPECT_EQ(settled.exitCode, 2) << said;
          if (settled.output.find("files that are gone") != std::string::npos)
          {
            EXPECT_EQ(runAndSay(intoOld + " --settle-killed put-back").exitCode, 2) << said;
          }
        }

        EXPECT_EQ(leftovers(), std::vector<std::string>()) << said;
        std::optional<Snapshot> const files = snapshotOf(own);
        ASSERT_TRUE(files);
        bool const filesStand = files != earlierFiles;
        if (filesStand)
        {
          EXPECT_TRUE(kill.stands || move.move == Move::MovedKept || move.move == Move::Touched) << said;
          EXPECT_EQ(resultsIn(record), 2) << said;
        }
        else
        {
          EXPECT_FALSE(kill.stands) << said;
          // The record without the killed run's result: the renamed file put back, or the former file back under
          // the name where the run put it where the user asks so (the moved file is the user's where it went).
          EXPECT_EQ(readText(move.move == Move::Renamed ? record : results), earlierRecord) << said;
        }
      }
  }

  TEST_F(SharedFolder, AHalfPutRightAlreadyIsNeverDecidedAgainByTheUser)
  {
    // Killed before the results side was marked committed; a run recording from elsewhere puts the results file back
    // and keeps the journal alone for the output half. The user's "keep" afterwards finds nothing to decide there:
    // the output half then follows what was done.
    std::filesystem::path const own = root() / "out";
    std::filesystem::path const results = root() / "T" / "R.vqr";
    std::filesystem::create_directories(results.parent_path());
    std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
    ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
    std::optional<Snapshot> const earlierFiles = snapshotOf(own);
    std::string const earlierRecord = readText(results);
    CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places,
                                      faultyFileSystem(killAt("committed", ".tarvonix-results.partial-")));
    ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
    std::string said;
    for (std::string const& more : {std::string(), std::string(" --settle-killed keep")})
      said += tarvonixIn(root(), refused() + moving() + " --record-results " + quoted(results) + more).output;
    EXPECT_EQ(readText(results), earlierRecord) << said;
    CommandRun const both = tarvonixIn(root(), refused() + moving() + places);
    EXPECT_EQ(both.exitCode, 2) << said << both.output;
    EXPECT_EQ(snapshotOf(own), earlierFiles) << said << both.output;
    EXPECT_EQ(readText(results), earlierRecord) << said << both.output;
    EXPECT_EQ(namesOf(snapshotOf(results.parent_path())), std::vector<std::string>{"R.vqr"}) << both.output;
  }

  TEST_F(SharedFolder, AResultsFilePutBackByARunKilledBeforeItMarkedSoIsTakenAsPutBack)
  {
    // Killed before the results side was marked committed; the results file renamed; a run recording under the new
    // name puts it back and is killed as it marks that side settled. The next run into the output folder puts its
    // files back too, and the user's "keep" is refused there: the record it would keep files for is gone.
    std::filesystem::path const own = root() / "out";
    std::filesystem::path const folder = root() / "T";
    std::filesystem::path const results = folder / "R.vqr";
    std::filesystem::path const renamed = folder / "R2.vqr";
    struct Case
    {
      char const* name;
      char const* more;
      int exitCode;
      char const* said;
      bool putBack; ///< whether the output folder holds the earlier files after the run
    };
    Case const cases[] = {
        {"a run into the output folder", "", 2, "as they were before the run of process", true},
        {"the user keeps", " --settle-killed keep", 4, "that half put back ", false},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(own);
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
      ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
      std::optional<Snapshot> const earlierFiles = snapshotOf(own);
      std::string const earlierRecord = readText(results);
      CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places,
                                        faultyFileSystem(killAt("committed", ".tarvonix-results.partial-")));
      ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
      std::filesystem::rename(results, renamed);
      CommandRun const second = tarvonixIn(root(),
                                           translate("7 8 9") + moving() + " --output " + quoted(root() / "out2") +
                                               " --record-results " + quoted(renamed),
                                           faultyFileSystem(killAt("settled", ".tarvonix-results.partial-")));
      ASSERT_EQ(second.exitCode, 128 + SIGKILL) << second.output;
      ASSERT_EQ(readText(renamed), earlierRecord) << "put back before the kill";
      std::optional<Snapshot> const left = snapshotOf(own);

      CommandRun const next = tarvonixIn(root(), refused() + moving() + places + c.more);
      EXPECT_EQ(next.exitCode, c.exitCode) << next.output;
      EXPECT_NE(next.output.find(c.said), std::string::npos) << next.output;
      EXPECT_EQ(next.output.find("is not in its folder any more"), std::string::npos) << next.output;
      EXPECT_EQ(next.output.find("finished the commit"), std::string::npos) << next.output;
      EXPECT_EQ(snapshotOf(own), c.putBack ? earlierFiles : left) << next.output;
      EXPECT_EQ(readText(renamed), earlierRecord) << next.output;

      // A run recording under the new name puts that side right and removes the old name's lock; one into the output
      // folder recording there too leaves nothing behind.
      CommandRun const under = tarvonixIn(root(), refused() + moving() + " --record-results " + quoted(renamed));
      CommandRun const last = tarvonixIn(root(), refused() + moving() + " --output " + quoted(own) +
                                                     " --record-results " + quoted(renamed));
      EXPECT_NE(under.output.find(renamed.string() + " is again as before the run of process"), std::string::npos)
          << under.output;
      EXPECT_EQ(under.output.find("which was killed before it put files in place"), std::string::npos) << under.output;
      EXPECT_EQ(last.exitCode, 2) << under.output << last.output;
      EXPECT_EQ(snapshotOf(own), earlierFiles) << under.output << last.output;
      EXPECT_EQ(readText(renamed), earlierRecord) << under.output << last.output;
      EXPECT_EQ(namesOf(snapshotOf(folder)), std::vector<std::string>{"R2.vqr"}) << under.output << last.output;
    }
  }

  TEST_F(SharedFolder, KeepIsRefusedOnAResultsHalfWhoseOutputHalfWasPutBack)
  {
    // Killed before the output side was marked deciding; the results file moved into a sub-folder; a run into the
    // output folder recording there puts the output files back (and is killed itself). The results half beside the
    // old name then decides a commit whose files are gone: the user's "keep" is refused there, and the former
    // results file it keeps stays.
    std::filesystem::path const own = root() / "out";
    std::filesystem::path const folder = root() / "T";
    std::filesystem::path const results = folder / "R.vqr";
    std::filesystem::path const moved = folder / "sub" / "R.vqr";
    std::filesystem::create_directories(moved.parent_path());
    std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
    ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
    std::optional<Snapshot> const earlierFiles = snapshotOf(own);
    CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places,
                                      faultyFileSystem(killAt("deciding", ".tarvonix.partial-")));
    ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
    std::filesystem::rename(results, moved);
    CommandRun const putBack = tarvonixIn(root(),
                                          translate("7 8 9") + moving() + " --output " + quoted(own) +
                                              " --record-results " + quoted(moved) + " --settle-killed put-back",
                                          faultyFileSystem(killAt("committed", ".tarvonix-results.partial-")));
    ASSERT_EQ(putBack.exitCode, 128 + SIGKILL) << putBack.output;
    std::filesystem::path const staging = stagingIn(folder, ".tarvonix-results.partial-");
    ASSERT_FALSE(staging.empty());
    std::optional<Snapshot> const kept = snapshotOf(staging);

    CommandRun const keep =
        tarvonixIn(root(), refused() + moving() + " --record-results " + quoted(results) + " --settle-killed keep");
    EXPECT_NE(keep.output.find("the other half of its commit put the earlier files back already, so --settle-killed "
                               "keep would keep a record of files that are gone"),
              std::string::npos)
        << keep.output;
    EXPECT_EQ(keep.output.find("the run's files stand"), std::string::npos) << keep.output;
    EXPECT_EQ(keep.output.find("finished the commit"), std::string::npos) << keep.output;
    EXPECT_EQ(snapshotOf(staging), kept) << keep.output;
  }

  TEST_F(SharedFolder, KeepIsRefusedOnAResultsHalfWhoseOutputHalfIsStillToBeUndone)
  {
    // Killed before the output side was marked deciding, and the results file moved into a sub-folder: the output
    // half is undone by the next run into its folder whatever the results half says, so "keep" on the results half
    // alone is refused, keeps the former results file, and the run into both folders then puts both back.
    std::filesystem::path const own = root() / "out";
    std::filesystem::path const folder = root() / "T";
    std::filesystem::path const results = folder / "R.vqr";
    std::filesystem::path const moved = folder / "sub" / "R.vqr";
    struct Case
    {
      char const* name;
      char const* last; ///< how the run into both folders settles
      bool putBack;     ///< whether that run puts the former results file back, or leaves it kept for the user
    };
    Case const cases[] = {
        {"then a run into both folders", "", false},
        {"then a run into both folders that puts back", " --settle-killed put-back", true},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(own);
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(moved.parent_path());
      std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
      ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
      std::optional<Snapshot> const earlierFiles = snapshotOf(own);
      std::string const earlierRecord = readText(results);
      CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places,
                                        faultyFileSystem(killAt("deciding", ".tarvonix.partial-")));
      ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
      std::filesystem::rename(results, moved);
      std::string const killedRecord = readText(moved);
      std::filesystem::path const staging = stagingIn(folder, ".tarvonix-results.partial-");
      ASSERT_FALSE(staging.empty());
      std::optional<Snapshot> const kept = snapshotOf(staging);

      CommandRun const keep =
          tarvonixIn(root(), refused() + moving() + " --record-results " + quoted(results) + " --settle-killed keep");
      EXPECT_NE(keep.output.find("was killed before it reached its commit, so the next run into " + own.string() +
                                 " puts back the earlier files there"),
                std::string::npos)
          << keep.output;
      EXPECT_EQ(keep.output.find("the run's files stand"), std::string::npos) << keep.output;
      EXPECT_EQ(keep.output.find("finished the commit"), std::string::npos) << keep.output;
      EXPECT_EQ(snapshotOf(staging), kept) << "the former results file stays:\n" << keep.output;

      CommandRun const last = tarvonixIn(root(), refused() + moving() + places + c.last);
      EXPECT_EQ(snapshotOf(own), earlierFiles) << keep.output << last.output;
      if (c.putBack)
        EXPECT_EQ(readText(results), earlierRecord) << keep.output << last.output;
      else
        EXPECT_EQ(readText(staging / ".previous-0-R.vqr"), earlierRecord) << keep.output << last.output;
      EXPECT_EQ(readText(moved), killedRecord) << "the user's moved file is left alone";
    }
  }

  TEST_F(SharedFolder, AKeepThatWasNotTakenIsNotOfferedAgain)
  {
    // Killed right after the output side was marked deciding, its results half still beside the results file: that
    // half decides, so --settle-killed keep on the output folder alone is not taken, and the refusal that follows
    // offers only what is left.
    std::filesystem::path const own = root() / "out";
    std::filesystem::path const results = root() / "T" / "R.vqr";
    struct Case
    {
      char const* name;
      char const* choice;
      char const* offered;
      char const* notOffered;
    };
    Case const cases[] = {
        {"kept", "keep",
         "--settle-killed keep cannot keep them here (the line above says why); --settle-killed put-back puts back",
         "--settle-killed keep keeps the files as they stand"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(own);
      std::filesystem::remove_all(results.parent_path());
      std::filesystem::create_directories(results.parent_path());
      std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
      ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
      CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places,
                                        faultyFileSystem(killAt("deciding", ".tarvonix.partial-", true)));
      ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
      std::optional<Snapshot> const left = snapshotOf(own);

      CommandRun const settled = tarvonixIn(root(), translate("7 8 9") + moving() + " --output " + quoted(own) +
                                                        " --settle-killed " + c.choice);
      EXPECT_EQ(settled.exitCode, 4) << settled.output;
      EXPECT_NE(settled.output.find("that half is not lost"), std::string::npos) << settled.output;
      EXPECT_NE(settled.output.find(c.offered), std::string::npos) << settled.output;
      EXPECT_EQ(settled.output.find(c.notOffered), std::string::npos) << settled.output;
      EXPECT_EQ(snapshotOf(own), left) << settled.output;
    }
  }

  TEST_F(SharedFolder, ASettlementThatCannotBeTakenIsSaid)
  {
    // The user's word decides only a commit that no staging folder decides: where the folder decides otherwise, the
    // run says that it did not take it, and why.
    std::filesystem::path const own = root() / "out";
    std::filesystem::path const folder = root() / "T";
    std::filesystem::path const results = folder / "R.vqr";
    struct Case
    {
      char const* name;
      std::string fault;
      char const* choice;
      char const* said;
      bool stands; ///< whether the killed run's files stay
    };
    Case const cases[] = {
        {"killed before its output side was marked deciding, kept", killAt("deciding", ".tarvonix.partial-"), "keep",
         "--settle-killed keep did not keep the files of the run of process", false},
        {"killed before its results side was marked released, put back",
         killAt("released", ".tarvonix-results.partial-"), "put-back",
         "--settle-killed put-back did not put back the files that the run of process", true},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(own);
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
      ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
      std::optional<Snapshot> const earlierFiles = snapshotOf(own);
      CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places, faultyFileSystem(c.fault));
      ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
      std::optional<Snapshot> const left = snapshotOf(own);
      // The results file moved away, where no run looks.
      std::filesystem::rename(results, root() / "away.vqr");

      CommandRun const settled =
          tarvonixIn(root(), refused() + moving() + " --output " + quoted(own) + " --settle-killed " + c.choice);
      EXPECT_NE(settled.output.find(c.said), std::string::npos) << settled.output;
      if (c.stands)
        EXPECT_EQ(readText(own / "moving.tvf"), left->at("moving.tvf")) << settled.output;
      else
        EXPECT_EQ(snapshotOf(own), earlierFiles) << settled.output;
      std::filesystem::remove(root() / "away.vqr");
    }
  }

  TEST_F(SharedFolder, AnOutputFolderWhoseResultsFilesFolderIsLostIsDecidedByTheUserAndNeverBlockedForGood)
  {
    // Killed where only the half beside the results file tells whether the commit stands, and then that folder's
    // file system is lost (mounted again empty): every run into the output folder is refused, naming what the staging
    // folder holds and how to decide, and nothing is removed until the user decides.
    std::filesystem::path const own = root() / "out";
    std::filesystem::path const folder = root() / "T";
    std::filesystem::path const results = folder / "R.vqr";
    struct Case
    {
      char const* name;
      std::string fault;
      char const* choice;
    };
    Case const cases[] = {
        {"right after the output side is marked deciding, kept", killAt("deciding", ".tarvonix.partial-", true),
         "keep"},
        {"right after the output side is marked deciding, put back", killAt("deciding", ".tarvonix.partial-", true),
         "put-back"},
        {"right before the output side is marked committed, kept", killAt("committed", ".tarvonix.partial-"), "keep"},
        {"right before the output side is marked committed, put back", killAt("committed", ".tarvonix.partial-"),
         "put-back"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(own);
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
      ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
      std::optional<Snapshot> const earlierFiles = snapshotOf(own);
      CommandRun const cut = tarvonixIn(root(), translate("4 5 6") + moving() + places, faultyFileSystem(c.fault));
      ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      std::optional<Snapshot> const left = snapshotOf(own);

      for (std::string const& more :
           {std::string(), std::string(" --overwrite"), " --record-results " + quoted(results)})
      {
        CommandRun const refusedRun =
            tarvonixIn(root(), translate("7 8 9") + moving() + " --output " + quoted(own) + more);
        EXPECT_EQ(refusedRun.exitCode, 4) << refusedRun.output;
        EXPECT_NE(refusedRun.output.find("with its journal and the former files of moving.tvf"), std::string::npos)
            << refusedRun.output;
        EXPECT_NE(refusedRun.output.find("--settle-killed keep keeps the files as they stand, --settle-killed put-back "
                                         "puts back the earlier ones"),
                  std::string::npos)
            << refusedRun.output;
        EXPECT_EQ(snapshotOf(own), left) << "nothing removed until the user decides";
      }

      CommandRun const settled =
          tarvonixIn(root(), refused() + moving() + " --output " + quoted(own) + " --settle-killed " + c.choice);
      EXPECT_EQ(settled.exitCode, 2) << settled.output;
      std::vector<std::string> const names = namesOf(snapshotOf(own));
      EXPECT_EQ(names, namesOf(earlierFiles)) << "no staging folder is left:\n" << settled.output;
      if (std::string(c.choice) == "keep")
      {
        EXPECT_NE(readText(own / "moving.tvf"), earlierFiles->at("moving.tvf")) << settled.output;
      }
      else
      {
        EXPECT_EQ(snapshotOf(own), earlierFiles) << settled.output;
      }
    }

    // Where that half is still there, it decides: the user's word acts only on a commit no half can decide.
    std::filesystem::remove_all(own);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string const places = " --output " + quoted(own) + " --record-results " + quoted(results);
    ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
    ASSERT_EQ(tarvonixIn(root(), translate("4 5 6") + moving() + places, faultyFileSystem(cases[0].fault)).exitCode,
              128 + SIGKILL);
    std::optional<Snapshot> const waiting = snapshotOf(own);
    CommandRun const early =
        tarvonixIn(root(), refused() + moving() + " --output " + quoted(own) + " --settle-killed put-back");
    EXPECT_EQ(early.exitCode, 4) << early.output;
    EXPECT_NE(early.output.find("that half is not lost"), std::string::npos) << early.output;
    EXPECT_EQ(snapshotOf(own), waiting);

    CommandRun const wrong =
        tarvonixIn(root(), refused() + moving() + " --output " + quoted(own) + " --settle-killed maybe");
    EXPECT_EQ(wrong.exitCode, 2) << wrong.output;
    EXPECT_NE(wrong.output.find("--settle-killed takes keep or put-back, not 'maybe'"), std::string::npos)
        << wrong.output;
  }

  TEST_F(SharedFolder, StagingNamesThatAnotherUserTookAreLeftToThemAndTheRunTakesOthers)
  {
    // Another user makes, right before the run, folders under the staging names of the run's process beside the
    // output and beside the results file (the shell's number, which the run takes over), and of its first other
    // names on the output side.
    if (::geteuid() != 0)
      return Testing::reportMissingPart(g_noOtherUser);
    std::filesystem::path const results = shared() / "R.vqr";
    std::string const planting = "setpriv --reuid=4242 --regid=4242 --clear-groups mkdir " +
                                 quoted(shared() / ".tarvonix.partial-") + "$$ " +
                                 quoted(shared() / ".tarvonix.partial-") + "$$-1 " +
                                 quoted(shared() / ".tarvonix-results.partial-") + "$$ && exec ";
    for (int run = 0; run < 2; ++run)
    {
      SCOPED_TRACE(run == 0 ? "the first run" : "a second run, with the first one's planted folders there too");
      CommandRun const planted = tarvonixIn(
          root(), translate() + moving() + " --output " + quoted(shared()) + " --record-results " + quoted(results),
          planting);
      EXPECT_EQ(planted.exitCode, 0) << planted.output;
      EXPECT_EQ(planted.output.find("in the way"), std::string::npos) << planted.output;
      EXPECT_EQ(resultsIn(results), 1) << "the same state is recorded once";
    }
    // The planted folders stay the other user's, as they were; the run's own staging folders are gone.
    std::size_t others = 0;
    for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(shared()))
    {
      std::string const name = entry.path().filename().string();
      if (!name.starts_with(".tarvonix"))
        continue;
      struct stat status = {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, g_otherUser) << name;
      EXPECT_TRUE(std::filesystem::is_empty(entry.path())) << name;
      ++others;
    }
    EXPECT_EQ(others, 6u);
    EXPECT_TRUE(std::filesystem::exists(shared() / "moving.tvf"));
  }

  TEST_F(SharedFolder, AnotherUsersLockFileIsRefusedNamedWhateverItsModeAndWhoeverHoldsIt)
  {
    std::filesystem::path const results = shared() / "R.vqr";
    std::filesystem::path const lock = shared() / ".R.vqr.lock";
    std::string const cannotLock = "cannot lock " + results.string() + " (" + lock.string() + "): ";
    std::string const notALock = "it is a file that belongs to another user (uid 4242), not a lock file";
    std::string const theirRun = "another user's tarvonix run (uid 4242) holds it: it is that user's lock file";
    struct Holder
    {
      char const* name;
      bool held;
      char const* command; ///< the holder's command name: a run's is tarvonix
      std::string said;
    };
    Holder const holders[] = {
        {"free", false, "", notALock},
        {"held by a process of the other user", true, "holder", notALock},
        {"held by a run of the other user", true, "tarvonix", theirRun},
    };
    for (std::filesystem::perms const mode : {std::filesystem::perms(0666), std::filesystem::perms(0644)})
      for (Holder const& h : holders)
      {
        bool const held = h.held;
        std::string const refusedLine = cannotLock + h.said;
        SCOPED_TRACE(fmt::format("mode {:04o}, {}", static_cast<int>(mode), h.name));
        std::filesystem::remove(lock);
        if (std::string const planted = plantAsOtherUser({{lock, ""}}); planted == g_noOtherUser)
          return Testing::reportMissingPart(planted);
        else
          ASSERT_EQ(planted, "");
        std::filesystem::permissions(lock, mode);
        // A process of the other user (no run) holds the lock file until it is ended.
        int ready[2] = {-1, -1};
        ASSERT_EQ(::pipe(ready), 0);
        pid_t holder = -1;
        if (held)
        {
          holder = ::fork();
          if (holder == 0)
          {
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, h.command);
            int const file = ::setresgid(g_otherUser, g_otherUser, g_otherUser) == 0 &&
                                     ::setresuid(g_otherUser, g_otherUser, g_otherUser) == 0
                                 ? ::open(lock.c_str(), O_RDONLY)
                                 : -1;
            char const said = file >= 0 && ::flock(file, LOCK_EX) == 0 ? 'y' : 'n';
            static_cast<void>(::write(ready[1], &said, 1));
            ::pause();
            ::_exit(0);
          }
          ASSERT_GT(holder, 0);
          char said = 'n';
          ASSERT_EQ(::read(ready[0], &said, 1), 1);
          ASSERT_EQ(said, 'y');
        }
        ::close(ready[0]);
        ::close(ready[1]);
        // Root, who may open any file, and an ordinary user, whom the system refuses it.
        std::vector<CommandRun> runs;
        for (std::string const& user : {std::string(), g_asOrdinaryUser})
          runs.push_back(tarvonixIn(root(), translate() + moving() + " --record-results " + quoted(results),
                                    user + " timeout 60"));
        if (holder > 0)
        {
          ::kill(holder, SIGKILL);
          ::waitpid(holder, nullptr, 0);
        }
        for (CommandRun const& run : runs)
        {
          EXPECT_EQ(run.exitCode, 4) << run.output;
          EXPECT_NE(run.output.find(refusedLine), std::string::npos) << run.output;
          EXPECT_EQ(run.output.find("waiting for"), std::string::npos) << run.output;
          EXPECT_EQ(run.output.find("Permission denied"), std::string::npos) << run.output;
        }
        EXPECT_FALSE(std::filesystem::exists(results));
        struct stat status = {};
        ASSERT_EQ(::lstat(lock.c_str(), &status), 0) << "the other user's file stays";
        EXPECT_EQ(status.st_uid, g_otherUser);
      }
  }

  TEST_F(SharedFolder, AnotherUsersResultsFileInAStickyFolderIsRefusedBeforeTheRunNamingItsOwner)
  {
    // A results file of another user's in the shared folder, where the ordinary user's run may not replace it.
    std::filesystem::path const made = root() / "made.vqr";
    ASSERT_EQ(tarvonixIn(root(), translate() + moving() + " --record-results " + quoted(made)).exitCode, 0);
    std::filesystem::path const results = shared() / "R.vqr";
    if (std::string const planted = plantAsOtherUser({{results, readText(made)}}); planted == g_noOtherUser)
      return Testing::reportMissingPart(planted);
    else
      ASSERT_EQ(planted, "");
    std::optional<Snapshot> const before = snapshotOf(shared());

    CommandRun const run =
        tarvonixIn(root(), translate("4 5 6") + moving() + " --record-results " + quoted(results), g_asOrdinaryUser);
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("cannot record results in " + results.string() +
                              ": it belongs to another user (uid 4242), and in this folder only a file's owner or "
                              "the folder's owner may replace it"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Operation not permitted"), std::string::npos) << "refused before the run:\n"
                                                                             << run.output;
    EXPECT_EQ(snapshotOf(shared()), before);

    // Two users recording into one new file at once: the other user's run puts it in place while the ordinary
    // user's computes, which is then refused the same way when it records, and leaves nothing behind.
    std::filesystem::path const fresh = shared() / "N.vqr";
    std::future<CommandRun> slow = std::async(std::launch::async,
                                              [&]
                                              {
                                                return tarvonixIn(root(),
                                                                  translate("4 5 6", "--set holdMilliseconds=1500") +
                                                                      moving() + " --record-results " + quoted(fresh),
                                                                  g_asOrdinaryUser);
                                              });
    waitUntil([&] { return !stagingIn(shared(), ".tarvonix-results.partial-").empty(); });
    ASSERT_EQ(plantAsOtherUser({{fresh, readText(made)}}), "");
    CommandRun const loser = slow.get();
    EXPECT_EQ(loser.exitCode, 4) << loser.output;
    EXPECT_NE(loser.output.find("cannot record results in " + fresh.string() +
                                ": it belongs to another user (uid 4242), and in this folder only a file's owner or "
                                "the folder's owner may replace it"),
              std::string::npos)
        << loser.output;
    EXPECT_EQ(loser.output.find("Operation not permitted"), std::string::npos) << loser.output;
    EXPECT_EQ(readText(fresh), readText(made));
    EXPECT_TRUE(stagingIn(shared(), ".tarvonix-results.partial-").empty());
  }

  TEST_F(SharedFolder, AFileAnotherUserPutsInTheSharedFolderDuringTheCommitIsNeverReplaced)
  {
    // Root's run may replace anyone's file: a file that another user puts under one of the run's names after the run
    // looked there, right before the run renames its own onto it, stays theirs and fails the commit naming them.
    std::filesystem::path const theirs = root() / "theirs.txt";
    writeText(theirs, "theirs");
    std::filesystem::permissions(theirs, std::filesystem::perms(0644));
    struct Case
    {
      char const* name;
      char const* file;
      std::string places;
    };
    Case const cases[] = {
        {"an output file", "moving.tvf", " --output " + quoted(shared())},
        {"a results file", "R.vqr", " --record-results " + quoted(shared() / "R.vqr")},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(shared()))
        std::filesystem::remove_all(entry.path());
      std::filesystem::path const target = shared() / c.file;
      std::string const plant =
          "setpriv --reuid=4242 --regid=4242 --clear-groups cp \"" + theirs.string() + "\" \"" + target.string() + "\"";
      CommandRun const run = tarvonixIn(root(), translate() + moving() + c.places,
                                        faultyFileSystem("TARVONIX_TEST_RUN_BEFORE_RENAME_ONTO=" + quoted(target) +
                                                         " TARVONIX_TEST_RUN_COMMAND=" + quoted(plant)));
      EXPECT_EQ(run.exitCode, 4) << run.output;
      EXPECT_NE(run.output.find("cannot put " + target.string() +
                                " in place: another user (uid 4242) put a file "
                                "under its name while the run put its files in place, which the run does not replace"),
                std::string::npos)
          << run.output;
      EXPECT_EQ(readText(target), "theirs") << run.output;
      struct stat status = {};
      ASSERT_EQ(::lstat(target.c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, g_otherUser);
    }
  }

  TEST_F(SharedFolder, AFileAnotherUserSwapsInDuringTheCommitIsNeitherReplacedNorRemoved)
  {
    // A folder where everyone may rename anyone's file: right before the run puts its file in place, another user
    // swaps in a file of their own under that name. The run fails naming them, and neither its commit nor its undo
    // replaces or removes their file.
    std::filesystem::path const folder = root() / "W";
    std::filesystem::path const theirs = root() / "theirs.txt";
    writeText(theirs, "theirs");
    std::filesystem::permissions(theirs, std::filesystem::perms(0644));
    std::filesystem::path const target = folder / "moving.tvf";
    std::filesystem::path const script = root() / "swap-in.sh";
    writeText(script, "cp '" + theirs.string() + "' '" + folder.string() + "/.swap' && mv -f '" + folder.string() +
                          "/.swap' '" + target.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms(0644));
    // Without the fault library, whose hook the other user's rename would meet again.
    std::string const swapIn =
        "env -u LD_PRELOAD setpriv --reuid=4242 --regid=4242 --clear-groups sh " + script.string();
    struct Case
    {
      char const* name;
      char const* noHardLinks; ///< where the former file is moved aside instead of linked
    };
    Case const cases[] = {
        {"the former file kept by a hard link", ""},
        {"the former file moved aside (no hard links)", " TARVONIX_TEST_NO_HARD_LINKS_CONTAINING=.tarvonix.partial-"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::all);
      std::string const places = " --output " + quoted(folder);
      ASSERT_EQ(tarvonixIn(root(), translate() + moving() + places).exitCode, 0);
      std::string const former = readText(target);
      CommandRun const run =
          tarvonixIn(root(), translate("4 5 6") + moving() + places,
                     faultyFileSystem("TARVONIX_TEST_RUN_BEFORE_RENAME_ONTO=" + quoted(target) +
                                      " TARVONIX_TEST_RUN_COMMAND=" + quoted(swapIn) + c.noHardLinks));
      EXPECT_EQ(run.exitCode, 4) << run.output;
      EXPECT_NE(run.output.find("cannot put " + target.string() +
                                " in place: another user (uid 4242) put a file under its name while the run put its "
                                "files in place, which the run does not replace"),
                std::string::npos)
          << run.output;
      EXPECT_EQ(readText(target), "theirs") << run.output;
      struct stat status = {};
      ASSERT_EQ(::lstat(target.c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, g_otherUser);
      // The former file is gone from its name (the other user replaced it) or kept where the run says.
      if (*c.noHardLinks)
      {
        std::size_t const at = run.output.find("its former file is kept as ");
        ASSERT_NE(at, std::string::npos) << run.output;
        std::string const kept = run.output.substr(at + 27, run.output.find_first_of(")\n", at) - at - 27);
        EXPECT_EQ(readText(kept), former) << run.output;
      }
    }
  }

  TEST_F(SharedFolder, AFileTheRunAddedIsRemovedByItsUndoOnlyWhileItIsTheRunsOwn)
  {
    // A fresh folder where everyone may rename anyone's file: after the run put its first file in place, another
    // user swaps in their own under that name and takes the next name, which fails the commit. The undo leaves
    // their file.
    std::filesystem::path const folder = root() / "W";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::filesystem::path const theirs = root() / "theirs.txt";
    writeText(theirs, "theirs");
    std::filesystem::permissions(theirs, std::filesystem::perms(0644));
    std::filesystem::path const added = folder / "moving.tvf";
    std::filesystem::path const next = folder / "marker.tvf";
    std::filesystem::path const script = root() / "swap-in.sh";
    writeText(script, "cp '" + theirs.string() + "' '" + folder.string() + "/.swap' && mv -f '" + folder.string() +
                          "/.swap' '" + added.string() + "' && cp '" + theirs.string() + "' '" + next.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms(0644));
    std::string const swapIn =
        "env -u LD_PRELOAD setpriv --reuid=4242 --regid=4242 --clear-groups sh " + script.string();
    CommandRun const run = tarvonixIn(root(), translate() + moving() + " --output " + quoted(folder),
                                      faultyFileSystem("TARVONIX_TEST_RUN_BEFORE_RENAME_ONTO=" + quoted(next) +
                                                       " TARVONIX_TEST_RUN_COMMAND=" + quoted(swapIn)));
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("could not remove " + added.string() +
                              " (another user (uid 4242) put a file under its name while the run put its files in "
                              "place, which the run does not remove)"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(readText(added), "theirs") << run.output;
    EXPECT_EQ(readText(next), "theirs") << run.output;
  }

  TEST_F(SharedFolder, InputsGivenThroughLinksCountTheFolderTheyLeadTo)
  {
    // The data folder holds the inputs and the files of a run in place; another folder holds links to the inputs.
    std::filesystem::path const data = root() / "data";
    std::filesystem::path const links = root() / "links";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(links);
    std::filesystem::copy_file(root() / "D" / "fixed.tvf", data / "fixed.tvf");
    std::filesystem::copy_file(root() / "D" / "moving.tvf", data / "moving.tvf");
    std::filesystem::create_symlink("../data/fixed.tvf", links / "fixed.tvf");
    std::filesystem::create_symlink("../data/moving.tvf", links / "moving.tvf");
    ASSERT_EQ(tarvonixIn(root(), translate() + quoted(data / "fixed.tvf") + " " + quoted(data / "moving.tvf") +
                                     " --output " + quoted(data) + " --overwrite")
                  .exitCode,
              0);
    ASSERT_TRUE(std::filesystem::exists(data / "marker.tvf"));

    // A run through the links, which hands over no marker: the folder holds its inputs, so it removes nothing.
    CommandRun const run =
        tarvonixIn(root(), "run Test.Translate --no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN) +
                               " --plugin " + quoted(TARVONIX_REG_PLUGIN) + " " + quoted(links / "fixed.tvf") + " " +
                               quoted(links / "moving.tvf") + " --output " + quoted(data) + " --overwrite");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("kept marker.tvf: a run into the folder of its inputs removes nothing"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("removed"), std::string::npos) << run.output;
    EXPECT_TRUE(std::filesystem::exists(data / "marker.tvf"));
  }
} // namespace SharedFolderCommandTestFile
