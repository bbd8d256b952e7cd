// SPDX-License-Identifier: Apache-2.0
// Where a run's files land and what a folder holds afterwards: the folder is taken where it really is, an input is
// never replaced by a path that only looks different, files arrive whole and all together or not at all (with the
// results file's record), one run at a time fills a folder, and a folder shows one run.
#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "../TarvonixRun.h"
#include "App/output/ResultsFileLock.h"
#include "OutputFolderTesting.h"
#include "Support/RequiredParts.h"
#include "Support/TextFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Tarvonix;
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
using Testing::waitUntil;
using Testing::writeImage;

namespace OutputFolderCommandTestFile
{
  namespace
  {
    // Gives each test its own temporary root with one input image in D, then lets the test run the
    // real command through a shell line and judge it by exit code, printed text and folder
    // contents. Most checks take a snapshot before a run and compare it afterwards, so that
    // leftovers show up as well as lost files. Failures of the file system are provoked through
    // environment variables read by a preloaded library. In these tests a refusal to replace or
    // remove files ends with exit code 2, and a failure to lock, write or commit with 4.
    class OutputFolder : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        // A fatal failure in SetUp keeps the test body from running. The check comes first because
        // canonical throws for a path that does not exist.
        ASSERT_TRUE(m_root.isValid());
        // Resolved, so that paths compare with those the command prints where the temporary folder is a link.
        m_rootPath = std::filesystem::canonical(m_root.directory().stdPath());
        std::filesystem::create_directories(inputs());
        writeImage(inputs() / "moving.tvf");
      }

      std::filesystem::path const& root() const { return m_rootPath; }
      std::filesystem::path inputs() const { return root() / "D"; }
      std::string input() const { return quoted(inputs() / "moving.tvf"); }

    private:
      Filesystem::TemporaryDirectory m_root{"tarvonix-output-folder"};
      std::filesystem::path m_rootPath;
    };
  } // namespace

  TEST_F(OutputFolder, AnOutputThatOnlyLooksLikeAnotherFolderStillNeverReplacesAnInput)
  {
    struct Case
    {
      char const* name;
      std::string arguments; ///< run from the inputs' folder
    };
    // The first two rows reach D through folders that do not exist: D/nosuch/.. and, started from
    // D, ./x/../ both lead back to D once the dots are resolved. The third reaches it through a
    // link.
    Case const cases[] = {
        {"a missing folder and back", input() + " --output " + quoted(inputs() / "nosuch" / "..")},
        {"a relative detour with a trailing separator", "moving.tvf --output ./x/../"},
        {"a link to the inputs' folder", input() + " --output " + quoted(root() / "link")},
    };
    // The link is made before the snapshot; made later, it would itself count as a difference.
    std::filesystem::create_directory_symlink(inputs(), root() / "link");
    // The snapshot covers the whole root rather than D alone, so a folder made on the way or
    // beside the inputs is noticed too.
    std::optional<Snapshot> const before = snapshotOf(root());
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      CommandRun const run = tarvonixIn(inputs(), translate() + c.arguments);
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_NE(run.output.find("would replace the input"), std::string::npos) << run.output;
      EXPECT_EQ(snapshotOf(root()), before) << "nothing replaced, nothing created";
    }
  }

  TEST_F(OutputFolder, FilesLandInTheFolderTheOutputPathLeadsTo)
  {
    struct Case
    {
      char const* name;
      std::filesystem::path given;  ///< the --output argument
      std::filesystem::path folder; ///< where the files must be
      std::string skipped;          ///< why the machine cannot show the case
    };
    // A link to a folder on another file system: the files are staged inside the folder, so no rename crosses one.
    Filesystem::TemporaryDirectory elsewhere{"tarvonix-output-elsewhere"};
    std::filesystem::path const shm = "/dev/shm";
    std::filesystem::path other;
    std::string otherSkipped;
    struct stat rootStatus = {}, shmStatus = {};
    // Different device numbers show that the two folders lie on different file systems, which is
    // what makes a rename between them fail. Without that, the row would pass without testing
    // anything, so it is skipped with a reason.
    if (::stat(shm.c_str(), &shmStatus) != 0 || ::stat(root().c_str(), &rootStatus) != 0 ||
        shmStatus.st_dev == rootStatus.st_dev || ::access(shm.c_str(), W_OK) != 0)
      otherSkipped = "/dev/shm is missing, not writable or on the temporary folder's file system";
    else
    {
      // The process number keeps test processes that run at the same time from sharing this
      // folder, which lies outside the temporary root.
      other = shm / ("tarvonix-output-test-" + std::to_string(::getpid()));
      std::filesystem::create_directory(other);
      std::filesystem::create_directory_symlink(other, root() / "L");
    }
    // An existing writable folder in a read-only one: nothing needs to be made beside it.
    std::filesystem::create_directories(root() / "P" / "O");
    // Held in an optional so that the protection of P can be lifted before the end of the test.
    // P/O has to exist before this point, because nothing can be added to P afterwards.
    std::optional<ReadOnlyFolder> readOnly;
    readOnly.emplace(root() / "P");

    // The given path and the folder to look in differ for the link: the command is handed root/L,
    // and the files must turn up in the folder under /dev/shm.
    Case const cases[] = {
        {"a link to a folder on another file system", root() / "L", other, otherSkipped},
        {"a writable folder in a read-only parent", root() / "P" / "O", root() / "P" / "O", readOnly->reason()},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      if (!c.skipped.empty())
      {
        // Printed by hand, since GTEST_SKIP would end the whole test and lose the other row.
        std::cout << "[ SKIPPED  ] " << c.name << ": " << c.skipped << '\n';
        continue;
      }
      CommandRun const run = tarvonixIn(root(), translate() + input() + " --output " + quoted(c.given));
      EXPECT_EQ(run.exitCode, 0) << run.output;
      // The printed path is the one given on the command line, not the place it resolves to: for
      // the link it reads root/L/moving.tvf.
      EXPECT_NE(run.output.find("wrote " + (c.given / "moving.tvf").string()), std::string::npos) << run.output;
      // The full listing also proves that no staging folder or lock file is left in the target.
      EXPECT_EQ(namesOf(snapshotOf(c.folder)), (std::vector<std::string>{"marker.tvf", "moving.tvf", "summary.txt"}));
    }
    // The reason is read before the reset, because the optional holds nothing afterwards.
    bool const readOnlyShown = readOnly->reason().empty();
    readOnly.reset();
    if (readOnlyShown)
    {
      // Listing P itself, not just P/O, shows that the run left nothing beside the output folder.
      EXPECT_EQ(namesOf(snapshotOf(root() / "P")),
                (std::vector<std::string>{"O/", "O/marker.tvf", "O/moving.tvf", "O/summary.txt"}));
    }
    if (!other.empty())
    {
      // The link must still be a link: a run that put a real folder in its place would pass the
      // checks above.
      EXPECT_TRUE(std::filesystem::is_symlink(root() / "L"));
      // This folder is not under the temporary root, so the test removes it itself.
      std::filesystem::remove_all(other);
    }
  }

  TEST_F(OutputFolder, ACommitThatFailsHalfWayPutsBackWhatWasThere)
  {
    // An earlier run's result and results file, which the failing runs must leave as they are.
    std::filesystem::path const output = root() / "O";
    std::filesystem::path const results = root() / "R";
    std::filesystem::create_directory(results);
    std::string const study = quoted(results / "study.vqr");
    CommandRun const earlier =
        tarvonixIn(root(), translate() + input() + " --output " + quoted(output) + " --record-results " + study);
    // The cases below compare against what this run left, so without it they would have nothing to
    // show and the test stops.
    ASSERT_EQ(earlier.exitCode, 0) << earlier.output;
    std::optional<Snapshot> const outputBefore = snapshotOf(output);
    std::optional<Snapshot> const resultsBefore = snapshotOf(results);
    std::optional<Snapshot> const inputsBefore = snapshotOf(inputs());

    struct Case
    {
      char const* name;
      std::filesystem::path failingRename; ///< the one target whose rename fails
      std::string more;                    ///< further arguments
      std::string message;
    };
    // The two rows fail at different depths of the commit. In the first, the rename onto
    // marker.tvf fails after another output is in place. In the second, all outputs are in place
    // and the rename onto study.vqr fails, so the outputs must go back as well, and the message
    // adds that no result was recorded.
    Case const cases[] = {
        {"an output after another was put in place", output / "marker.tvf", "",
         "cannot put " + (output / "marker.tvf").string() +
             " in place: Input/output error; the files the run would have replaced are as they were"},
        {"the record in the results file after the outputs", results / "study.vqr", " --record-results " + study,
         "in place: Input/output error; the files the run would have replaced are as they were; no result was "
         "recorded"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // The library must be preloaded to intercept the rename. In a build with AddressSanitizer
      // the runtime insists on being loaded first and would end the program at its start, so that
      // check is switched off.
      std::string const environment =
          "LD_PRELOAD=" + quoted(TARVONIX_FAULTY_FILE_SYSTEM) +
          " ASAN_OPTIONS=verify_asan_link_order=0 TARVONIX_TEST_FAIL_RENAME_ONTO=" + quoted(c.failingRename);
      // The translation differs from the earlier run's, so files left over from this run would not
      // match the snapshots. No --overwrite is needed, as the same input may replace its own
      // earlier files.
      CommandRun const run =
          tarvonixIn(root(), translate("4 5 6") + input() + " --output " + quoted(output) + c.more, environment);
      EXPECT_EQ(run.exitCode, 4) << run.output;
      EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
      // A file that was in place for a moment and then taken back must not be reported as written.
      EXPECT_EQ(run.output.find("wrote "), std::string::npos) << run.output;
      EXPECT_EQ(snapshotOf(output), outputBefore) << "the earlier run's files are back, nothing staged is left";
      EXPECT_EQ(snapshotOf(results), resultsBefore);
      EXPECT_EQ(snapshotOf(inputs()), inputsBefore);
    }
  }

  TEST_F(OutputFolder, ASecondRunIntoAFolderInUseIsRefusedAtOnceAndTheFirstKeepsItsResult)
  {
    std::filesystem::path const output = root() / "O";
    // The future returned by std::async waits in its destructor, so the command has ended before
    // output and the temporary folder go away, even if an assertion leaves the test early.
    std::future<CommandRun> first =
        std::async(std::launch::async,
                   [&]
                   {
                     // The four seconds of holding keep the first run at work long enough for the
                     // second to start and be refused.
                     return tarvonixIn(root(), translate("1 2 3", "--set holdMilliseconds=4000") + input() +
                                                   " --output " + quoted(output));
                   });
    // The first run holds the folder from its start: its staging folder shows it is under way.
    bool const started = waitUntil(
        [&]
        {
          std::vector<std::string> const names = namesOf(snapshotOf(output));
          // A result of 0 from rfind with start position 0 means that the name begins with the
          // prefix.
          return std::any_of(names.begin(), names.end(),
                             [](std::string const& name) { return name.rfind(".tarvonix.partial-", 0) == 0; });
        });
    // Without a first run known to be under way, the second might find the folder free and
    // succeed.
    ASSERT_TRUE(started);

    auto const secondStart = std::chrono::steady_clock::now();
    // Another translation, so that the image read at the end tells which of the two runs wrote it.
    CommandRun const second = tarvonixIn(root(), translate("9 9 9") + input() + " --output " + quoted(output));
    EXPECT_EQ(second.exitCode, 4) << second.output;
    EXPECT_NE(second.output.find("output folder " + output.string() + " is in use by another tarvonix run (process "),
              std::string::npos)
        << second.output;
    // The limit of three seconds lies below the first run's hold of four, so a second run that
    // queued for the folder from the start would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - secondStart, std::chrono::seconds(3)) << "refused without waiting";

    // The first run has to end before the folder is listed, since its staging folder is there
    // until then.
    CommandRun const firstRun = first.get();
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.output;
    EXPECT_EQ(namesOf(snapshotOf(output)), (std::vector<std::string>{"marker.tvf", "moving.tvf", "summary.txt"}));
    ImageFiles::ReadResult moved = ImageFiles::read(output / "moving.tvf");
    ASSERT_TRUE(moved.data) << moved.error;
    // The top three entries of the matrix's last column are the translation, here expected to be
    // (1, 2, 3) rather than (9, 9, 9).
    Eigen::Vector3d const translation = moved.data->matrixToWorld().block<3, 1>(0, 3);
    EXPECT_TRUE(translation.isApprox(Eigen::Vector3d(1, 2, 3))) << "the first run's result, not the second's";
  }

  TEST_F(OutputFolder, ARunIntoAFolderReplacesTheEarlierRunsFilesAsASetAndKeepsEverythingElse)
  {
    std::filesystem::path const output = root() / "O";
    // A second input gives the earlier run an output, fixed.tvf, that the later run on moving.tvf
    // alone has no use for.
    writeImage(inputs() / "fixed.tvf");
    CommandRun const earlier = tarvonixIn(root(), translate() + quoted(inputs() / "fixed.tvf") + " " + input() +
                                                      " --output " + quoted(output));
    ASSERT_EQ(earlier.exitCode, 0) << earlier.output;
    ASSERT_EQ(namesOf(snapshotOf(output)),
              (std::vector<std::string>{"fixed.tvf", "marker.tvf", "moving.tvf", "summary.txt"}));
    // Two entries that no run made. The folder marker.tvf.d begins with the name of an output, so
    // a removal that matched by prefix would take it along.
    std::ofstream(output / "notes.txt") << "the user's own file\n";
    std::filesystem::create_directory(output / "marker.tvf.d");

    // A run that moves nothing and hands over nothing writes only its summary; on other inputs, it removes the
    // earlier run's files only with --overwrite.
    CommandRun const later =
        tarvonixIn(root(), "run Test.Translate --no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN) +
                               " " + input() + " --overwrite --output " + quoted(output));
    ASSERT_EQ(later.exitCode, 0) << later.output;
    // Of the earlier run's four files three are gone and summary.txt is there anew, while the
    // user's two entries remain.
    EXPECT_EQ(namesOf(snapshotOf(output)), (std::vector<std::string>{"marker.tvf.d/", "notes.txt", "summary.txt"}));
    // The expected texts stop at "the run of " because a date follows that changes from run to
    // run.
    for (std::string const line :
         {"removed fixed.tvf, written by the run of ", "removed marker.tvf, written by the run of ",
          "removed moving.tvf, written by the run of "})
      EXPECT_NE(later.output.find(line), std::string::npos) << line << "\n" << later.output;
    std::string const text = readText(output / "summary.txt");
    std::size_t const list = text.find("\nFiles of this run, written ");
    ASSERT_NE(list, std::string::npos) << text;
    // The pattern joins the colon that ends the heading to the first entry, so it matches only if
    // summary.txt comes directly after the heading. A leftover entry listed ahead of it, such as
    // moving.tvf, would break the match.
    EXPECT_NE(text.find(":\n  summary.txt\tblake2b=", list), std::string::npos) << "lists nothing but itself:\n"
                                                                                << text;
  }

  /// A run of the translate plugin with `arguments`, from `folder`, expected to end with `exitCode`.
  struct CommandStep
  {
    std::filesystem::path folder;
    std::string arguments;
    int exitCode = 0;
  };

  TEST_F(OutputFolder, AnEarlierRunsFileIsRemovedOnlyWhereItIsProvenThatRunsAndEveryChangeIsSaid)
  {
    // W holds the inputs, O takes the outputs, and P is a second output folder whose summary the
    // last row links to.
    std::filesystem::path const in = root() / "W";
    std::filesystem::path const out = root() / "O";
    std::filesystem::path const other = root() / "P";
    for (std::filesystem::path const& folder : {in, out, other})
      std::filesystem::create_directories(folder);
    for (char const* name : {"fixed.tvf", "moving.tvf", "moving2.tvf"})
      writeImage(in / name);
    auto const at = [](std::filesystem::path const& folder, char const* name) { return quoted(folder / name); };
    // Imitates the list in a run's summary but gives bare names, where a real entry has a digest
    // after the name, as in "summary.txt, tab, blake2b=". Names alone must not be enough to have
    // the user's files removed.
    std::string const handWritten = "Result of another tool\n\nFiles of this run (a later run into this folder "
                                    "replaces them as a set):\n  notes.txt\n  study.vqr\n";

    struct Case
    {
      char const* name;
      std::function<void()> between; ///< what the user does after the first run
      std::vector<CommandStep> runs;
      std::vector<std::string> said;  ///< lines the last run prints
      std::vector<std::string> stays; ///< files in the folder of the last run afterwards, with "*" any summary
      std::filesystem::path folder;   ///< of the last run
    };
    // The rows cover four ways in which a file may look like an earlier run's without proof. In
    // the first, the folder also holds the inputs, so moving.tvf stays although an earlier run
    // wrote it. In the second, the content has changed since. In the third, the list names files
    // without digests. In the fourth, the list belongs to P, so it proves nothing about fixed.tvf
    // in O. All rows use --overwrite in the last run, so being kept is not merely the effect of a
    // missing option.
    Case const cases[] = {
        {"registering in place one after the other",
         {},
         {{in, translate() + "fixed.tvf moving.tvf --overwrite --output ."},
          {in, translate("1 2 3") + "fixed.tvf moving2.tvf --overwrite --output ."}},
         {"replaced moving2.tvf, which an earlier run did not write",
          "kept moving.tvf: a run into the folder of its inputs removes nothing"},
         {"fixed.tvf", "marker.tvf", "moving.tvf", "moving2.tvf", "summary.txt"},
         in},
        {"a user's file in place of an earlier output",
         [&] { std::ofstream(out / "moving.tvf") << "hand-corrected\n"; },
         {{root(), translate() + at(in, "fixed.tvf") + " " + at(in, "moving.tvf") + " --output " + quoted(out)},
          {root(), translate() + at(in, "moving2.tvf") + " --overwrite --output " + quoted(out)}},
         {"removed fixed.tvf, written by the run of * for fixed.tvf and moving.tvf",
          "replaced marker.tvf, written by the run of * for fixed.tvf and moving.tvf",
          "kept moving.tvf: changed since the run of * wrote it"},
         {"marker.tvf", "moving.tvf", "moving2.tvf", "summary.txt"},
         out},
        {"a summary written by hand that names the user's files",
         [&]
         {
           std::ofstream(out / "notes.txt") << "notes\n";
           std::ofstream(out / "study.vqr") << "results\n";
           std::ofstream(out / "summary.txt") << handWritten;
         },
         {{root(), translate() + at(in, "moving.tvf") + " --overwrite --output " + quoted(out)}},
         {"replaced summary.txt, which an earlier run did not write",
          "kept notes.txt: summary.txt does not show that an earlier run wrote it",
          "kept study.vqr: summary.txt does not show that an earlier run wrote it"},
         {"marker.tvf", "moving.tvf", "notes.txt", "study.vqr", "summary.txt"},
         out},
        {"a summary that is a link to another folder's list",
         [&]
         {
           std::ofstream(out / "fixed.tvf") << "the user's\n";
           std::filesystem::create_symlink(other / "summary.txt", out / "summary.txt");
         },
         {{root(), translate() + at(in, "fixed.tvf") + " " + at(in, "moving.tvf") + " --output " + quoted(other)},
          {root(), translate() + at(in, "moving.tvf") + " --overwrite --output " + quoted(out)}},
         {"replaced summary.txt, which an earlier run did not write"},
         {"fixed.tvf", "marker.tvf", "moving.tvf", "summary.txt"},
         out},
    };
    // "*" stands for a date.
    auto const found = [](std::string const& output, std::string const& line)
    {
      // One star per line is supported. For "removed fixed.tvf, written by the run of * for
      // fixed.tvf and moving.tvf", the part before the star is searched first, and then the part
      // after it, with its line end, from that position on. A line without a star must occur as it
      // stands, again up to its line end.
      std::size_t const star = line.find('*');
      if (star == std::string::npos)
        return output.find(line + "\n") != std::string::npos;
      std::size_t const head = output.find(line.substr(0, star));
      return head != std::string::npos && output.find(line.substr(star + 1) + "\n", head) != std::string::npos;
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Both output folders start empty for each row, so that no summary of a previous row can
      // vouch for files in this one.
      for (std::filesystem::path const& folder : {out, other})
      {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
      }
      // The first row registers in place and overwrites these inputs, so they are written afresh.
      // The summary and marker it leaves in W are deleted below for the same reason.
      for (char const* name : {"fixed.tvf", "moving.tvf", "moving2.tvf"})
        writeImage(in / name);
      std::filesystem::remove(in / "summary.txt");
      std::filesystem::remove(in / "marker.tvf");
      CommandRun last;
      for (std::size_t i = 0; i < c.runs.size(); ++i)
      {
        // The user's change comes directly before the last run: after the first of two runs, or
        // before the only one where a row has just one.
        if (i + 1 == c.runs.size() && c.between)
          c.between();
        last = tarvonixIn(c.runs[i].folder, c.runs[i].arguments);
        // Later steps build on the files of earlier ones, so an unexpected exit code ends the test
        // here.
        ASSERT_EQ(last.exitCode, c.runs[i].exitCode) << last.output;
      }
      for (std::string const& line : c.said)
        EXPECT_TRUE(found(last.output, line)) << line << "\n" << last.output;
      // Both sides are truth values, so the check works in two directions: a row that expects no
      // "removed" line fails if one is printed, and a row that expects one fails if none is.
      EXPECT_EQ(
          last.output.find("removed ") != std::string::npos,
          std::any_of(c.said.begin(), c.said.end(), [](std::string const& l) { return l.starts_with("removed"); }))
          << "nothing else is removed:\n"
          << last.output;
      std::vector<std::string> stays = c.stays;
      std::vector<std::string> names = namesOf(snapshotOf(c.folder));
      EXPECT_EQ(names, stays);
    }
    // The user's files are as they left them; the other folder's list is untouched.
    EXPECT_EQ(readText(out / "fixed.tvf"), "the user's\n");
    // The run replaced the link itself with a file of its own. Had it written through the link,
    // the list in P would have been overwritten, which the next check would show.
    EXPECT_FALSE(std::filesystem::is_symlink(out / "summary.txt"));
    EXPECT_NE(readText(other / "summary.txt").find("  fixed.tvf\t"), std::string::npos);
  }

  TEST_F(OutputFolder, ACommitThatCannotPutBackWhatItReplacedKeepsTheCopiesForTheNextRun)
  {
    std::filesystem::path const output = root() / "O";
    ASSERT_EQ(tarvonixIn(root(), translate() + input() + " --output " + quoted(output)).exitCode, 0);
    // Serves twice: the kept copy is compared with its content, and at the end the whole folder
    // must equal it again.
    std::optional<Snapshot> const before = snapshotOf(output);

    // The summary cannot be put in place, nor can the files already replaced be put back.
    CommandRun const failed =
        tarvonixIn(root(), translate("4 5 6") + input() + " --output " + quoted(output),
                   faultyFileSystem("TARVONIX_TEST_FAIL_RENAME_ONTO=" + quoted(output / "summary.txt") +
                                    " TARVONIX_TEST_FAIL_RENAME_FROM_CONTAINING=/.previous-"));
    EXPECT_EQ(failed.exitCode, 4) << failed.output;
    std::vector<std::string> staging;
    // Names of folders end with a slash in this listing, and files inside a folder appear with the
    // folder's name in front. Asking for the prefix and a final slash picks the staging folder
    // without the copies in it.
    for (std::string const& name : namesOf(snapshotOf(output)))
      if (name.starts_with(".tarvonix.partial-") && name.ends_with("/"))
        staging.push_back(name);
    ASSERT_EQ(staging.size(), 1u) << "the staging folder stays with the copies";
    // The copy's name carries the name of the file it stands for. The index below is valid because
    // the assertion above made sure of one entry.
    std::filesystem::path const kept = output / staging[0] / ".previous-0-moving.tvf";
    EXPECT_NE(failed.output.find("cannot put " + (output / "summary.txt").string() +
                                 " in place: Input/output error; and could not put back " +
                                 (output / "marker.tvf").string()),
              std::string::npos)
        << failed.output;
    EXPECT_NE(failed.output.find("its former file is kept as " + kept.string()), std::string::npos) << failed.output;
    // The bytes must be those of the first run's image, not those of the one that replaced it.
    EXPECT_EQ(readText(kept), before->at("moving.tvf"));

    // This run has no faults injected, yet is told to fail in its algorithm, hence exit code 1. It
    // therefore commits nothing of its own, and if the folder equals its first state afterwards,
    // that can only come from putting the kept copies back.
    CommandRun const next =
        tarvonixIn(root(), translate("0 0 0", "--set failWith=1") + input() + " --output " + quoted(output));
    EXPECT_EQ(next.exitCode, 1) << next.output;
    EXPECT_NE(next.output.find("tarvonix: put back "), std::string::npos) << next.output;
    EXPECT_EQ(snapshotOf(output), before);
  }

  TEST_F(OutputFolder, WithoutLocksARunLeavesTheStagingFolderOfARunStillWorking)
  {
    std::filesystem::path const output = root() / "O";
    // A folder of the user's that happens to share the staging prefix. It must survive both runs,
    // so the prefix alone may not be taken as proof that a run left it.
    std::filesystem::create_directories(output / ".tarvonix.partial-backup");
    std::ofstream(output / ".tarvonix.partial-backup" / "keep.txt") << "the user's\n";
    // Both runs get this environment, so neither can tell by a lock that the other is at work.
    std::string const unlocked = faultyFileSystem("TARVONIX_TEST_NO_FLOCK=1");
    std::future<CommandRun> first = std::async(std::launch::async,
                                               [&]
                                               {
                                                 return tarvonixIn(root(),
                                                                   translate("1 2 3", "--set holdMilliseconds=3000") +
                                                                       input() + " --output " + quoted(output),
                                                                   unlocked);
                                               });
    bool const started = waitUntil(
        [&]
        {
          // Only the folder's own entries, read so that entries the run removes meanwhile end no walk.
          std::error_code error;
          // The overloads that take an error code report a vanished entry through it instead of
          // throwing, and the loop then simply ends until the next poll.
          for (std::filesystem::directory_iterator entry(output, error), end; !error && entry != end;
               entry.increment(error))
          {
            // The user's folder is there from the start. Without leaving it out, the wait would
            // end before the first run had made its staging folder.
            std::string const name = entry->path().filename().string();
            if (name.starts_with(".tarvonix.partial-") && name != ".tarvonix.partial-backup" &&
                entry->is_directory(error))
              return true;
          }
          return false;
        });
    ASSERT_TRUE(started);

    // Started while the first run still holds, and without locks it is let through: exit code 0
    // where the locked case gives 4, with a notice that the folder cannot be locked.
    CommandRun const second =
        tarvonixIn(root(), translate("9 9 9") + input() + " --output " + quoted(output), unlocked);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("cannot be locked (No locks available)"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("staging folder"), std::string::npos) << "the working run's is left:\n"
                                                                       << second.output;
    // The first run commits after the second. Its success shows that the second did not take its
    // staging folder away.
    CommandRun const firstRun = first.get();
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.output;
    // Both runs have ended, so neither staging folder may remain. Which run's image is in place is
    // not checked here.
    EXPECT_EQ(namesOf(snapshotOf(output)),
              (std::vector<std::string>{".tarvonix.partial-backup/", ".tarvonix.partial-backup/keep.txt", "marker.tvf",
                                        "moving.tvf", "summary.txt"}));
  }

  TEST_F(OutputFolder, ACtrlCPressedTwiceWhileTheFilesArePutInPlaceWaitsForTheCommit)
  {
    std::filesystem::path const output = root() / "O";
    // The interrupted run needs files to replace, so that stopping in the middle would leave a
    // mixture of two runs.
    ASSERT_EQ(tarvonixIn(root(), translate() + input() + " --output " + quoted(output)).exitCode, 0);
    // Both interrupts arrive at the rename onto marker.tvf, in the middle of the commit.
    CommandRun const interrupted =
        tarvonixIn(root(), translate("4 5 6") + input() + " --output " + quoted(output),
                   faultyFileSystem("TARVONIX_TEST_INTERRUPT_TWICE_AT_RENAME_ONTO=" + quoted(output / "marker.tvf")));
    // By the shell's convention a process ended by a signal reports 128 plus its number, so 130
    // for SIGINT. The run must end that way and not with 0, even though its commit was completed.
    EXPECT_EQ(interrupted.exitCode, 128 + SIGINT) << "the second signal ends the run once its files are in place:\n"
                                                  << interrupted.output;
    EXPECT_EQ(namesOf(snapshotOf(output)), (std::vector<std::string>{"marker.tvf", "moving.tvf", "summary.txt"}));
    ImageFiles::ReadResult moved = ImageFiles::read(output / "moving.tvf");
    ASSERT_TRUE(moved.data) << moved.error;
    Eigen::Vector3d const translation = moved.data->matrixToWorld().block<3, 1>(0, 3);
    // The image and the summary are both checked against the second run, to show that the files in
    // the folder belong together. The summary gives the numbers with the opposite sign to the
    // image's matrix, so (4, 5, 6) appears there as -4, -5, -6.
    EXPECT_TRUE(translation.isApprox(Eigen::Vector3d(4, 5, 6))) << translation.transpose();
    EXPECT_NE(readText(output / "summary.txt").find("(mm) -4.0000 -5.0000 -6.0000"), std::string::npos)
        << readText(output / "summary.txt");
  }

  TEST_F(OutputFolder, RunsRecordingIntoOneResultsFileAtOnceKeepEveryRecord)
  {
    std::filesystem::path const study = root() / "R" / "study.vqr";
    std::filesystem::create_directories(study.parent_path());
    std::vector<std::future<CommandRun>> runs;
    // Each run has its own output folder, O1 to O4, so the results file is the one thing they
    // contend for. Their translations differ as well, since an equal result would not be added a
    // second time and the count would fall short.
    for (int i = 1; i <= 4; ++i)
      runs.push_back(std::async(std::launch::async,
                                [&, i]
                                {
                                  // The loop counter is captured by value, because it changes
                                  // while the runs are starting. The paths can be captured by
                                  // reference, as they outlive the futures.
                                  return tarvonixIn(
                                      root(), translate(std::to_string(i) + " 0 0", "--set holdMilliseconds=500") +
                                                  input() + " --output " + quoted(root() / ("O" + std::to_string(i))) +
                                                  " --record-results " + quoted(study));
                                }));
    for (std::future<CommandRun>& run : runs)
    {
      CommandRun const done = run.get();
      EXPECT_EQ(done.exitCode, 0) << done.output;
      EXPECT_NE(done.output.find("recorded the result in " + study.string()), std::string::npos) << done.output;
    }
    // A run that read the file before another had written its record, and then replaced it, would
    // lose that record and leave fewer than four.
    EXPECT_EQ(resultsIn(study), 4);
    EXPECT_EQ(namesOf(snapshotOf(study.parent_path())), std::vector<std::string>{"study.vqr"}) << "nothing left beside";

    // A recorder that finds the file locked waits, and says so after a second. Its output goes to a file that is
    // watched for that line, so that a slow start on a loaded machine cannot make the lock free before it asks.
    App::ResultsFileLock held;
    // The test process takes the lock itself, without waiting. An empty string means success, and
    // any other text would be shown as the reason.
    ASSERT_EQ(held.acquire(study, std::chrono::milliseconds(0), {}), "");
    std::filesystem::path const log = root() / "waiting.log";
    // The process number in the message is the test's own, since the test is the one holding the
    // lock.
    std::string const waitingLine = "tarvonix: waiting for another tarvonix run (process " +
                                    std::to_string(::getpid()) + ") to finish recording into " + study.string();
    std::future<CommandRun> waiting =
        std::async(std::launch::async,
                   [&]
                   {
                     // The shell sends both streams to the log, so the text has to be read from
                     // there and not from the run's result.
                     return tarvonixIn(root(), translate("5 0 0") + input() + " --record-results " + quoted(study) +
                                                   " > " + quoted(log) + " 2>&1");
                   });
    // The outcome of the wait is not used here. If the line never comes, the wait ends after two
    // minutes and the check on the log below reports it.
    waitUntil([&] { return readText(log).find(waitingLine) != std::string::npos; }, std::chrono::seconds(120));
    // Still four, so the waiting run has added nothing while the lock is held.
    EXPECT_EQ(resultsIn(study), 4);
    // The release must come before the get below: the command waits for this lock, and get waits
    // for the command.
    held.release();
    CommandRun const waited = waiting.get();
    std::string const output = readText(log);
    EXPECT_EQ(waited.exitCode, 0) << output;
    EXPECT_NE(output.find(waitingLine), std::string::npos) << output;
    EXPECT_EQ(resultsIn(study), 5);
  }

  TEST_F(OutputFolder, AResultsFileGivenThroughALinkIsUpdatedWhereTheLinkLeads)
  {
    std::filesystem::path const real = root() / "R" / "real.vqr";
    std::filesystem::path const link = root() / "L" / "study.vqr";
    std::filesystem::create_directories(real.parent_path());
    std::filesystem::create_directories(link.parent_path());
    // The first record goes in by the real path, so the later run through the link has to extend
    // an existing file and not start a new one.
    ASSERT_EQ(tarvonixIn(root(), translate() + input() + " --record-results " + quoted(real)).exitCode, 0);
    std::filesystem::create_symlink(real, link);
    CommandRun const run = tarvonixIn(root(), translate("4 5 6") + input() + " --record-results " + quoted(link));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The message repeats the path as given, while the record itself lands in the file behind it.
    EXPECT_NE(run.output.find("recorded the result in " + link.string()), std::string::npos) << run.output;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // Two records in the real file: the earlier one was kept and the new one added. The
    // translations differ, so they do not count as the same result.
    EXPECT_EQ(resultsIn(real), 2);
    auto const entries = [](std::filesystem::path const& folder)
    {
      std::vector<std::string> names;
      // A directory iterator gives no fixed order. The comparisons below do not depend on it,
      // because they expect a single entry.
      for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
      return names;
    };
    // Both folders are listed, since a temporary or lock file could be left beside the link as
    // well as beside the file it leads to.
    EXPECT_EQ(entries(root() / "L"), std::vector<std::string>{"study.vqr"});
    EXPECT_EQ(entries(root() / "R"), std::vector<std::string>{"real.vqr"});
  }

  TEST_F(OutputFolder, AResultsLinkThatLeadsToNoFileYetMakesTheFileWhereItLeads)
  {
    std::filesystem::create_directories(root() / "store");
    // The target is relative, so it is resolved against the folder of the link. The folder store
    // exists while the file in it does not yet.
    std::filesystem::create_symlink("store/study.vqr", root() / "study.vqr");
    CommandRun const run = tarvonixIn(root(), translate() + input() + " --record-results study.vqr");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("recorded the result in study.vqr"), std::string::npos) << run.output;
    // The link must have been followed and not replaced: it is still a link, and the record is
    // found in store.
    EXPECT_TRUE(std::filesystem::is_symlink(root() / "study.vqr"));
    EXPECT_EQ(resultsIn(root() / "store" / "study.vqr"), 1);

    // Where the link leads to a folder that is not there, nothing is made and the run does not start.
    std::filesystem::create_symlink("gone/study.vqr", root() / "lost.vqr");
    CommandRun const lost = tarvonixIn(root(), translate() + input() + " --record-results lost.vqr");
    EXPECT_EQ(lost.exitCode, 4) << lost.output;
    // The message gives the link as typed but names the folder that is missing behind it,
    // root/gone, which the user could not tell from lost.vqr alone.
    EXPECT_NE(lost.output.find("tarvonix: cannot record results in lost.vqr: " + (root() / "gone").string() +
                               " does not exist"),
              std::string::npos)
        << lost.output;
    // The algorithm prints this word when it runs, so its absence shows that the run was turned
    // down before any computing.
    EXPECT_EQ(lost.output.find("Translating"), std::string::npos) << lost.output;
    EXPECT_TRUE(std::filesystem::is_symlink(root() / "lost.vqr"));
    EXPECT_FALSE(std::filesystem::exists(root() / "gone"));
  }

  TEST_F(OutputFolder, AFileThatNoEarlierRunIsProvenToHaveWrittenIsReplacedOnlyWithOverwrite)
  {
    std::filesystem::path const output = root() / "O";
    // Shared by the refused run and, with --overwrite added, by the one that goes through, so the
    // option is the sole difference between them.
    std::string const run = translate() + input() + " --output " + quoted(output);
    struct Case
    {
      char const* name;
      std::function<void()> prepare; ///< what the user leaves in the folder
      std::string refusal;           ///< the middle of the refusal
      bool beforeTheRun;             ///< refused before the algorithm ran
      std::string replaced;          ///< what the run with --overwrite says
    };
    // The rows differ in when the refusal comes. A foreign summary.txt is refused before the
    // algorithm starts, a foreign moving.tvf or marker.tvf after it has run.
    Case const cases[] = {
        {"the user's own file of an output's name", [&] { writeImage(output / "moving.tvf"); },
         "would replace moving.tvf, which no earlier run into it wrote as it is now", false,
         "replaced moving.tvf, which an earlier run did not write"},
        {"a summary written by hand", [&] { std::ofstream(output / "summary.txt") << "my notes\n"; },
         "would replace summary.txt, which no earlier run into it wrote as it is now", true,
         "replaced summary.txt, which an earlier run did not write"},
        {"an earlier run's file edited since",
         [&]
         {
           // First a genuine run, so that marker.tvf is listed as a run's own file. Appending to
           // it afterwards makes its content differ from what that run wrote, which is why the
           // last message says "changed since" and not "did not write".
           ASSERT_EQ(tarvonixIn(root(), run).exitCode, 0);
           std::ofstream(output / "marker.tvf", std::ios::app) << "edited";
         },
         "would replace marker.tvf, which no earlier run into it wrote as it is now", false,
         "replaced marker.tvf, changed since the run of "},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Starts each row from an empty folder, so that no summary from the row before can vouch for
      // a file.
      std::filesystem::remove_all(output);
      std::filesystem::create_directories(output);
      c.prepare();
      // Taken after the preparation, so that the user's file is part of what must be unchanged.
      std::optional<Snapshot> const before = snapshotOf(output);
      CommandRun const refused = tarvonixIn(root(), run);
      EXPECT_EQ(refused.exitCode, 2) << refused.output;
      EXPECT_NE(refused.output.find("tarvonix: --output " + output.string() + " " + c.refusal +
                                    "; choose another folder, or add --overwrite to replace it"),
                std::string::npos)
          << refused.output;
      // Compares two truth values: the word must be missing where the refusal comes early and
      // present where it comes late.
      EXPECT_EQ(refused.output.find("Translating") == std::string::npos, c.beforeTheRun) << refused.output;
      EXPECT_EQ(snapshotOf(output), before) << "nothing replaced, nothing staged left";

      CommandRun const replaced = tarvonixIn(root(), run + " --overwrite");
      EXPECT_EQ(replaced.exitCode, 0) << replaced.output;
      EXPECT_NE(replaced.output.find(c.replaced), std::string::npos) << replaced.output;
    }
    // What a run wrote and nobody touched since is its own: the next run replaces it without asking, and says so.
    CommandRun const again = tarvonixIn(root(), run);
    EXPECT_EQ(again.exitCode, 0) << again.output;
    // The leading line break ties the match to the start of a line.
    for (char const* line :
         {"\nreplaced moving.tvf, written by the run of ", "\nreplaced summary.txt, written by the run of "})
      EXPECT_NE(again.output.find(line), std::string::npos) << line << again.output;
  }

  TEST_F(OutputFolder, AnImageRegistrationIntoTheFolderOfItsInputsIsRefusedNamingOnlyTheMovingImage)
  {
    writeImage(inputs() / "fixed.nii.gz");
    writeImage(inputs() / "moving.nii.gz");
    std::optional<Snapshot> const before = snapshotOf(root());
    // Started in D with the output given as a dot, so that inputs and output share one folder.
    CommandRun const run =
        tarvonixIn(inputs(), "run Reg.ImageRegistration --no-default-plugins --plugin " + quoted(TARVONIX_REG_PLUGIN) +
                                 " fixed.nii.gz moving.nii.gz --output .");
    EXPECT_EQ(run.exitCode, 2) << run.output;
    // The fixed image has the same kind of name in the same folder, but the run would not write to
    // it. Naming it too would warn of a loss that does not threaten.
    EXPECT_NE(run.output.find("tarvonix: --output . would replace the input moving.nii.gz; choose another folder, or "
                              "add --overwrite to replace it\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("fixed.nii.gz"), std::string::npos) << run.output;
    EXPECT_EQ(snapshotOf(root()), before);
  }

  TEST_F(OutputFolder, InTheFolderOfItsInputsARunRemovesNothingThatAnEarlierRunWrote)
  {
    // These registrations need an OpenGL context. Where the machine offers none, the test hands
    // the reason on and ends here.
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    std::filesystem::path const data = root() / "P";
    ASSERT_EQ(Testing::runShell(quoted(TARVONIX_MAKE_EXAMPLE_PAIR) + " " + quoted(data)).exitCode, 0);
    // Few evaluations: only the files matter, and every run here moves the moving image.
    std::string const registration = "run Reg.ImageRegistration --no-default-plugins --plugin " +
                                     quoted(TARVONIX_REG_PLUGIN) +
                                     " fixed.nii.gz moving.nii.gz --overwrite --output . ";
    // The deformable run comes first because it writes two files, moving.tvf and
    // moving_deformed.nii.gz, that the rigid run below does not write. Those are the ones a
    // clean-up would take. The subdivisions are in single quotes because the shell would otherwise
    // split the value at its spaces.
    CommandRun const deformable =
        tarvonixIn(data, registration + "--set Mode=FFD --set 'FFD/Deformation/subdivisions=1 1 1' --set "
                                        "FFD/Optimizer/maxEvaluations=12");
    ASSERT_EQ(deformable.exitCode, 0) << deformable.output;
    // fixed.nii.gz and truth.txt come from the tool that made the pair, and moving.nii.gz is the
    // input that the run overwrites.
    std::vector<std::string> const files = {"fixed.nii.gz",           "moving.nii.gz", "moving.tvf",
                                            "moving_deformed.nii.gz", "summary.txt",   "truth.txt"};
    ASSERT_EQ(namesOf(snapshotOf(data)), files);
    std::optional<Snapshot> const first = snapshotOf(data);

    // The same command line still carries --overwrite, which elsewhere allows an earlier run's
    // files to be removed. In the folder of the inputs it must allow replacing alone.
    CommandRun const rigid = tarvonixIn(data, registration + "--set Linear/Optimizer/maxEvaluations=5");
    ASSERT_EQ(rigid.exitCode, 0) << rigid.output;
    for (std::string const line :
         {"kept moving.tvf: a run into the folder of its inputs removes nothing\n",
          "kept moving_deformed.nii.gz: a run into the folder of its inputs removes nothing\n"})
      EXPECT_NE(rigid.output.find(line), std::string::npos) << line << rigid.output;
    EXPECT_EQ(rigid.output.find("removed "), std::string::npos) << rigid.output;
    std::optional<Snapshot> const second = snapshotOf(data);
    // The same names as before, though the second run wrote fewer files than the first. The
    // contents are compared below, as a file rewritten under its old name would not show here.
    EXPECT_EQ(namesOf(second), files);
    EXPECT_EQ(second->at("moving.tvf"), first->at("moving.tvf")) << "the only file holding the deformation";
    EXPECT_EQ(second->at("moving_deformed.nii.gz"), first->at("moving_deformed.nii.gz"));
  }

  TEST_F(OutputFolder, AnEarlierRunsResultsOfOtherInputsGoOnlyWithOverwriteWhileTheSameInputsReplaceTheirOwn)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    std::filesystem::path const data = root() / "P";
    std::filesystem::path const shared = root() / "shared";
    ASSERT_EQ(Testing::runShell(quoted(TARVONIX_MAKE_EXAMPLE_PAIR) + " " + quoted(data)).exitCode, 0);
    // Equal bytes under another name, so a check that went by content alone would take it for the
    // same input.
    std::filesystem::copy_file(data / "moving.nii.gz", data / "other.nii.gz");
    std::string const registration =
        "run Reg.ImageRegistration --no-default-plugins --plugin " + quoted(TARVONIX_REG_PLUGIN) + " ";
    // The settings shared by the runs that follow. The text begins with a space because it is
    // appended directly after the input names.
    std::string const rigid = " --set Linear/Optimizer/maxEvaluations=5 --output " + quoted(shared);
    CommandRun const deformable =
        tarvonixIn(data, registration +
                             "fixed.nii.gz moving.nii.gz --set Mode=FFD --set 'FFD/Deformation/subdivisions="
                             "1 1 1' --set FFD/Optimizer/maxEvaluations=12 --output " +
                             quoted(shared));
    ASSERT_EQ(deformable.exitCode, 0) << deformable.output;
    std::optional<Snapshot> const deformed = snapshotOf(shared);
    ASSERT_EQ(namesOf(deformed),
              (std::vector<std::string>{"moving.nii.gz", "moving.tvf", "moving_deformed.nii.gz", "summary.txt"}));

    // Another moving image (the same bytes under another name) would take the deformable result away: refused before
    // it computes, naming the files, the run that wrote them and --overwrite.
    CommandRun const other = tarvonixIn(data, registration + "fixed.nii.gz other.nii.gz" + rigid);
    EXPECT_EQ(other.exitCode, 2) << other.output;
    // Lists the files that the new run would not write itself. summary.txt is absent from the
    // list, since it would be replaced and not removed.
    EXPECT_NE(
        other.output.find("tarvonix: --output " + shared.string() +
                          " would remove moving.nii.gz, moving_deformed.nii.gz and moving.tvf, which the run of "),
        std::string::npos)
        << other.output;
    // The earlier inputs appear by bare name here, because the two runs already differ in their
    // names.
    EXPECT_NE(other.output.find(" for fixed.nii.gz and moving.nii.gz wrote; choose another folder, or add --overwrite "
                                "to remove them\n"),
              std::string::npos)
        << other.output;
    // This text belongs to a registration that has run, so its absence shows that the refusal cost
    // no computing.
    EXPECT_EQ(other.output.find("finished with status"), std::string::npos) << "refused before the run";
    EXPECT_EQ(snapshotOf(shared), deformed) << "kept";

    // Inputs of the same names in another folder: the earlier ones are named with their folder, which is what differs.
    std::filesystem::path const copies = root() / "P2";
    // The copies have the same names and bytes as the originals and differ only in where they lie,
    // so the run must tell inputs apart by their path.
    std::filesystem::create_directories(copies);
    for (char const* name : {"fixed.nii.gz", "moving.nii.gz"})
      std::filesystem::copy_file(data / name, copies / name);
    CommandRun const elsewhere = tarvonixIn(copies, registration + "fixed.nii.gz moving.nii.gz" + rigid);
    EXPECT_EQ(elsewhere.exitCode, 2) << elsewhere.output;
    // With bare names the message would read as if the same inputs were refused, so the full paths
    // are expected.
    EXPECT_NE(elsewhere.output.find(" for " + (data / "fixed.nii.gz").string() + " and " +
                                    (data / "moving.nii.gz").string() + " wrote; "),
              std::string::npos)
        << elsewhere.output;
    EXPECT_EQ(snapshotOf(shared), deformed) << "kept";

    // The same inputs run again, given by other paths, replace their own files and remove those they do not write.
    CommandRun const again = tarvonixIn(root(), registration + quoted(data / "fixed.nii.gz") + " " +
                                                    quoted(data / "." / "moving.nii.gz") + rigid);
    // No --overwrite was given and the paths were written differently, one of them with a dot in
    // the middle. Success shows that inputs are compared by where the paths lead and not by how
    // they are spelled.
    ASSERT_EQ(again.exitCode, 0) << again.output;
    // The deformable result it replaces is named as the files it removes are.
    for (std::string const line :
         {"\nremoved moving.tvf, written by the run of ", "\nremoved moving_deformed.nii.gz, written by the run of ",
          "\nreplaced moving.nii.gz, written by the run of ", "\nreplaced summary.txt, written by the run of "})
      EXPECT_NE(again.output.find(line), std::string::npos) << line << again.output;
    std::optional<Snapshot> const rigidResult = snapshotOf(shared);
    ASSERT_EQ(namesOf(rigidResult), (std::vector<std::string>{"moving.nii.gz", "summary.txt"}));
    // Different bytes under the same name show that the rigid result really took the place of the
    // deformable one.
    EXPECT_NE(rigidResult->at("moving.nii.gz"), deformed->at("moving.nii.gz"));

    // With --overwrite the other input's run removes them, and says whose they were.
    CommandRun const overwritten = tarvonixIn(data, registration + "fixed.nii.gz other.nii.gz --overwrite" + rigid);
    ASSERT_EQ(overwritten.exitCode, 0) << overwritten.output;
    EXPECT_NE(overwritten.output.find("\nremoved moving.nii.gz, written by the run of "), std::string::npos)
        << overwritten.output;
    // The run described here is the rigid one just before, whose inputs were given by full paths.
    // It is still named by file names alone, since they are enough to tell it from fixed.nii.gz
    // and other.nii.gz.
    EXPECT_NE(overwritten.output.find(" for fixed.nii.gz and moving.nii.gz\n"), std::string::npos)
        << overwritten.output;
    EXPECT_EQ(namesOf(snapshotOf(shared)), (std::vector<std::string>{"other.nii.gz", "summary.txt"}));
    // The new summary records the resolved paths of its inputs in command-line order, the
    // information that lets a later run tell whether its inputs are the same.
    EXPECT_NE(readText(shared / "summary.txt")
                  .find("Inputs of this run, where they are:\n  " +
                        std::filesystem::canonical(data / "fixed.nii.gz").string() + "\n  " +
                        std::filesystem::canonical(data / "other.nii.gz").string() + "\n"),
              std::string::npos)
        << readText(shared / "summary.txt");
  }

  TEST_F(OutputFolder, AFullDiskFailsTheRunNamingTheSystemsReasonBeforeItsSummaryAndChangesNothing)
  {
    // An earlier run's result and record, which the failing runs must leave as they are.
    std::filesystem::path const output = root() / "O";
    std::filesystem::path const results = root() / "R";
    std::filesystem::create_directory(results);
    std::string const study = " --record-results " + quoted(results / "study.vqr");
    // Three formats of the same input, so that a failed write is tried for each of the image kinds
    // in the table.
    writeImage(inputs() / "moving.nii.gz");
    writeImage(inputs() / "moving.mha");
    ASSERT_EQ(tarvonixIn(root(), translate() + input() + " --output " + quoted(output) + study).exitCode, 0);
    // Covers the inputs, the outputs and the results file together, so one comparison per case is
    // enough.
    std::optional<Snapshot> const before = snapshotOf(root());

    struct Case
    {
      char const* name;
      std::string fullFor; ///< the disk is full for every file whose path contains this
      std::string input;
      std::string more;    ///< further arguments
      std::string message; ///< the end of the error line
    };
    std::string const noSpace = ": No space left on device";
    // A row makes one kind of file fail by a part of its path. For the results file the part is
    // study.vqr.part, the name it is written under, while the message names study.vqr, the file
    // the user asked for. For the journal, .tarvonix-journal also matches the
    // .tarvonix-journal.new that the message ends with.
    Case const cases[] = {
        {"the moved image", "moving.tvf", input(), "", "/moving.tvf: cannot write the file" + noSpace},
        {"a moved NIfTI image", "moving.nii.gz", quoted(inputs() / "moving.nii.gz"), "",
         "/moving.nii.gz: cannot write the file" + noSpace},
        {"a moved MetaImage", "moving.mha", quoted(inputs() / "moving.mha"), "",
         "/moving.mha: cannot write the file" + noSpace},
        {"the algorithm's values", "values.txt", input(), "--set makeValues=true", "/values.txt" + noSpace},
        {"the summary", "summary.txt", input(), "", "/summary.txt" + noSpace},
        {"the results file", "study.vqr.part", input(), study,
         "cannot write results file " + (results / "study.vqr").string() + noSpace},
        {"the commit's journal", ".tarvonix-journal", input(), "", "/.tarvonix-journal.new" + noSpace},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Some rows use another input than the earlier run did. Without --overwrite those would be
      // refused with exit code 2 and never reach the write that is meant to fail.
      CommandRun const run =
          tarvonixIn(root(), translate("4 5 6", c.more) + c.input + " --overwrite --output " + quoted(output),
                     faultyFileSystem("TARVONIX_TEST_NO_SPACE_FOR_PATHS_CONTAINING=" + quoted(c.fullFor)));
      EXPECT_EQ(run.exitCode, 4) << run.output;
      std::vector<std::string> const lines = Testing::shownLines(run.output);
      // Calling back on an empty vector is undefined, so the test must stop here if nothing was
      // printed.
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with("tarvonix: ")) << run.output;
      // The reason has to close the last line of the output, so that it is what the user sees at
      // the end.
      EXPECT_TRUE(lines.back().ends_with(c.message)) << run.output;
      EXPECT_EQ(run.output.find("Result of "), std::string::npos) << "no summary of a result that was not kept";
      EXPECT_EQ(run.output.find("wrote "), std::string::npos) << run.output;
      // Failures late in the run, as with the journal or the results file, must clean up as fully
      // as one at the first image.
      EXPECT_EQ(snapshotOf(root()), before) << "every file as it was, nothing staged left";
    }
  }

  TEST_F(OutputFolder, AResultThatTheResultsFileHoldsAlreadyLeavesTheFileAsItWas)
  {
    std::filesystem::path const file = root() / "study.vqr";
    // The same text is run twice, so the second result equals the first and there is nothing new
    // to record.
    std::string const record = translate() + input() + " --record-results " + quoted(file);
    CommandRun const first = tarvonixIn(root(), record);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("recorded the result in " + file.string() + "\n"), std::string::npos) << first.output;
    struct stat recorded = {};
    ASSERT_EQ(::stat(file.c_str(), &recorded), 0);
    std::optional<Snapshot> const before = snapshotOf(root());

    CommandRun const again = tarvonixIn(root(), record);
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("the result is in " + file.string() + " already\n"), std::string::npos) << again.output;
    EXPECT_EQ(again.output.find("recorded the result"), std::string::npos) << again.output;
    struct stat after = {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A file put in place by a rename would have another inode number, even with the same content.
    // A file rewritten where it is would keep its number but get a new modification time, which
    // the next two checks would show.
    EXPECT_EQ(after.st_ino, recorded.st_ino) << "not replaced";
    EXPECT_EQ(after.st_mtim.tv_sec, recorded.st_mtim.tv_sec);
    // Seconds alone could agree by chance when the two runs follow each other quickly, so the
    // nanoseconds are compared as well.
    EXPECT_EQ(after.st_mtim.tv_nsec, recorded.st_mtim.tv_nsec) << "not rewritten";
    EXPECT_EQ(snapshotOf(root()), before) << "no staging folder or lock file left either";
  }
} // namespace OutputFolderCommandTestFile
