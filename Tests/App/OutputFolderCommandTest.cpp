// SPDX-License-Identifier: Apache-2.0
// Where a run's files land and what a folder holds afterwards: the folder is taken where it really is, an input is
// never replaced by a path that only looks different, files arrive whole and all together or not at all (with the
// results file's record), one run at a time fills a folder, and a folder shows one run.
#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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

namespace OutputFolderCommandTestFile
{
  namespace
  {
    /// Every file below `folder` (hidden ones too) with its content, links as "-> TARGET"; none when it is missing.
    using Snapshot = std::map<std::string, std::string>;
    std::optional<Snapshot> snapshotOf(std::filesystem::path const& folder)
    {
      if (!std::filesystem::exists(folder))
        return std::nullopt;
      Snapshot files;
      for (std::filesystem::directory_entry const& entry : std::filesystem::recursive_directory_iterator(folder))
      {
        std::string const name = std::filesystem::relative(entry.path(), folder).string();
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

    std::vector<std::string> namesOf(std::optional<Snapshot> const& snapshot)
    {
      std::vector<std::string> names;
      if (snapshot)
        for (auto const& [name, content] : *snapshot)
          names.push_back(name);
      return names;
    }

    void writeImage(std::filesystem::path const& file)
    {
      ASSERT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(4, 3, 2)), file), "");
    }

    /// `tarvonix` run from `folder` with `environment` ("NAME=VALUE ...") set for it alone.
    CommandRun tarvonixIn(std::filesystem::path const& folder, std::string const& arguments,
                          std::string const& environment = "")
    {
      return Testing::runShell("cd " + quoted(folder) + " && " + environment + " " + quoted(TARVONIX_EXECUTABLE) +
                               " " + arguments);
    }

    /// The translate test plugin, moving every input by `offset` and handing over a small "marker" image.
    std::string translate(std::string const& offset = "1 2 3", std::string const& more = "")
    {
      return "run Test.Translate --no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN) +
             " --plugin " + quoted(TARVONIX_REG_PLUGIN) + " --set " + quoted("offset=" + offset) +
             " --set makeOutput=true " + more + " ";
    }

    /// Makes a folder read-only for this process, also for root (which permission bits do not stop) through the
    /// immutable attribute, and undoes it on destruction. `reason` says why it could not.
    class ReadOnlyFolder
    {
    public:
      explicit ReadOnlyFolder(std::filesystem::path folder)
        : m_folder(std::move(folder))
      {
        ::chmod(m_folder.c_str(), 0555);
        if (!canCreateIn())
          return;
        int const descriptor = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0)
        {
          flags |= FS_IMMUTABLE_FL;
          m_immutable = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (descriptor >= 0)
          ::close(descriptor);
        if (canCreateIn())
          m_reason = "neither permissions nor the immutable attribute make a folder read-only for this user here";
      }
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
      ReadOnlyFolder(ReadOnlyFolder const&) = delete;
      ReadOnlyFolder& operator=(ReadOnlyFolder const&) = delete;
      std::string const& reason() const { return m_reason; }

    private:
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
    std::filesystem::create_directory_symlink(inputs(), root() / "link");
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
    if (::stat(shm.c_str(), &shmStatus) != 0 || ::stat(root().c_str(), &rootStatus) != 0 ||
        shmStatus.st_dev == rootStatus.st_dev || ::access(shm.c_str(), W_OK) != 0)
      otherSkipped = "/dev/shm is missing, not writable or on the temporary folder's file system";
    else
    {
      other = shm / ("tarvonix-output-test-" + std::to_string(::getpid()));
      std::filesystem::create_directory(other);
      std::filesystem::create_directory_symlink(other, root() / "L");
    }
    // An existing writable folder in a read-only one: nothing needs to be made beside it.
    std::filesystem::create_directories(root() / "P" / "O");
    std::optional<ReadOnlyFolder> readOnly;
    readOnly.emplace(root() / "P");

    Case const cases[] = {
        {"a link to a folder on another file system", root() / "L", other, otherSkipped},
        {"a writable folder in a read-only parent", root() / "P" / "O", root() / "P" / "O", readOnly->reason()},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      if (!c.skipped.empty())
      {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << c.skipped << '\n';
        continue;
      }
      CommandRun const run = tarvonixIn(root(), translate() + input() + " --output " + quoted(c.given));
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_NE(run.output.find("wrote " + (c.given / "moving.tvf").string()), std::string::npos) << run.output;
      EXPECT_EQ(namesOf(snapshotOf(c.folder)), (std::vector<std::string>{"marker.tvf", "moving.tvf", "summary.txt"}));
    }
    bool const readOnlyShown = readOnly->reason().empty();
    readOnly.reset();
    if (readOnlyShown)
    {
      EXPECT_EQ(namesOf(snapshotOf(root() / "P")), (std::vector<std::string>{"O/", "O/marker.tvf", "O/moving.tvf",
                                                                            "O/summary.txt"}));
    }
    if (!other.empty())
    {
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
      std::string const environment = "LD_PRELOAD=" + quoted(TARVONIX_FAULTY_FILE_SYSTEM) +
                                      " ASAN_OPTIONS=verify_asan_link_order=0 TARVONIX_TEST_FAIL_RENAME_ONTO=" +
                                      quoted(c.failingRename);
      CommandRun const run =
          tarvonixIn(root(), translate("4 5 6") + input() + " --output " + quoted(output) + c.more, environment);
      EXPECT_EQ(run.exitCode, 4) << run.output;
      EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("wrote "), std::string::npos) << run.output;
      EXPECT_EQ(snapshotOf(output), outputBefore) << "the earlier run's files are back, nothing staged is left";
      EXPECT_EQ(snapshotOf(results), resultsBefore);
      EXPECT_EQ(snapshotOf(inputs()), inputsBefore);
    }
  }

  TEST_F(OutputFolder, ASecondRunIntoAFolderInUseIsRefusedAtOnceAndTheFirstKeepsItsResult)
  {
    std::filesystem::path const output = root() / "O";
    std::future<CommandRun> first = std::async(std::launch::async, [&] {
      return tarvonixIn(root(), translate("1 2 3", "--set holdMilliseconds=4000") + input() + " --output " +
                                    quoted(output));
    });
    // The first run holds the folder from its start: its staging folder shows it is under way.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline)
    {
      for (std::string const& name : namesOf(snapshotOf(output)))
        started = started || name.rfind(".tarvonix.partial-", 0) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started);

    auto const secondStart = std::chrono::steady_clock::now();
    CommandRun const second = tarvonixIn(root(), translate("9 9 9") + input() + " --output " + quoted(output));
    EXPECT_EQ(second.exitCode, 4) << second.output;
    EXPECT_NE(second.output.find("output folder " + output.string() + " is in use by another tarvonix run (process "),
              std::string::npos)
        << second.output;
    EXPECT_LT(std::chrono::steady_clock::now() - secondStart, std::chrono::seconds(3)) << "refused without waiting";

    CommandRun const firstRun = first.get();
    EXPECT_EQ(firstRun.exitCode, 0) << firstRun.output;
    EXPECT_EQ(namesOf(snapshotOf(output)), (std::vector<std::string>{"marker.tvf", "moving.tvf", "summary.txt"}));
    ImageFiles::ReadResult moved = ImageFiles::read(output / "moving.tvf");
    ASSERT_TRUE(moved.data) << moved.error;
    Eigen::Vector3d const translation = moved.data->matrixToWorld().block<3, 1>(0, 3);
    EXPECT_TRUE(translation.isApprox(Eigen::Vector3d(1, 2, 3))) << "the first run's result, not the second's";
  }

  TEST_F(OutputFolder, ARunIntoAFolderReplacesTheEarlierRunsFilesAsASetAndKeepsEverythingElse)
  {
    std::filesystem::path const output = root() / "O";
    writeImage(inputs() / "fixed.tvf");
    CommandRun const earlier = tarvonixIn(root(), translate() + quoted(inputs() / "fixed.tvf") + " " + input() +
                                                      " --output " + quoted(output));
    ASSERT_EQ(earlier.exitCode, 0) << earlier.output;
    ASSERT_EQ(namesOf(snapshotOf(output)),
              (std::vector<std::string>{"fixed.tvf", "marker.tvf", "moving.tvf", "summary.txt"}));
    std::ofstream(output / "notes.txt") << "the user's own file\n";
    std::filesystem::create_directory(output / "marker.tvf.d");

    // A run that moves nothing and hands over nothing writes only its summary; the earlier run's "moving.tvf" is an
    // input of it (so it must be allowed to replace it, which it then does not) and stays.
    CommandRun const later = tarvonixIn(root(), "run Test.Translate --no-default-plugins --plugin " +
                                                    quoted(TARVONIX_TRANSLATE_PLUGIN) + " " + input() + " " +
                                                    quoted(output / "moving.tvf") + " --overwrite --output " +
                                                    quoted(output));
    ASSERT_EQ(later.exitCode, 0) << later.output;
    EXPECT_EQ(namesOf(snapshotOf(output)),
              (std::vector<std::string>{"marker.tvf.d/", "moving.tvf", "notes.txt", "summary.txt"}));
    std::ifstream summary(output / "summary.txt");
    std::string const text((std::istreambuf_iterator<char>(summary)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Files of this run (a later run into this folder replaces them as a set):\n  summary.txt\n"),
              std::string::npos)
        << text;
  }
} // namespace OutputFolderCommandTestFile
