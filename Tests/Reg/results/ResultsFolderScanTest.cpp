// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResults.h"

#include "ResultsTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/StoppableThread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

using namespace Tarvonix;

namespace
{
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
} // namespace

TEST_F(ResultsFolderScan, FindsResultsFilesInByteOrderOfTheirPaths)
{
  saveResults("a/x.vqr");
  saveResults("a-b/x.vqr");
  saveResults("a/deeper/y.vqr");
  saveResults("top.vqr");
  saveResults("upper.VQR");
  std::ofstream(path("not-results.vqr")) << "<?xml version=\"1.0\"?><properties/>";
  std::ofstream(path("empty.vqr"))
      << R"(<properties><block name="Algorithms"><block name="Reg.RegistrationResults"/></block></properties>)";
  Log::ScopedCapture quiet;
  EXPECT_EQ(names(RegistrationResults::scanFolder(m_folder.directory())),
            (std::vector<std::string>{"a-b/x.vqr", "a/deeper/y.vqr", "a/x.vqr", "top.vqr"}));
  EXPECT_TRUE(RegistrationResults::scanFolder(Filesystem::Directory(path("missing"))).empty());
}

TEST_F(ResultsFolderScan, AnUnreadableFolderEndsTheWalkKeepingEarlierFinds)
{
  if (geteuid() == 0)
    GTEST_SKIP() << "permissions do not stop root";
  saveResults("a/x.vqr");
  saveResults("b/locked/y.vqr");
  std::filesystem::permissions(path("b/locked"), std::filesystem::perms::none);
  Log::ScopedCapture log;
  std::vector<RegistrationResults> const found = RegistrationResults::scanFolder(m_folder.directory());
  std::filesystem::permissions(path("b/locked"), std::filesystem::perms::owner_all);
  EXPECT_LE(found.size(), 1u);
  EXPECT_TRUE(log.sink().containsText("Error during recursive scan of"));

  std::filesystem::permissions(m_folder.directory().stdPath(), std::filesystem::perms::none);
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

  bool called = false;
  auto stopped = RegistrationResults::scanFolderAsync(m_folder.directory(),
                                                      [&](std::vector<RegistrationResults>) { called = true; });
  stopped->requestStop();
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
  while (!done)
    for (auto const& found : RegistrationResults::scanFolder(m_folder.directory()))
      EXPECT_EQ(found.results.size(), 1u);
  saver.join();
}
