// SPDX-License-Identifier: Apache-2.0
// Where a run's files land and what a folder holds afterwards: the folder is taken where it really is, an input is
// never replaced by a path that only looks different, files arrive whole and all together or not at all (with the
// results file's record), one run at a time fills a folder, and a folder shows one run.
#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "ResultsFileLock.h"
#include "Support/TextFiles.h"
#include "TarvonixRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::readText;

namespace OutputFolderCommandTestFile
{
  namespace
  {
    /// Every file below `folder` (hidden ones too) with its content, links as "-> TARGET"; none when it is missing.
    using Snapshot = std::map<std::string, std::string>;
    // Two snapshots compare equal when names, link targets and file contents agree. Times and
    // permissions are not part of it, so a file rewritten with the same bytes goes unnoticed. A
    // missing folder differs from an empty one, which gives an empty map.
    std::optional<Snapshot> snapshotOf(std::filesystem::path const& folder)
    {
      if (!std::filesystem::exists(folder))
        return std::nullopt;
      Snapshot files;
      for (std::filesystem::directory_entry const& entry : std::filesystem::recursive_directory_iterator(folder))
      {
        std::string const name = std::filesystem::relative(entry.path(), folder).string();
        // The link test has to come first: is_directory follows links and would record a link to a
        // folder as a folder. The iterator does not descend into linked folders by default, so
        // their files are not listed.
        if (entry.is_symlink())
          files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
          files[name + "/"] = "";
        else
        {
          std::ifstream in(entry.path(), std::ios::binary);
          files[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
      }
      return files;
    }

    // The names come out in the byte order of the map's keys, and the expected lists in the tests
    // must be written in that order: names with a leading dot before letters, "O/" before
    // "O/marker.tvf". A missing folder gives an empty list, just as an empty one does.
    std::vector<std::string> namesOf(std::optional<Snapshot> const& snapshot)
    {
      std::vector<std::string> names;
      if (snapshot)
        for (auto const& [name, content] : *snapshot)
          names.push_back(name);
      return names;
    }

    // The assertion needs a function that returns void. When it fails it leaves only this helper:
    // the failure is recorded, but the calling test runs on.
    void writeImage(std::filesystem::path const& file)
    {
      ASSERT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(4, 3, 2)), file), "");
    }

    /// `tarvonix` run from `folder` with `environment` ("NAME=VALUE ...") set for it alone.
    CommandRun tarvonixIn(std::filesystem::path const& folder, std::string const& arguments,
                          std::string const& environment = "")
    {
      // The shell applies the assignments in front of the command to that command alone, so the
      // test process keeps its own environment. When the folder cannot be entered, "&&" keeps the
      // command from running at all. Values with spaces must arrive already quoted.
      return Testing::runShell("cd " + quoted(folder) + " && " + environment + " " + quoted(TARVONIX_EXECUTABLE) +
                               " " + arguments);
    }

    /// The translate test plugin, moving every input by `offset` and handing over a small "marker" image.
    std::string translate(std::string const& offset = "1 2 3", std::string const& more = "")
    {
      // The offset holds spaces and is therefore quoted together with its key, while `more` goes
      // in as it stands. The trailing space lets callers append inputs and options directly.
      return "run Test.Translate --no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN) +
             " --plugin " + quoted(TARVONIX_REG_PLUGIN) + " --set " + quoted("offset=" + offset) +
             " --set makeOutput=true " + more + " ";
    }

    /// Makes a folder read-only for this process, also for root (which permission bits do not stop) through the
    /// immutable attribute, and undoes it on destruction. `reason` says why it could not.
    class ReadOnlyFolder
    {
    public:
      // Permission bits are tried first and tested with a real file. Only when a file can still be
      // created, as for root, is the immutable attribute set as well. A second probe then decides
      // whether `reason` stays empty, which callers take as success.
      explicit ReadOnlyFolder(std::filesystem::path folder)
        : m_folder(std::move(folder))
      {
        ::chmod(m_folder.c_str(), 0555);
        if (!canCreateIn())
          return;
        // The attribute calls work on an open descriptor, so the folder itself is opened.
        int const descriptor = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0)
        {
          // The flags read just before are written back with one bit added, which keeps the
          // folder's other attributes.
          flags |= FS_IMMUTABLE_FL;
          // Remembers whether the attribute was really set here, so that the destructor clears it
          // only in that case.
          m_immutable = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (descriptor >= 0)
          ::close(descriptor);
        if (canCreateIn())
          m_reason = "neither permissions nor the immutable attribute make a folder read-only for this user here";
      }
      // The attribute has to go before the permissions are restored, because an immutable folder
      // refuses a change of mode. Without this the temporary folder around it could not be deleted
      // either.
      ~ReadOnlyFolder()
      {
        if (m_immutable)
        {
          int const descriptor = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
          int flags = 0;
          if (descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0)
          {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
          }
          if (descriptor >= 0)
            ::close(descriptor);
        }
        ::chmod(m_folder.c_str(), 0755);
      }
      // A copy would lift the protection when it is destroyed, while the first object still counts
      // on it.
      ReadOnlyFolder(ReadOnlyFolder const&) = delete;
      ReadOnlyFolder& operator=(ReadOnlyFolder const&) = delete;
      std::string const& reason() const { return m_reason; }

    private:
      // Creates a file instead of reading the permission bits, which say nothing about what root
      // may do. The stream is a temporary that is closed before the file is removed.
      bool canCreateIn() const
      {
        std::filesystem::path const probe = m_folder / "probe";
        if (!std::ofstream(probe))
          return false;
        std::filesystem::remove(probe);
        return true;
      }

      std::filesystem::path m_folder;
      bool m_immutable = false;
      std::string m_reason;
    };

    // Gives each test a root folder of its own with one input, D/moving.tvf. The tests put their
    // output and results folders beside D, so a snapshot of the root covers inputs, outputs and
    // records together.
    class OutputFolder : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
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

  // The output folder is the inputs' folder in all three cases, only spelled differently. The
  // command has to refuse with exit code 2 before it touches anything.
  TEST_F(OutputFolder, AnOutputThatOnlyLooksLikeAnotherFolderStillNeverReplacesAnInput)
  {
    struct Case
    {
      char const* name;
      std::string arguments; ///< run from the inputs' folder
    };
    Case const cases[] = {
        {"a missing folder and back", input() + " --output " + quoted(inputs() / "nosuch" / "..")},
        {"a relative detour with a trailing separator", "moving.tvf --output ./x/../"},
        {"a link to the inputs' folder", input() + " --output " + quoted(root() / "link")},
    };
    // The link is made before the snapshot, so it is part of the expected state.
    std::filesystem::create_directory_symlink(inputs(), root() / "link");
    std::optional<Snapshot> const before = snapshotOf(root());
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      CommandRun const run = tarvonixIn(inputs(), translate() + c.arguments);
      // The snapshot also catches a run that creates "nosuch" or "x" just to resolve the path,
      // since either would be an additional entry.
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
    // /dev/shm usually is a memory file system of its own. The device numbers compared below
    // decide whether it really differs from the one that holds the temporary folder.
    std::filesystem::path const shm = "/dev/shm";
    std::filesystem::path other;
    std::string otherSkipped;
    struct stat rootStatus = {}, shmStatus = {};
    if (::stat(shm.c_str(), &shmStatus) != 0 || ::stat(root().c_str(), &rootStatus) != 0 ||
        shmStatus.st_dev == rootStatus.st_dev || ::access(shm.c_str(), W_OK) != 0)
      otherSkipped = "/dev/shm is missing, not writable or on the temporary folder's file system";
    else
    {
      // The process id in the name keeps test processes that run at the same time out of each
      // other's folder.
      other = shm / ("tarvonix-output-test-" + std::to_string(::getpid()));
      std::filesystem::create_directory(other);
      std::filesystem::create_directory_symlink(other, root() / "L");
    }
    // An existing writable folder in a read-only one: nothing needs to be made beside it.
    std::filesystem::create_directories(root() / "P" / "O");
    // Held in an optional so that the protection can be lifted in the middle of the test. P/O must
    // exist by now, because nothing can be created in P afterwards. The protection covers the
    // entries of P itself, not those of P/O.
    std::optional<ReadOnlyFolder> readOnly;
    readOnly.emplace(root() / "P");

    Case const cases[] = {
        {"a link to a folder on another file system", root() / "L", other, otherSkipped},
        {"a writable folder in a read-only parent", root() / "P" / "O", root() / "P" / "O", readOnly->reason()},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Skips just this case. GTEST_SKIP would leave the whole test, including the cleanup at its
      // end.
      if (!c.skipped.empty())
      {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << c.skipped << '\n';
        continue;
      }
      CommandRun const run = tarvonixIn(root(), translate() + input() + " --output " + quoted(c.given));
      EXPECT_EQ(run.exitCode, 0) << run.output;
      // The command reports the path as it was given, through the link, while the files are looked
      // for where the link leads.
      EXPECT_NE(run.output.find("wrote " + (c.given / "moving.tvf").string()), std::string::npos) << run.output;
      EXPECT_EQ(namesOf(snapshotOf(c.folder)), (std::vector<std::string>{"marker.tvf", "moving.tvf", "summary.txt"}));
    }
    // Read before the reset, which destroys the object that holds the reason.
    bool const readOnlyShown = readOnly->reason().empty();
    readOnly.reset();
    if (readOnlyShown)
    {
      // Looks at the parent as well: anything staged or left beside O would appear in this list.
      EXPECT_EQ(namesOf(snapshotOf(root() / "P")), (std::vector<std::string>{"O/", "O/marker.tvf", "O/moving.tvf",
                                                                            "O/summary.txt"}));
    }
    if (!other.empty())
    {
      // The link must have survived, not been replaced by a real folder. Its target lies outside
      // the fixture's temporary folder, so it is deleted by hand.
      EXPECT_TRUE(std::filesystem::is_symlink(root() / "L"));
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
    // This run moves the image by 1 2 3 and the failing ones use 4 5 6. A file that was not put
    // back would therefore differ in content, and the snapshots would show it.
    CommandRun const earlier =
        tarvonixIn(root(), translate() + input() + " --output " + quoted(output) + " --record-results " + study);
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
    // The two cases stop the commit at different depths. In the first the rename of an output
    // fails. In the second the outputs are in place already and the record, which comes last,
    // fails, so finished outputs have to be undone too.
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
      // The preloaded library makes the rename onto the named path fail. AddressSanitizer normally
      // insists that its runtime is loaded first and would stop a program with another library
      // preloaded; the option turns that check off.
      std::string const environment = "LD_PRELOAD=" + quoted(TARVONIX_FAULTY_FILE_SYSTEM) +
                                      " ASAN_OPTIONS=verify_asan_link_order=0 TARVONIX_TEST_FAIL_RENAME_ONTO=" +
                                      quoted(c.failingRename);
      CommandRun const run =
          tarvonixIn(root(), translate("4 5 6") + input() + " --output " + quoted(output) + c.more, environment);
      EXPECT_EQ(run.exitCode, 4) << run.output;
      EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
      // No file may be reported as written, since none of them was kept.
      EXPECT_EQ(run.output.find("wrote "), std::string::npos) << run.output;
      EXPECT_EQ(snapshotOf(output), outputBefore) << "the earlier run's files are back, nothing staged is left";
      EXPECT_EQ(snapshotOf(results), resultsBefore);
      EXPECT_EQ(snapshotOf(inputs()), inputsBefore);
    }
  }

  TEST_F(OutputFolder, ASecondRunIntoAFolderInUseIsRefusedAtOnceAndTheFirstKeepsItsResult)
  {
    std::filesystem::path const output = root() / "O";
    // The launch policy starts the run on a thread of its own at once. The hold of 4000 ms keeps
    // it working long enough for the second run to meet it.
    std::future<CommandRun> first = std::async(std::launch::async, [&] {
      return tarvonixIn(root(), translate("1 2 3", "--set holdMilliseconds=4000") + input() + " --output " +
                                    quoted(output));
    });
    // The first run holds the folder from its start: its staging folder shows it is under way.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool started = false;
    // Polls every 20 ms for at most 30 seconds. The rfind with position 0 is a prefix test, so the
    // loop ends when a name starts with the staging prefix.
    while (!started && std::chrono::steady_clock::now() < deadline)
    {
      for (std::string const& name : namesOf(snapshotOf(output)))
        started = started || name.rfind(".tarvonix.partial-", 0) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // When this fails, the future's destructor still waits for the first run, so the temporary
    // folder is not removed under a working process.
    ASSERT_TRUE(started);

    auto const secondStart = std::chrono::steady_clock::now();
    CommandRun const second = tarvonixIn(root(), translate("9 9 9") + input() + " --output " + quoted(output));
    EXPECT_EQ(second.exitCode, 4) << second.output;
    EXPECT_NE(second.output.find("output folder " + output.string() + " is in use by another tarvonix run (process "),
              std::string::npos)
        << second.output;
    // The limit of 3 seconds is below the 4 seconds for which the first run is held, so it tells a
    // refusal from queuing behind that run.
    EXPECT_LT(std::chrono::steady_clock::now() - secondStart, std::chrono::seconds(3)) << "refused without waiting";

    CommandRun const firstRun = first.get();
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.output;
    EXPECT_EQ(namesOf(snapshotOf(output)), (std::vector<std::string>{"marker.tvf", "moving.tvf", "summary.txt"}));
    ImageFiles::ReadResult moved = ImageFiles::read(output / "moving.tvf");
    ASSERT_TRUE(moved.data) << moved.error;
    // The two runs use different offsets, so the translation in the file shows whose result it is:
    // 1 2 3 for the first run, 9 9 9 for the refused one.
    Eigen::Vector3d const translation = moved.data->matrixToWorld().block<3, 1>(0, 3);
    EXPECT_TRUE(translation.isApprox(Eigen::Vector3d(1, 2, 3))) << "the first run's result, not the second's";
  }

  TEST_F(OutputFolder, ARunIntoAFolderReplacesTheEarlierRunsFilesAsASetAndKeepsEverythingElse)
  {
    std::filesystem::path const output = root() / "O";
    writeImage(inputs() / "fixed.tvf");
    // Two inputs, so that the earlier run leaves one file that the later run reads again,
    // moving.tvf, and one that it does not, fixed.tvf.
    CommandRun const earlier = tarvonixIn(root(), translate() + quoted(inputs() / "fixed.tvf") + " " + input() +
                                                      " --output " + quoted(output));
    ASSERT_EQ(earlier.exitCode, 0) << earlier.output;
    ASSERT_EQ(namesOf(snapshotOf(output)),
              (std::vector<std::string>{"fixed.tvf", "marker.tvf", "moving.tvf", "summary.txt"}));
    // Neither this file nor the folder made next comes from a run. The folder's name begins with
    // that of an output, marker.tvf, so a removal that matched by prefix would hit it.
    std::ofstream(output / "notes.txt") << "the user's own file\n";
    std::filesystem::create_directory(output / "marker.tvf.d");

    // A run that moves nothing and hands over nothing writes only its summary; the earlier run's "moving.tvf" is an
    // input of it (so it must be allowed to replace it, which it then does not) and stays.
    CommandRun const later = tarvonixIn(root(), "run Test.Translate --no-default-plugins --plugin " +
                                                    quoted(TARVONIX_TRANSLATE_PLUGIN) + " " + input() + " " +
                                                    quoted(output / "moving.tvf") + " --overwrite --output " +
                                                    quoted(output));
    ASSERT_EQ(later.exitCode, 0) << later.output;
    // fixed.tvf and marker.tvf are gone although this run wrote nothing in their place: the files
    // of the earlier run go as a set.
    EXPECT_EQ(namesOf(snapshotOf(output)),
              (std::vector<std::string>{"marker.tvf.d/", "moving.tvf", "notes.txt", "summary.txt"}));
    for (std::string const line : {"removed fixed.tvf, written by the run of ", "removed marker.tvf, written by the run of ",
                                   "kept moving.tvf: an input of this run\n"})
      EXPECT_NE(later.output.find(line), std::string::npos) << line << "\n" << later.output;
    std::string const text = readText(output / "summary.txt");
    std::size_t const list = text.find("\nFiles of this run, written ");
    ASSERT_NE(list, std::string::npos) << text;
    // The entry is searched together with the colon that ends the heading, so summary.txt has to
    // be the first name in the list.
    EXPECT_NE(text.find(":\n  summary.txt\tblake2b=", list), std::string::npos) << "lists nothing but itself:\n" << text;
  }

  /// A run of the translate plugin with `arguments`, from `folder`, expected to end with `exitCode`.
  struct CommandStep
  {
    // The run's working folder. It matters for steps that name their inputs and "--output ."
    // relative to it.
    std::filesystem::path folder;
    std::string arguments;
    int exitCode = 0;
  };

  // A file is removed only when the folder's own summary shows that a run wrote it and the file
  // has not changed since. Each case breaks that proof in another way, and the command has to say
  // what it kept or replaced and why.
  TEST_F(OutputFolder, AnEarlierRunsFileIsRemovedOnlyWhereItIsProvenThatRunsAndEveryChangeIsSaid)
  {
    // W holds the inputs of these cases. O and P are output folders, the second one used only by
    // the case with the linked summary.
    std::filesystem::path const in = root() / "W";
    std::filesystem::path const out = root() / "O";
    std::filesystem::path const other = root() / "P";
    for (std::filesystem::path const& folder : {in, out, other})
      std::filesystem::create_directories(folder);
    for (char const* name : {"fixed.tvf", "moving.tvf", "moving2.tvf"})
      writeImage(in / name);
    auto const at = [](std::filesystem::path const& folder, char const* name) { return quoted(folder / name); };
    // Imitates the heading of a real list, but its entries are bare names without the checksum
    // that a run writes after each name. The two files it lists belong to the user.
    std::string const handWritten = "Result of another tool\n\nFiles of this run (a later run into this folder "
                                    "replaces them as a set):\n  notes.txt\n  study.vqr\n";

    struct Case
    {
      char const* name;
      std::function<void()> between; ///< what the user does after the first run
      std::vector<CommandStep> runs;
      std::vector<std::string> said;   ///< lines the last run prints
      std::vector<std::string> stays;  ///< files in the folder of the last run afterwards, with "*" any summary
      std::filesystem::path folder;    ///< of the last run
    };
    // The names in `stays` must be sorted, because they are compared with the ordered names of a
    // snapshot.
    Case const cases[] = {
        {"registering in place one after the other",
         {},
         {{in, translate() + "fixed.tvf moving.tvf --overwrite --output ."},
          {in, translate("1 2 3") + "fixed.tvf moving2.tvf --overwrite --output ."}},
         {"replaced moving2.tvf, which an earlier run did not write",
          "kept moving.tvf: the run of * wrote it in place of a file that was there before"},
         {"fixed.tvf", "marker.tvf", "moving.tvf", "moving2.tvf", "summary.txt"},
         in},
        {"a user's file in place of an earlier output",
         [&] { std::ofstream(out / "moving.tvf") << "hand-corrected\n"; },
         {{root(), translate() + at(in, "fixed.tvf") + " " + at(in, "moving.tvf") + " --output " + quoted(out)},
          {root(), translate() + at(in, "moving2.tvf") + " --output " + quoted(out)}},
         {"removed fixed.tvf, written by the run of *", "kept moving.tvf: changed since the run of * wrote it"},
         {"marker.tvf", "moving.tvf", "moving2.tvf", "summary.txt"},
         out},
        {"a summary written by hand that names the user's files",
         [&] {
           // Both files are named in the summary written below. A command that took that list at
           // its word would delete them.
           std::ofstream(out / "notes.txt") << "notes\n";
           std::ofstream(out / "study.vqr") << "results\n";
           std::ofstream(out / "summary.txt") << handWritten;
         },
         {{root(), translate() + at(in, "moving.tvf") + " --output " + quoted(out)}},
         {"replaced summary.txt, which an earlier run did not write",
          "kept notes.txt: summary.txt does not show that an earlier run wrote it",
          "kept study.vqr: summary.txt does not show that an earlier run wrote it"},
         {"marker.tvf", "moving.tvf", "notes.txt", "study.vqr", "summary.txt"},
         out},
        {"a summary that is a link to another folder's list",
         [&] {
           // The first run writes into the other folder, so the linked list does name a fixed.tvf.
           // The one here is the user's, and following the link would cost them that file.
           std::ofstream(out / "fixed.tvf") << "the user's\n";
           std::filesystem::create_symlink(other / "summary.txt", out / "summary.txt");
         },
         {{root(), translate() + at(in, "fixed.tvf") + " " + at(in, "moving.tvf") + " --output " + quoted(other)},
          {root(), translate() + at(in, "moving.tvf") + " --output " + quoted(out)}},
         {"replaced summary.txt, which an earlier run did not write"},
         {"fixed.tvf", "marker.tvf", "moving.tvf", "summary.txt"},
         out},
    };
    // "*" stands for a date.
    auto const found = [](std::string const& output, std::string const& line) {
      // Splits the expected line at the star. "removed fixed.tvf, written by the run of *" becomes
      // the text before the star and an empty rest, so any line break after that text will do. A
      // longer rest must follow somewhere after the first part and end its line. Only one star is
      // handled.
      std::size_t const star = line.find('*');
      if (star == std::string::npos)
        return output.find(line + "\n") != std::string::npos;
      std::size_t const head = output.find(line.substr(0, star));
      return head != std::string::npos && output.find(line.substr(star + 1) + "\n", head) != std::string::npos;
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Both output folders are emptied so that a case does not see the files of the one before
      // it.
      for (std::filesystem::path const& folder : {out, other})
      {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
      }
      // The inputs are written again because the first case registers in place and replaces them.
      // The summary and the marker it leaves in W are removed next.
      for (char const* name : {"fixed.tvf", "moving.tvf", "moving2.tvf"})
        writeImage(in / name);
      std::filesystem::remove(in / "summary.txt");
      std::filesystem::remove(in / "marker.tvf");
      CommandRun last;
      for (std::size_t i = 0; i < c.runs.size(); ++i)
      {
        // Called just before the last run. In a case with a single run it therefore prepares the
        // folder before anything has run there.
        if (i + 1 == c.runs.size() && c.between)
          c.between();
        last = tarvonixIn(c.runs[i].folder, c.runs[i].arguments);
        ASSERT_EQ(last.exitCode, c.runs[i].exitCode) << last.output;
      }
      for (std::string const& line : c.said)
        EXPECT_TRUE(found(last.output, line)) << line << "\n" << last.output;
      // Compares two yes-or-no answers: whether the output speaks of a removal and whether the
      // case expects one. A case without a "removed" line in `said` thus fails on any removal.
      EXPECT_EQ(last.output.find("removed ") != std::string::npos,
                std::any_of(c.said.begin(), c.said.end(), [](std::string const& l) { return l.starts_with("removed"); }))
          << "nothing else is removed:\n" << last.output;
      std::vector<std::string> stays = c.stays;
      std::vector<std::string> names = namesOf(snapshotOf(c.folder));
      EXPECT_EQ(names, stays);
    }
    // The user's files are as they left them; the other folder's list is untouched.
    EXPECT_EQ(readText(out / "fixed.tvf"), "the user's\n");
    // These closing checks read what the last case left behind, so the case with the linked
    // summary has to stay last. The summary is a regular file now: the run replaced the link
    // itself and did not write through it.
    EXPECT_FALSE(std::filesystem::is_symlink(out / "summary.txt"));
    // The other folder's list still names its fixed.tvf, which it would not if the second run had
    // written its own list there.
    EXPECT_NE(readText(other / "summary.txt").find("  fixed.tvf\t"), std::string::npos);
  }

  /// The environment that makes `tarvonix` meet a faulty file system (see FaultyFileSystem.cpp): `settings` are its
  /// variables ("TARVONIX_TEST_…=…").
  std::string faultyFileSystem(std::string const& settings)
  {
    // The result is meant as the `environment` of one run, so the other runs of the same test meet
    // the real file system. Paths inside `settings` must already be quoted for the shell.
    return "LD_PRELOAD=" + quoted(TARVONIX_FAULTY_FILE_SYSTEM) + " ASAN_OPTIONS=verify_asan_link_order=0 " + settings;
  }

  // Kills a run at five successive points of its commit, and after each lets another run repair
  // the folders. The repair has to restore the inputs, the outputs and the results file together.
  TEST_F(OutputFolder, ACommitCutShortByAKillIsPutRightByTheNextRun)
  {
    // An earlier run's result in the folder of the inputs, and its record.
    std::filesystem::path const results = root() / "R";
    std::filesystem::create_directory(results);
    std::string const study = " --record-results " + quoted(results / "study.vqr");
    // Registers in place, so afterwards D holds the moved input, the marker and the summary. These
    // are the files that the killed run replaces or removes.
    CommandRun const earlier = tarvonixIn(inputs(), translate() + "moving.tvf --overwrite --output ." + study);
    ASSERT_EQ(earlier.exitCode, 0) << earlier.output;

    // The killed run replaces the input and the summary, removes the earlier run's marker and records its result,
    // in that order; the next one fails before its commit, so that it shows what the folders hold after recovery.
    std::string const plain = "run Test.Translate --no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN) +
                              " --plugin " + quoted(TARVONIX_REG_PLUGIN) + " moving.tvf --overwrite --output .";
    // `plain` leaves out makeOutput, so this run has no marker of its own and the earlier run's
    // marker is due for removal.
    std::string const killed = plain + " --set 'offset=4 5 6'" + study;
    // failWith=1 ends this run with exit code 1 and without files of its own, so a later
    // difference in the folders can only come from the repair.
    std::string const next = plain + " --set failWith=1" + study;
    struct Case
    {
      char const* name;
      std::string killAt; ///< the end of the path whose rename kills the run
      std::string note;   ///< what the next run says
    };
    std::string const putBack = " as they were before the run of process ";
    // The cases follow the order of the commit, and the list of files to put back grows with it:
    // none for the first two, then the input, then the summary too, and finally the marker. A
    // removal is a rename to a ".previous-" name, so a kill at that rename leaves the marker where
    // it was.
    Case const cases[] = {
        {"while writing its journal", "/.tarvonix-journal", "removed the staging folder "},
        {"before the first file", (inputs() / "moving.tvf").string(), "removed the staging folder "},
        {"after the input was replaced", (inputs() / "summary.txt").string(),
         "put back " + (inputs() / "moving.tvf").string() + " as it was before the run of process "},
        {"while removing the earlier run's file", "/.previous-0-marker.tvf",
         "put back " + (inputs() / "moving.tvf").string() + " and " + (inputs() / "summary.txt").string() + putBack},
        {"before the record", (results / "study.vqr").string(),
         "put back " + (inputs() / "moving.tvf").string() + ", " + (inputs() / "summary.txt").string() + " and " +
             (inputs() / "marker.tvf").string() + putBack},
    };
    // Taken once for all cases. Since each repair has to lead back to this state, the next case
    // starts from it without any further preparation.
    std::optional<Snapshot> const before = snapshotOf(root());
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      CommandRun const cut =
          tarvonixIn(inputs(), killed, faultyFileSystem("TARVONIX_TEST_KILL_AT_RENAME_ONTO=" + quoted(c.killAt)));
      // A shell reports a process ended by a signal as 128 plus the signal's number, here 128 + 9
      // = 137.
      EXPECT_EQ(cut.exitCode, 128 + SIGKILL) << cut.output;
      // Also proves that the kill took place in the middle of the work; otherwise the repair below
      // would have nothing to do.
      EXPECT_NE(snapshotOf(root()), before) << "it left its staging folder";
      CommandRun const after = tarvonixIn(inputs(), next);
      EXPECT_EQ(after.exitCode, 1) << after.output;
      EXPECT_NE(after.output.find("tarvonix: " + c.note), std::string::npos) << after.output;
      EXPECT_NE(after.output.find("which was killed"), std::string::npos) << after.output;
      EXPECT_EQ(snapshotOf(root()), before) << "every file as it was before the killed run, no staging folder";
    }
  }

  TEST_F(OutputFolder, ACommitThatCannotPutBackWhatItReplacedKeepsTheCopiesForTheNextRun)
  {
    std::filesystem::path const output = root() / "O";
    ASSERT_EQ(tarvonixIn(root(), translate() + input() + " --output " + quoted(output)).exitCode, 0);
    std::optional<Snapshot> const before = snapshotOf(output);

    // The summary cannot be put in place, nor can the files already replaced be put back.
    CommandRun const failed = tarvonixIn(
        root(), translate("4 5 6") + input() + " --output " + quoted(output),
        faultyFileSystem("TARVONIX_TEST_FAIL_RENAME_ONTO=" + quoted(output / "summary.txt") +
                         " TARVONIX_TEST_FAIL_RENAME_FROM_CONTAINING=/.previous-"));
    // Two faults are active at once: the summary cannot be put in place, and renames from a
    // ".previous-" name fail as well, so the attempt to undo fails too.
    EXPECT_EQ(failed.exitCode, 4) << failed.output;
    std::vector<std::string> staging;
    // Folder names in a snapshot end with a slash, which leaves out the files inside the staging
    // folder.
    for (std::string const& name : namesOf(snapshotOf(output)))
      if (name.starts_with(".tarvonix.partial-") && name.ends_with("/"))
        staging.push_back(name);
    ASSERT_EQ(staging.size(), 1u) << "the staging folder stays with the copies";
    std::filesystem::path const kept = output / staging[0] / ".previous-0-moving.tvf";
    EXPECT_NE(failed.output.find("cannot put " + (output / "summary.txt").string() +
                                 " in place: Input/output error; and could not put back " +
                                 (output / "marker.tvf").string()),
              std::string::npos)
        << failed.output;
    EXPECT_NE(failed.output.find("its former file is kept as " + kept.string()), std::string::npos) << failed.output;
    // The copy must equal the earlier run's file byte for byte, as it is the only one left after
    // the failed undo.
    EXPECT_EQ(readText(kept), before->at("moving.tvf"));

    // Runs without the faults, so the copies can now be renamed back. failWith=1 keeps it from
    // committing a result that would hide what was restored.
    CommandRun const next = tarvonixIn(root(), translate("0 0 0", "--set failWith=1") + input() + " --output " +
                                                   quoted(output));
    EXPECT_EQ(next.exitCode, 1) << next.output;
    EXPECT_NE(next.output.find("tarvonix: put back "), std::string::npos) << next.output;
    // Equality with the first snapshot also means that the staging folder with the copies is gone.
    EXPECT_EQ(snapshotOf(output), before);
  }

  TEST_F(OutputFolder, WithoutLocksARunLeavesTheStagingFolderOfARunStillWorking)
  {
    std::filesystem::path const output = root() / "O";
    // A folder of the user's that merely starts with the staging prefix. It has to outlast both
    // runs with its content.
    std::filesystem::create_directories(output / ".tarvonix.partial-backup");
    std::ofstream(output / ".tarvonix.partial-backup" / "keep.txt") << "the user's\n";
    // Makes locking fail with "No locks available", so the runs cannot notice each other through a
    // lock on the folder.
    std::string const unlocked = faultyFileSystem("TARVONIX_TEST_NO_FLOCK=1");
    std::future<CommandRun> first = std::async(std::launch::async, [&] {
      return tarvonixIn(root(), translate("1 2 3", "--set holdMilliseconds=3000") + input() + " --output " +
                                    quoted(output),
                        unlocked);
    });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline)
    {
      // The user's backup folder has the prefix from the beginning and would end the wait at once,
      // so it is left out by name.
      for (std::string const& name : namesOf(snapshotOf(output)))
        started = started || (name.starts_with(".tarvonix.partial-") && name != ".tarvonix.partial-backup/" &&
                              name.ends_with("/"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started);

    // Without a lock this run cannot be refused. It finishes in the same folder while the first
    // one is still held for its 3 seconds.
    CommandRun const second = tarvonixIn(root(), translate("9 9 9") + input() + " --output " + quoted(output), unlocked);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("cannot be locked (No locks available)"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("staging folder"), std::string::npos) << "the working run's is left:\n" << second.output;
    // The first run can only succeed if the second left its staged files alone.
    CommandRun const firstRun = first.get();
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.output;
    EXPECT_EQ(namesOf(snapshotOf(output)),
              (std::vector<std::string>{".tarvonix.partial-backup/", ".tarvonix.partial-backup/keep.txt", "marker.tvf",
                                        "moving.tvf", "summary.txt"}));
  }

  TEST_F(OutputFolder, ACtrlCPressedTwiceWhileTheFilesArePutInPlaceWaitsForTheCommit)
  {
    std::filesystem::path const output = root() / "O";
    ASSERT_EQ(tarvonixIn(root(), translate() + input() + " --output " + quoted(output)).exitCode, 0);
    // The signals arrive at the rename onto marker.tvf, when the commit has begun but is not
    // complete. The earlier run above makes sure that there are files to replace.
    CommandRun const interrupted =
        tarvonixIn(root(), translate("4 5 6") + input() + " --output " + quoted(output),
                   faultyFileSystem("TARVONIX_TEST_INTERRUPT_TWICE_AT_RENAME_ONTO=" + quoted(output / "marker.tvf")));
    // 128 + 2 = 130, the shell's code for an interrupted process. The run counts as interrupted
    // even though its files are complete.
    EXPECT_EQ(interrupted.exitCode, 128 + SIGINT) << "the second signal ends the run once its files are in place:\n"
                                                  << interrupted.output;
    EXPECT_EQ(namesOf(snapshotOf(output)), (std::vector<std::string>{"marker.tvf", "moving.tvf", "summary.txt"}));
    ImageFiles::ReadResult moved = ImageFiles::read(output / "moving.tvf");
    ASSERT_TRUE(moved.data) << moved.error;
    Eigen::Vector3d const translation = moved.data->matrixToWorld().block<3, 1>(0, 3);
    EXPECT_TRUE(translation.isApprox(Eigen::Vector3d(4, 5, 6))) << translation.transpose();
    // The summary shows the opposite sign of the matrix read above. Without a rotation the inverse
    // of a shift by 4 5 6 is one by -4 -5 -6. The line also proves that the summary is this run's
    // and not the earlier one's.
    EXPECT_NE(readText(output / "summary.txt").find("(mm) -4.0000 -5.0000 -6.0000"), std::string::npos)
        << readText(output / "summary.txt");
  }

  /// The number of results in the results file `file`.
  int resultsIn(std::filesystem::path const& file)
  {
    // Counts by plain text search instead of parsing, so it relies on this attribute appearing
    // once for each recorded result. A text without it gives 0.
    std::string const text = readText(file);
    int count = 0;
    for (std::size_t at = text.find("name=\"Entry\""); at != std::string::npos; at = text.find("name=\"Entry\"", at + 1))
      ++count;
    return count;
  }

  TEST_F(OutputFolder, RunsRecordingIntoOneResultsFileAtOnceKeepEveryRecord)
  {
    std::filesystem::path const study = root() / "R" / "study.vqr";
    std::filesystem::create_directories(study.parent_path());
    std::vector<std::future<CommandRun>> runs;
    // Each run has an output folder of its own, O1 to O4, so the results file is all they compete
    // for. The offsets differ because a result that the file already holds is not added again. The
    // index is captured by value, as the loop moves on while the threads run.
    for (int i = 1; i <= 4; ++i)
      runs.push_back(std::async(std::launch::async, [&, i] {
        return tarvonixIn(root(), translate(std::to_string(i) + " 0 0", "--set holdMilliseconds=500") + input() +
                                      " --output " + quoted(root() / ("O" + std::to_string(i))) + " --record-results " +
                                      quoted(study));
      }));
    for (std::future<CommandRun>& run : runs)
    {
      CommandRun const done = run.get();
      EXPECT_EQ(done.exitCode, 0) << done.output;
      EXPECT_NE(done.output.find("recorded the result in " + study.string()), std::string::npos) << done.output;
    }
    // Four entries mean that no run overwrote another's record with an older state of the file.
    EXPECT_EQ(resultsIn(study), 4);
    EXPECT_EQ(namesOf(snapshotOf(study.parent_path())), std::vector<std::string>{"study.vqr"}) << "nothing left beside";

    // A recorder that finds the file locked waits, and says so after a second.
    App::ResultsFileLock held;
    // The test process takes the lock itself and does not wait for it. An empty string means that
    // it got it. The waiting run must therefore name this process's id.
    ASSERT_EQ(held.acquire(study, std::chrono::milliseconds(0), {}), "");
    std::future<CommandRun> waiting = std::async(std::launch::async, [&] {
      return tarvonixIn(root(), translate("5 0 0") + input() + " --record-results " + quoted(study));
    });
    // Long enough to pass the second after which the waiting run reports itself. The count is
    // still 4, so it has not recorded around the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(resultsIn(study), 4);
    // Must come before the get below, which waits for a run that is itself waiting for this lock.
    held.release();
    CommandRun const waited = waiting.get();
    EXPECT_EQ(waited.exitCode, 0) << waited.output;
    EXPECT_NE(waited.output.find("tarvonix: waiting for another tarvonix run (process " + std::to_string(::getpid()) +
                                 ") to finish recording into " + study.string()),
              std::string::npos)
        << waited.output;
    EXPECT_EQ(resultsIn(study), 5);
  }

  TEST_F(OutputFolder, AResultsFileGivenThroughALinkIsUpdatedWhereTheLinkLeads)
  {
    std::filesystem::path const real = root() / "R" / "real.vqr";
    std::filesystem::path const link = root() / "L" / "study.vqr";
    std::filesystem::create_directories(real.parent_path());
    std::filesystem::create_directories(link.parent_path());
    // Creates the real file first, so the link made next leads to an existing results file with
    // one entry.
    ASSERT_EQ(tarvonixIn(root(), translate() + input() + " --record-results " + quoted(real)).exitCode, 0);
    std::filesystem::create_symlink(real, link);
    CommandRun const run = tarvonixIn(root(), translate("4 5 6") + input() + " --record-results " + quoted(link));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("recorded the result in " + link.string()), std::string::npos) << run.output;
    // A new file renamed onto the given path would have replaced the link and left the real file
    // with one entry instead of two.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(resultsIn(real), 2);
    // Lists the direct entries by their own names, so a link appears under the name it has in its
    // folder. The order is unspecified, which does not matter as long as a single name is
    // expected.
    auto const entries = [](std::filesystem::path const& folder) {
      std::vector<std::string> names;
      for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
      return names;
    };
    // Neither the folder of the link nor that of the real file may keep a lock or a half-written
    // file.
    EXPECT_EQ(entries(root() / "L"), std::vector<std::string>{"study.vqr"});
    EXPECT_EQ(entries(root() / "R"), std::vector<std::string>{"real.vqr"});
  }

  TEST_F(OutputFolder, AFullDiskFailsTheRunNamingTheSystemsReasonBeforeItsSummaryAndChangesNothing)
  {
    // An earlier run's result and record, which the failing runs must leave as they are.
    std::filesystem::path const output = root() / "O";
    std::filesystem::path const results = root() / "R";
    std::filesystem::create_directory(results);
    std::string const study = " --record-results " + quoted(results / "study.vqr");
    // Two more formats of the same image, so that the cases also cover how the NIfTI and MetaImage
    // writers report a full disk.
    writeImage(inputs() / "moving.nii.gz");
    writeImage(inputs() / "moving.mha");
    ASSERT_EQ(tarvonixIn(root(), translate() + input() + " --output " + quoted(output) + study).exitCode, 0);
    std::optional<Snapshot> const before = snapshotOf(root());

    struct Case
    {
      char const* name;
      // Matches part of a path, which lets a case hit a file under its temporary name.
      // "study.vqr.part" stops the results file before it replaces the real one, and
      // ".tarvonix-journal" also matches the ".tarvonix-journal.new" in the expected message.
      std::string fullFor; ///< the disk is full for every file whose path contains this
      std::string input;
      std::string more;    ///< further arguments
      std::string message; ///< the end of the error line
    };
    std::string const noSpace = ": No space left on device";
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
      // `more` goes in through the translate helper, ahead of the input. It either makes the
      // plugin hand over values or adds the results file, depending on what the case fills the
      // disk for.
      CommandRun const run =
          tarvonixIn(root(), translate("4 5 6", c.more) + c.input + " --output " + quoted(output),
                     faultyFileSystem("TARVONIX_TEST_NO_SPACE_FOR_PATHS_CONTAINING=" + quoted(c.fullFor)));
      EXPECT_EQ(run.exitCode, 4) << run.output;
      // The error has to be the last line shown, so nothing may be printed after it.
      std::vector<std::string> const lines = Testing::shownLines(run.output);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with("tarvonix: ")) << run.output;
      // Only the end is compared, because most of the messages are expected without the folder in
      // which the file was being written.
      EXPECT_TRUE(lines.back().ends_with(c.message)) << run.output;
      EXPECT_EQ(run.output.find("Result of "), std::string::npos) << "no summary of a result that was not kept";
      EXPECT_EQ(run.output.find("wrote "), std::string::npos) << run.output;
      // The snapshot covers the whole root, so inputs, earlier outputs and the results file are
      // checked at once after each failure.
      EXPECT_EQ(snapshotOf(root()), before) << "every file as it was, nothing staged left";
    }
  }

  TEST_F(OutputFolder, AResultThatTheResultsFileHoldsAlreadyLeavesTheFileAsItWas)
  {
    std::filesystem::path const file = root() / "study.vqr";
    // The same command line is used twice. With the same input and offset the second run arrives
    // at the result that the first one recorded.
    std::string const record = translate() + input() + " --record-results " + quoted(file);
    CommandRun const first = tarvonixIn(root(), record);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("recorded the result in " + file.string() + "\n"), std::string::npos) << first.output;
    // Content alone cannot show whether the file was written again with the same bytes. A
    // replacement by rename would change the inode number, and writing in place would change the
    // modification time, so both are noted here.
    struct stat recorded = {};
    ASSERT_EQ(::stat(file.c_str(), &recorded), 0);
    std::optional<Snapshot> const before = snapshotOf(root());

    CommandRun const again = tarvonixIn(root(), record);
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("the result is in " + file.string() + " already\n"), std::string::npos) << again.output;
    EXPECT_EQ(again.output.find("recorded the result"), std::string::npos) << again.output;
    struct stat after = {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, recorded.st_ino) << "not replaced";
    EXPECT_EQ(after.st_mtim.tv_sec, recorded.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, recorded.st_mtim.tv_nsec) << "not rewritten";
    EXPECT_EQ(snapshotOf(root()), before) << "no staging folder or lock file left either";
  }
} // namespace OutputFolderCommandTestFile
