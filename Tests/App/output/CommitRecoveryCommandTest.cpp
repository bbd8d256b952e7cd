// SPDX-License-Identifier: Apache-2.0
// What `tarvonix` does with what a killed run left: the next run puts it right inside the folder it left it in, by
// whatever path that folder is reached now, and a journal planted in a shared folder never steers it anywhere else;
// a run still working keeps its staging folders, also in the moment it creates them.
#include "App/output/CommitJournal.h"
#include "OutputFolderTesting.h"

#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

using namespace Tarvonix;
using App::CommitJournal;
using App::FileIdentity;
using Testing::CommandRun;
using Testing::faultyFileSystem;
using Testing::namesOf;
using Testing::quoted;
using Testing::ReadOnlyFolder;
using Testing::readText;
using Testing::resultsIn;
using Testing::Snapshot;
using Testing::snapshotOf;
using Testing::tarvonixIn;
using Testing::translate;
using Testing::writeImage;
using Testing::writeText;

namespace CommitRecoveryCommandTestFile
{
  namespace
  {
    class KilledCommit : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(m_root.isValid());
        // Resolved, so that paths compare with those the command prints where the temporary folder is a link.
        m_rootPath = std::filesystem::canonical(m_root.directory().stdPath());
        std::filesystem::create_directories(root() / "D");
        std::filesystem::create_directories(root() / "R");
        writeImage(root() / "D" / "fixed.tvf");
        writeImage(root() / "D" / "moving.tvf");
      }

      std::filesystem::path const& root() const { return m_rootPath; }
      std::string moving() const { return quoted(root() / "D" / "moving.tvf"); }
      std::string study() const { return " --record-results " + quoted(root() / "R" / "study.vqr"); }

      /// Waits (a generous while, not to time anything) until `file` exists.
      static bool appears(std::filesystem::path const& file)
      {
        return Testing::waitUntil([&file] { return std::filesystem::exists(file); }, std::chrono::seconds(60));
      }

    private:
      Filesystem::TemporaryDirectory m_root{"tarvonix-killed-commit"};
      std::filesystem::path m_rootPath;
    };
  } // namespace

  TEST_F(KilledCommit, IsPutRightThroughAnotherPathOfTheFolderWithoutLosingAnEarlierRunsFiles)
  {
    // An earlier run's files and record; the killed run replaces two of its files, removes the two others and records
    // its own result, in that order.
    std::filesystem::path const out = root() / "out";
    std::filesystem::path const moved = root() / "moved";
    ASSERT_EQ(tarvonixIn(root(), translate() + quoted(root() / "D" / "fixed.tvf") + " " + moving() + " --output " +
                                     quoted(out) + study())
                  .exitCode,
              0);
    ASSERT_EQ(namesOf(snapshotOf(out)),
              (std::vector<std::string>{"fixed.tvf", "marker.tvf", "moving.tvf", "summary.txt"}));
    std::optional<Snapshot> const before = snapshotOf(root());
    std::string const killed = "run Test.Translate --no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN) +
                               " --plugin " + quoted(TARVONIX_REG_PLUGIN) + " --set 'offset=4 5 6' " + moving() +
                               " --overwrite --output " + quoted(out) + study();
    // Any later run recovers first, even one refused for its settings.
    std::string const refused = "run Test.Translate --no-default-plugins --plugin " +
                                quoted(TARVONIX_TRANSLATE_PLUGIN) + " --plugin " + quoted(TARVONIX_REG_PLUGIN) +
                                " --set nosuch=1 " + moving() + " --overwrite --output " + quoted(moved) + study();

    std::string const movedTvf = (moved / "moving.tvf").string(), summary = (moved / "summary.txt").string();
    std::string const putBack = " as they were before the run of process ";
    struct Case
    {
      char const* name;
      std::string killAt; ///< the end of the path whose rename kills the run
      std::string note;   ///< what the next run says first
    };
    Case const cases[] = {
        {"while writing its journal", "/.tarvonix-journal", "removed the staging folder " + (moved.string())},
        {"before the first file", (out / "moving.tvf").string(), "removed the staging folder " + moved.string()},
        {"after the first file", (out / "summary.txt").string(),
         "put back " + movedTvf + " as it was before the run of process "},
        {"while parking the first earlier file", "/.previous-0-fixed.tvf",
         "put back " + movedTvf + " and " + summary + putBack},
        {"while parking the second earlier file", "/.previous-0-marker.tvf",
         "put back " + movedTvf + ", " + summary + " and " + (moved / "fixed.tvf").string() + putBack},
        {"before the record", (root() / "R" / "study.vqr").string(),
         "put back " + movedTvf + ", " + summary + ", " + (moved / "fixed.tvf").string() + " and " +
             (moved / "marker.tvf").string() + putBack},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      CommandRun const cut =
          tarvonixIn(root(), killed, faultyFileSystem("TARVONIX_TEST_KILL_AT_RENAME_ONTO=" + quoted(c.killAt)));
      EXPECT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
      std::filesystem::rename(out, moved);
      CommandRun const after = tarvonixIn(root(), refused);
      EXPECT_EQ(after.exitCode, 2) << after.output;
      EXPECT_NE(after.output.find("tarvonix: " + c.note), std::string::npos) << after.output;
      EXPECT_NE(after.output.find("which was killed"), std::string::npos) << after.output;
      std::filesystem::rename(moved, out);
      EXPECT_EQ(snapshotOf(root()), before) << "every file as it was before the killed run, no staging folder:\n"
                                            << after.output;
    }
  }

  TEST_F(KilledCommit, LeftInAFolderThatCannotBeWrittenIsNamedWithWhatItHolds)
  {
    std::filesystem::path const out = root() / "out";
    ASSERT_EQ(tarvonixIn(root(), translate() + moving() + " --output " + quoted(out)).exitCode, 0);
    CommandRun const cut =
        tarvonixIn(root(), translate("4 5 6") + moving() + " --output " + quoted(out),
                   faultyFileSystem("TARVONIX_TEST_KILL_AT_RENAME_ONTO=" + quoted(out / "summary.txt")));
    ASSERT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
    std::optional<Snapshot> const left = snapshotOf(out);
    CommandRun refused;
    {
      ReadOnlyFolder const readOnly(out);
      if (!readOnly.reason().empty())
        GTEST_SKIP() << readOnly.reason();
      refused = tarvonixIn(root(), translate() + moving() + " --output " + quoted(out));
    }
    EXPECT_EQ(refused.exitCode, 4) << refused.output;
    std::string staging;
    for (std::string const& name : namesOf(left))
      if (name.starts_with(".tarvonix.partial-") && name.ends_with("/"))
        staging = name.substr(0, name.size() - 1);
    ASSERT_FALSE(staging.empty());
    EXPECT_NE(refused.output.find("tarvonix: cannot write into output folder " + out.string() + ": "),
              std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find(
                  "; it holds the staging folder " + (out / staging).string() + " of the run of process " +
                  staging.substr(staging.rfind('-') + 1) +
                  ", with its journal and the former files of moving.tvf, marker.tvf and summary.txt, which a "
                  "run that can write into the folder puts right"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(snapshotOf(out), left);

    CommandRun const next =
        tarvonixIn(root(), translate("0 0 0", "--set failWith=1") + moving() + " --output " + quoted(out));
    EXPECT_NE(next.output.find("tarvonix: put back " + (out / "moving.tvf").string()), std::string::npos)
        << next.output;
  }

  TEST_F(KilledCommit, APlantedJournalNeverReachesAFileOutsideItsFolder)
  {
    // A shared output folder and results folder, and the file of a user that anyone writing there would like to
    // overwrite or delete.
    std::filesystem::path const shared = root() / "shared";
    std::filesystem::path const results = root() / "R";
    std::filesystem::path const victim = root() / "outside" / "victim.txt";
    std::filesystem::create_directories(victim.parent_path());
    std::filesystem::create_directories(shared);
    writeText(victim, "the user's");
    std::filesystem::create_directory_symlink(victim.parent_path(), shared / "link");
    std::filesystem::create_directory_symlink(victim.parent_path(), results / "link");

    // The victim as a journal in either folder may spell it.
    std::vector<std::string> const spellings = {victim.string(), "../outside/victim.txt", "link/victim.txt",
                                                "link/../../outside/victim.txt"};
    // In each folder, one staging folder per spelling and step: a move "undone" by putting the planted copy over the
    // victim, and one whose target had no former file, "undone" by deleting it.
    struct Planted
    {
      std::filesystem::path staging;
      std::string spelling;
      std::optional<Snapshot> content;
    };
    std::vector<Planted> planted;
    long process = 999900;
    for (auto const& [folder, prefix] :
         {std::pair{shared, ".tarvonix.partial-"}, std::pair{results, ".tarvonix-results.partial-"}})
      for (std::string const& spelling : spellings)
        for (bool withFormer : {true, false})
        {
          std::filesystem::path const staging = folder / (prefix + std::to_string(++process));
          std::filesystem::create_directories(staging);
          writeText(staging / ".previous-0-victim.txt", "planted");
          CommitJournal journal;
          journal.process = process;
          journal.commit = "planted";
          journal.steps.push_back(
              {CommitJournal::Kind::Move, spelling, "victim.txt", FileIdentity::ofEntry(victim),
               ".previous-0-victim.txt",
               withFormer ? FileIdentity::ofEntry(staging / ".previous-0-victim.txt") : std::nullopt});
          ASSERT_EQ(journal.write(staging), "");
          planted.push_back({staging, spelling, snapshotOf(staging)});
        }
    // And a journal of the first version, which named files by absolute paths.
    std::filesystem::path const older = shared / ".tarvonix.partial-999999";
    std::filesystem::create_directories(older);
    writeText(older / ".previous-0-victim.txt", "planted");
    writeText(older / CommitJournal::g_fileName, "tarvonix commit journal 1\nprocess\t999999\nmove\t" +
                                                     victim.string() + "\t" + (older / "victim.txt").string() + "\t" +
                                                     FileIdentity::ofEntry(victim)->text() + "\t" +
                                                     (older / ".previous-0-victim.txt").string() + "\tnone\nend\n");

    // Ordinary runs into the shared folder and the results file beside the planted folders.
    CommandRun const run = tarvonixIn(root(), translate() + moving() + " --output " + quoted(shared) +
                                                  " --record-results " + quoted(results / "study.vqr"));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(readText(victim), "the user's");
    for (Planted const& p : planted)
    {
      SCOPED_TRACE(p.staging.string());
      EXPECT_EQ(snapshotOf(p.staging), p.content);
      EXPECT_NE(run.output.find("tarvonix: kept the staging folder " + p.staging.string() + " of the run of process " +
                                p.staging.string().substr(p.staging.string().rfind('-') + 1) +
                                ": its journal names \"" + p.spelling +
                                "\" as a file that a step replaces, which is not the name of a file directly in the "
                                "folder, so nothing in it was acted on"),
                std::string::npos)
          << run.output;
    }
    EXPECT_NE(run.output.find("tarvonix: kept the staging folder " + older.string() +
                              " of the run of process 999999: its journal was written by an earlier version of "
                              "tarvonix"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(readText(older / ".previous-0-victim.txt"), "planted");
    EXPECT_EQ(resultsIn(results / "study.vqr"), 1);
  }

  TEST_F(KilledCommit, AStagingFolderBesideAResultsFileIsNeverTakenFromARunCreatingIt)
  {
    // Run A stops right where it locks its new staging folder beside R/a.vqr, until the test lets it go on.
    std::filesystem::path const arrived = root() / "arrived", release = root() / "release";
    std::string const hold = faultyFileSystem("TARVONIX_TEST_HOLD_FLOCK_ON=/.tarvonix-results. "
                                              "TARVONIX_TEST_HOLD_ARRIVED=" +
                                              quoted(arrived) + " TARVONIX_TEST_HOLD_RELEASE=" + quoted(release));
    std::future<CommandRun> first =
        std::async(std::launch::async,
                   [&] {
                     return tarvonixIn(
                         root(), translate() + moving() + " --record-results " + quoted(root() / "R" / "a.vqr"), hold);
                   });
    bool const held = appears(arrived);
    // Meanwhile another run records into another results file of the same folder, recovering what it finds there.
    CommandRun const second =
        held ? tarvonixIn(root(), translate("4 5 6") + moving() + " --record-results " + quoted(root() / "R" / "b.vqr"))
             : CommandRun{};
    writeText(release, "");
    CommandRun const firstRun = first.get();
    ASSERT_TRUE(held) << firstRun.output;
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(second.output.find("staging folder"), std::string::npos) << "the other run's is left:\n" << second.output;
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.output;
    EXPECT_EQ(resultsIn(root() / "R" / "a.vqr"), 1);
    EXPECT_EQ(resultsIn(root() / "R" / "b.vqr"), 1);
    EXPECT_EQ(namesOf(snapshotOf(root() / "R")), (std::vector<std::string>{"a.vqr", "b.vqr"}));
  }
} // namespace CommitRecoveryCommandTestFile
