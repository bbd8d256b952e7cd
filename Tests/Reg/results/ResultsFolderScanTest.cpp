// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResults.h"

#include "ResultsTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/StoppableThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Tarvonix;

namespace
{
  // Runs folder scans for results files over a temporary directory that each test fills itself,
  // and checks which files come back and in what order. The fixture saves files holding one result
  // named after their relative path, so a found model can be traced to its file. Unreadable
  // folders are produced by removing permission bits while the thread gives up the capabilities
  // that would bypass them. A named pipe holds a background scan in place until its stop has been
  // asked.
  class ResultsFolderScan : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    /// A results file with one result.
    void saveResults(std::string const& name) const
    {
      std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
      auto image = Testing::resultsImage(static_cast<int>(name.size()));
      RegistrationResults model;
      model.add({image.get()}, name, false, Properties());
      // A failed ASSERT here returns from this helper alone: the failure is recorded, but the
      // calling test goes on.
      ASSERT_TRUE(model.save(path(name), false));
    }

    static std::vector<std::string> names(std::vector<RegistrationResults> const& found)
    {
      std::vector<std::string> result;
      for (auto const& model : found)
        result.push_back(model.results.front().name);
      return result;
    }

    Filesystem::TemporaryDirectory m_folder{"tarvonix-scan"};
  };

  /// While it lives, the calling thread lacks the capabilities that let root read and search folders whatever
  /// their permission bits say, so a folder without permissions is unreadable to root too. Capabilities belong to
  /// a thread: other threads keep theirs. Without those capabilities to begin with, nothing changes.
  class PermissionBitsApply
  {
  public:
    PermissionBitsApply()
    {
      // The header's pid 0 means the calling thread. If reading fails, m_active stays false and
      // the destructor restores nothing.
      if (syscall(SYS_capget, &m_header, m_saved) != 0)
        return;
      __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3];
      std::copy(std::begin(m_saved), std::end(m_saved), std::begin(reduced));
      // Both capabilities have numbers below 32, so their bits lie in the first element. The
      // permitted set is left as it is, which is what lets the destructor raise the effective bits
      // again.
      reduced[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
      m_active = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~PermissionBitsApply()
    {
      if (m_active)
        syscall(SYS_capset, &m_header, m_saved);
    }
    PermissionBitsApply(PermissionBitsApply const&) = delete;
    PermissionBitsApply& operator=(PermissionBitsApply const&) = delete;

    bool isActive() const { return m_active; }

  private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[_LINUX_CAPABILITY_U32S_3]{};
    bool m_active = false;
  };

  /// Opens and closes the writing end of the named pipe `fifo` as soon as a reader waits at the other end, which
  /// then reads an empty file. False when no reader came within `limit`.
  bool releaseReader(std::string const& fifo, std::chrono::seconds limit)
  {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    do
    {
      // Without O_NONBLOCK this open would block until a reader came, and the deadline would never
      // be looked at.
      int const descriptor = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (descriptor >= 0)
        return ::close(descriptor) == 0;
      if (errno != ENXIO) // ENXIO: nobody reads yet
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
} // namespace

TEST_F(ResultsFolderScan, FindsResultsFilesInByteOrderOfTheirPaths)
{
  saveResults("a/x.vqr");
  // '-' (0x2D) sorts before '/' (0x2F), so a-b/x.vqr precedes a/x.vqr; comparing folder by folder
  // would put a first.
  saveResults("a-b/x.vqr");
  saveResults("a/deeper/y.vqr");
  saveResults("top.vqr");
  // The extension is matched with its case: upper.VQR is missing from the expected list.
  saveResults("upper.VQR");
  std::ofstream(path("not-results.vqr")) << "<?xml version=\"1.0\"?><properties/>";
  // A registration results block that holds no result is expected to be left out as well.
  std::ofstream(path("empty.vqr"))
      << R"(<properties><block name="Algorithms"><block name="Reg.RegistrationResults"/></block></properties>)";
  Log::ScopedCapture quiet;
  EXPECT_EQ(names(RegistrationResults::scanFolder(m_folder.directory())),
            (std::vector<std::string>{"a-b/x.vqr", "a/deeper/y.vqr", "a/x.vqr", "top.vqr"}));
  EXPECT_TRUE(RegistrationResults::scanFolder(Filesystem::Directory(path("missing"))).empty());
}

TEST_F(ResultsFolderScan, AnUnreadableFolderEndsTheWalkKeepingEarlierFinds)
{
  PermissionBitsApply const strict;
  ASSERT_TRUE(strict.isActive()) << "the thread's capabilities cannot be changed";
  saveResults("a/x.vqr");
  saveResults("b/locked/y.vqr");
  std::filesystem::permissions(path("b/locked"), std::filesystem::perms::none);
  Log::ScopedCapture log;
  std::vector<RegistrationResults> const found = RegistrationResults::scanFolder(m_folder.directory());
  std::filesystem::permissions(path("b/locked"), std::filesystem::perms::owner_all);
  // Directory order is unspecified, so a/x.vqr may come before the locked folder or never be
  // reached: one find or none.
  EXPECT_LE(found.size(), 1u);
  EXPECT_TRUE(log.sink().containsText("Error during recursive scan of"));

  std::filesystem::permissions(m_folder.directory().stdPath(), std::filesystem::perms::none);
  // A capture of its own, so the message from the first scan cannot satisfy the check on the root
  // folder.
  Log::ScopedCapture rootLog;
  EXPECT_TRUE(RegistrationResults::scanFolder(m_folder.directory()).empty());
  std::filesystem::permissions(m_folder.directory().stdPath(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(rootLog.sink().containsText("Error during recursive scan of '" + m_folder.directory().string()));
}

TEST_F(ResultsFolderScan, TheWorkerCallsBackUnlessStopped)
{
  saveResults("x.vqr");
  std::promise<std::vector<RegistrationResults>> delivered;
  auto worker = RegistrationResults::scanFolderAsync(m_folder.directory(), [&](std::vector<RegistrationResults> models)
                                                     { delivered.set_value(std::move(models)); });
  auto future = delivered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get().size(), 1u);
  worker.reset();

  // The second scan's only file is a named pipe: its worker waits in opening it until the stop has been asked.
  std::string const held = path("held/r.vqr");
  std::filesystem::create_directories(path("held"));
  ASSERT_EQ(mkfifo(held.c_str(), 0600), 0) << std::strerror(errno);
  std::atomic<bool> called{false};
  Log::ScopedCapture quiet;
  auto stopped = RegistrationResults::scanFolderAsync(Filesystem::Directory(path("held")),
                                                      [&](std::vector<RegistrationResults>) { called = true; });
  // The stop has to be asked while the pipe still holds the worker. Released first, the worker
  // could finish the scan and call back before the request.
  stopped->requestStop();
  EXPECT_TRUE(releaseReader(held, std::chrono::seconds(60))) << "the worker never opened the file";
  // After the join no callback can still arrive, so reading the flag is conclusive.
  stopped->join();
  EXPECT_FALSE(called);
}

TEST_F(ResultsFolderScan, AScanBesideASaveSeesWholeFilesOnly)
{
  saveResults("steady.vqr");
  auto image = Testing::resultsImage(3);
  RegistrationResults model;
  model.add({image.get()}, "busy", false, Properties());
  std::atomic<bool> done{false};
  std::thread saver(
      [&]
      {
        for (int i = 0; i < 20; ++i)
          model.save(path("busy.vqr"), false);
        done = true;
      });
  // The number of models is not checked, because busy.vqr may not exist yet during the first
  // scans; what comes back must hold its one result.
  while (!done)
    for (auto const& found : RegistrationResults::scanFolder(m_folder.directory()))
      EXPECT_EQ(found.results.size(), 1u);
  // The thread uses model and done by reference and has to end before they are destroyed.
  saver.join();
}
