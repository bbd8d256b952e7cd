// SPDX-License-Identifier: Apache-2.0
// Reading the data of results: only `loadMissingData` opens data files, and only files it may read.
#include "Reg/results/RegistrationResults.h"

#include "ResultsTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Tarvonix;
using Testing::readCount;
using Testing::resultsImage;

namespace
{
  // Checks when the data behind saved results is read from disk, and which sources are refused.
  // The fixture saves two results that share one image, lets the images go and loads the file
  // again, so the tests start from a model whose data is missing. They then call loadMissingData
  // and compare the number of reads, the returned list, the pointers bound in the model and the
  // log. Tests that need an unusual source change the loaded model's dataSources before that call.
  class LoadMissingData : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    /// A results file in the folder with two results over a closed image read by `reader` from `imagePath`.
    RegistrationResults savedModel(std::string const& imagePath, std::string const& reader = "Test.CountingReader")
    {
      auto image = resultsImage(4, "closed");
      auto other = resultsImage(5, "other");
      // Just "closed" gets a source; "other" stays without one, which gives the tests an entry
      // that cannot be loaded.
      Testing::storeWithSource(*image, imagePath, reader);
      RegistrationResults model;
      model.add({image.get()}, "first", false, Properties());
      model.add({other.get(), image.get()}, "second", false, Properties());
      EXPECT_TRUE(model.save(path("results.vqr"), true));
      RegistrationResults read;
      // The images above die on return, so the model handed out comes from the file alone and
      // points at none of them.
      EXPECT_EQ(read.load(path("results.vqr")), 2);
      return read;
    }

    Testing::TestReaders m_readers;
    Filesystem::TemporaryDirectory m_folder{"tarvonix-load-missing"};
  };
} // namespace

TEST_F(LoadMissingData, ReadsASharedImageOnceAndBindsBothResults)
{
  RegistrationResults model = savedModel(path("closed.tvf"));
  std::vector<int> changed;
  // Connected before the load, so the notification for each bound result is recorded in order.
  model.resultChanged.connect([&](int i) { changed.push_back(i); });
  Progress progress;
  // Index −1 covers all results, while the call with 0 further down asks for the first result
  // alone.
  OwningDataList loaded = model.loadMissingData(-1, &progress);
  EXPECT_EQ(readCount(), 1);
  ASSERT_EQ(loaded.size(), 1);
  Data* item = loaded.getItem(0);
  EXPECT_EQ(item->name(), "closed");
  // The model's pointers are the list's own item, not copies, so `loaded` has to stay alive while
  // they are used.
  EXPECT_EQ(model.results[0].dataResults[0].data, item);
  EXPECT_EQ(model.results[1].dataResults[1].data, item);
  EXPECT_EQ(model.results[1].dataResults[0].data, nullptr); // its image has no source
  EXPECT_EQ(changed, (std::vector<int>{0, 1}));

  // Nothing missing any more but the sourceless image: no further read.
  changed.clear();
  OwningDataList again = model.loadMissingData(0, &progress);
  EXPECT_TRUE(again.empty());
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(readCount(), 1);
}

TEST_F(LoadMissingData, ReadingResolvingApplyingAndScanningReadNoData)
{
  RegistrationResults model = savedModel(path("closed.tvf"));
  // Built from 9, while the saved images were built from 4 and 5, so resolving has a candidate
  // that is not one of them.
  auto unrelated = resultsImage(9);
  model.resolveData({unrelated.get()});
  model.apply(0);
  model.apply(1);
  RegistrationResults::scanFolder(m_folder.directory());
  EXPECT_EQ(readCount(), 0);
}

TEST_F(LoadMissingData, RefusesWhatAResultsFileMustNotMakeItRead)
{
  struct Case
  {
    std::string name;
    std::string path;   ///< the source path stored in the file
    std::string reader; ///< the IO algorithm stored in the file
    std::string logged;
  };
  Filesystem::TemporaryDirectory elsewhere("tarvonix-load-elsewhere");
  // The same file name as the permitted one, so the folder is the one thing that can cause the
  // refusal.
  std::string const outside = elsewhere.directory().string() + "/closed.tvf";
  std::vector<Case> const cases = {
      {"url", "http://example.invalid/closed.tvf", "Test.CountingReader", "only local files are read"},
      {"writer", path("closed.tvf"), "Test.Writer", "does not read files"},
      {"unknown reader", path("closed.tvf"), "Reg.ImageRegistration", "Cannot instantiate IO Algorithm"},
      {"wrong extension", path("closed.mha"), "Test.CountingReader", "does not read files of this type"},
      {"outside", outside, "Test.CountingReader", "outside the folder of the results file"},
  };
  for (Case const& c : cases)
  {
    // The URL case is saved with an ordinary local path first; the loop below then puts the URL
    // into the loaded model's source.
    RegistrationResults model = savedModel(c.path.starts_with("http") ? path("closed.tvf") : c.path, c.reader);
    for (auto& [hash, source] : model.dataSources)
      if (c.path.starts_with("http"))
        source.info.path = c.path;
    // A new capture for each case, so a message logged by an earlier case cannot satisfy the
    // checks of this one.
    Log::ScopedCapture log;
    // No approval function is passed, which is why the path outside the folder is refused here.
    OwningDataList loaded = model.loadMissingData(-1, nullptr);
    EXPECT_TRUE(loaded.empty()) << c.name;
    // The count is not reset between cases, so a read in one case would fail the following ones
    // too.
    EXPECT_EQ(readCount(), 0) << c.name;
    EXPECT_TRUE(log.sink().containsText(c.logged)) << c.name;
    EXPECT_TRUE(log.sink().containsText("Failed to load data from")) << c.name;
  }
}

TEST_F(LoadMissingData, ReadsOutsideTheFolderOnlyWithApproval)
{
  Filesystem::TemporaryDirectory elsewhere("tarvonix-load-elsewhere");
  std::string const outside = elsewhere.directory().string() + "/closed.tvf";
  RegistrationResults model = savedModel(outside);
  std::vector<std::string> asked;
  OwningDataList loaded = model.loadMissingData(-1, nullptr,
                                                [&](std::string const& p)
                                                {
                                                  asked.push_back(p);
                                                  return true;
                                                });
  // Comparing the whole list also proves that the question is put once, with the full path as
  // stored.
  EXPECT_EQ(asked, std::vector<std::string>{outside});
  EXPECT_EQ(loaded.size(), 1);
  EXPECT_EQ(readCount(), 1);
}

TEST_F(LoadMissingData, ASourceIndexBeyondTheReadersOutputLoadsNothing)
{
  RegistrationResults model = savedModel(path("closed.tvf"));
  // The path and reader stay valid; just the position within the file is changed, so the failure
  // has to come from the lookup in what the reader returned.
  for (auto& [hash, source] : model.dataSources)
    source.info.indexInFile = 5;
  Log::ScopedCapture log;
  EXPECT_TRUE(model.loadMissingData(-1, nullptr).empty());
  EXPECT_TRUE(log.sink().containsText("Failed to load data from '" + path("closed.tvf") + "'"));
  EXPECT_TRUE(log.sink().containsText("but there no information to load the corresponding data"));
}
