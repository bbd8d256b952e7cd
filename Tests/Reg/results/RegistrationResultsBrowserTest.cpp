// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResultsBrowser.h"

#include "BrowserScans.h"
#include "ResultsTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/QtApplication.h"
#include "Support/ScriptedMessageBoxes.h"

#include "Reg/results/RegistrationResultsController.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/gui/MainWindowBase.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Tarvonix;

namespace
{
  // Drives the results browser dialog through its child widgets and checks what it lists,
  // remembers and delivers. A scan runs on a worker and its results reach the dialog through the
  // event loop, so the tests start a scan, call settleScan and look at the list afterwards.
  // Waiting for the worker alone leaves the delivery queued, which lets tests start another scan
  // or close the dialog at that moment. The list of recent folders under this settings key is
  // shared by all dialogs and decides whether a new one scans on opening.
  constexpr char const* kRecent = "lastDir/RegistrationResultsBrowser";

  class ResultsBrowser : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      // Widgets need the application object before the first of them is built, so this comes ahead
      // of every test.
      Testing::qtApplication();
      Testing::isolateQtSettings();
    }

    void SetUp() override
    {
      ASSERT_TRUE(m_folder.isValid());
      // A folder left over from another test would make the next dialog scan as soon as it opens
      // and upset the counter checks.
      QSettings().remove(kRecent);
      root = QString::fromStdString(m_folder.directory().string());
    }

    void TearDown() override { QSettings().remove(kRecent); }

    /// A results file with one result, ground truth or not.
    void saveResults(std::string const& name, bool groundTruth) const
    {
      std::string const file = root.toStdString() + "/" + name;
      // Names such as "a/x.vqr" lie in subfolders, which have to exist before the save.
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      auto image = Testing::resultsImage(static_cast<int>(name.size()));
      RegistrationResults model;
      model.add({image.get()}, name, groundTruth, Properties());
      // A failed assertion leaves just this helper; the calling test is marked as failed but goes
      // on.
      ASSERT_TRUE(model.save(Filesystem::Path(file), false));
    }

    static QStringList rows(RegistrationResultsBrowser const& browser)
    {
      QStringList texts;
      auto const* list = browser.findChild<QListWidget*>("resultsList");
      for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
      return texts;
    }

    Filesystem::TemporaryDirectory m_folder{"tarvonix-browser"};
    QString root;
  };
} // namespace

TEST_F(ResultsBrowser, ListsTheFilesOfTheScannedFolderAndFiltersThemWithoutRescanning)
{
  saveResults("a/x.vqr", true);
  saveResults("a-b/x.vqr", false);
  // The extension is compared with its case, so this file must stay out of the list although it is
  // ground truth.
  saveResults("c/upper.VQR", true);
  RegistrationResultsBrowser browser(nullptr);
  auto* path = browser.findChild<QComboBox*>("path");
  EXPECT_EQ(path->count(), 0) << "no recent folders: nothing scanned";
  EXPECT_EQ(browser.scanCounter(), 0);
  auto* ok = browser.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
  EXPECT_FALSE(ok->isEnabled());

  path->setEditText(root);
  // Emits the button's pressed signal directly; the scan starts from that signal, without a mouse
  // event.
  browser.findChild<QPushButton*>("scanButton")->pressed();
  ASSERT_TRUE(Testing::settleScan(browser));
  // '-' sorts before '/' in byte order, which puts "a-b/x.vqr" ahead of "a/x.vqr".
  EXPECT_EQ(rows(browser), (QStringList{"a-b/x.vqr", "a/x.vqr"})) << "byte order of the paths; exact extension";
  EXPECT_EQ(Testing::savePanelScreenshot(browser, "RegistrationResultsBrowser",
                                         *browser.findChild<QPushButton*>("scanButton"))
                .toStdString(),
            "");

  int const counter = browser.scanCounter();
  auto* groundTruth = browser.findChild<QCheckBox*>("groundTruthCheckbox");
  groundTruth->setChecked(true);
  EXPECT_EQ(rows(browser), QStringList{"a/x.vqr"});
  auto* list = browser.findChild<QListWidget*>("resultsList");
  // The filter hides found result 0, so visible row 0 stands for result 1. Code that took the row
  // number as index would pick the wrong file.
  EXPECT_EQ(list->item(0)->data(Qt::UserRole).toInt(), 1) << "the row keeps its index into the found results";
  EXPECT_EQ(browser.scanCounter(), counter) << "filtering does not scan";

  path->setEditText(root + "/a");
  // Unchecking rebuilds the rows, now against the edited path: seen from "a", the other folder is
  // "../a-b".
  groundTruth->setChecked(false);
  EXPECT_EQ(rows(browser), (QStringList{"../a-b/x.vqr", "x.vqr"})) << "relative to the edited text";

  list->setCurrentRow(1);
  EXPECT_TRUE(ok->isEnabled());
  // The preview shows the name stored in the result, which saveResults sets to the path below the
  // root, not the row's text.
  EXPECT_EQ(browser.findChild<QListWidget*>("resultPreview")->item(0)->text(), "a/x.vqr");
  RegistrationResultsBrowser::ResultsFileChoice const choice = browser.selectedResult();
  // The choice carries the full path, although the row shows "x.vqr" relative to the edited
  // folder.
  EXPECT_EQ(choice.file.string(), root.toStdString() + "/a/x.vqr");
  EXPECT_TRUE(choice.loadData);
  EXPECT_FALSE(choice.append);
}

TEST_F(ResultsBrowser, RemembersTheTenLastFoldersThatGaveResults)
{
  saveResults("x.vqr", false);
  QStringList recent;
  for (int i = 0; i < 10; ++i)
    recent << QString("/nowhere/%1").arg(i);
  // The real folder starts in the middle of the list, so moving it to the front can be told apart
  // from adding it.
  recent[3] = root;
  QSettings().setValue(kRecent, recent);

  // Opening scans the first recent folder, which does not exist: nothing found, nothing remembered.
  RegistrationResultsBrowser browser(nullptr);
  ASSERT_TRUE(Testing::settleScan(browser));
  EXPECT_TRUE(rows(browser).isEmpty());
  EXPECT_EQ(QSettings().value(kRecent).toStringList(), recent);

  browser.scanFolder(root);
  ASSERT_TRUE(Testing::settleScan(browser));
  QStringList const remembered = QSettings().value(kRecent).toStringList();
  ASSERT_EQ(remembered.size(), 9) << "moved to the front without a duplicate; the list shrinks to nine";
  EXPECT_EQ(remembered.front(), root);
  EXPECT_EQ(remembered.count(root), 1);

  browser.scanFolder(root + "/x.vqr");
  ASSERT_TRUE(Testing::settleScan(browser));
  EXPECT_EQ(QSettings().value(kRecent).toStringList(), remembered) << "a file is no folder";
  EXPECT_TRUE(rows(browser).isEmpty());

  // Twelve new folders are more than the list holds, so older entries have to give way and the
  // last folder, f11, ends up in front.
  for (int i = 0; i < 12; ++i)
  {
    QString const folder = root + QString("/f%1").arg(i);
    saveResults(QString("f%1/r.vqr").arg(i).toStdString(), false);
    browser.scanFolder(folder);
    // Each scan has to deliver before the next starts; a newer scan would replace it and its
    // folder would not be remembered.
    ASSERT_TRUE(Testing::settleScan(browser));
  }
  QStringList const last = QSettings().value(kRecent).toStringList();
  EXPECT_EQ(last.size(), 10);
  EXPECT_EQ(last.front(), root + "/f11");
}

TEST_F(ResultsBrowser, OnlyTheNewestScanIsShownWhicheverEndsFirst)
{
  saveResults("first/one.vqr", false);
  saveResults("second/two.vqr", false);
  RegistrationResultsBrowser browser(nullptr);

  // The first scan has ended and its delivery waits in the queue when the second starts.
  browser.scanFolder(root + "/first");
  // Waits without processing events, so the first delivery is still queued when the second scan
  // begins.
  ASSERT_TRUE(Testing::waitForScanWorker(browser));
  browser.scanFolder(root + "/second");
  // Processes the events of both scans; the outdated delivery must be dropped, not shown first or
  // added to the list.
  ASSERT_TRUE(Testing::settleScan(browser));
  ASSERT_EQ(browser.foundResults().size(), 1u);
  EXPECT_EQ(browser.foundResults().front().results.front().name, "second/two.vqr");
  EXPECT_EQ(rows(browser).size(), 1);

  // The second scan starts while the first still runs.
  browser.scanFolder(root + "/first");
  browser.scanFolder(root + "/second");
  ASSERT_TRUE(Testing::settleScan(browser));
  EXPECT_EQ(browser.foundResults().front().results.front().name, "second/two.vqr");

  browser.scanFolder(root + "/first");
  browser.stopScanning();
  // Events are processed after the stop too, so a delivery that slipped through would replace the
  // earlier result and be noticed.
  ASSERT_TRUE(Testing::settleScan(browser));
  EXPECT_EQ(browser.foundResults().front().results.front().name, "second/two.vqr") << "a stopped scan delivers nothing";
}

TEST_F(ResultsBrowser, ClosingDuringAScanIsClean)
{
  // One folder of files, most of them no results files: the worker loads whatever it meets first, and each refused
  // file logs a warning, which shows whether a worker is still at work.
  constexpr int kResults = 3, kRefused = 40;
  // These come first because saving creates the folder "flat"; an output stream does not create
  // missing folders.
  for (int i = 0; i < kResults; ++i)
    saveResults("flat/r" + std::to_string(i) + ".vqr", false);
  for (int i = 0; i < kRefused; ++i)
    std::ofstream(root.toStdString() + "/flat/broken" + std::to_string(i) + ".vqr") << "not a results file";
  // The folder itself is scanned, so the rows counted at the end come from these files alone.
  QString const folder = root + "/flat";
  // A delivery that reached a dialog would list the scanned folder among the recent ones.
  auto const delivered = [] { return QSettings().contains(kRecent); };
  Log::ScopedCapture capture;
  for (int round = 0; round < 6; ++round)
  {
    SCOPED_TRACE(round);
    auto browser = std::make_unique<RegistrationResultsBrowser>(nullptr); // no recent folder: no scan yet
    browser->scanFolder(folder);
    // Rounds 0, 2 and 4 close at once, 1 and 3 after as many milliseconds, and 5 once the worker
    // has ended. Together they cover a scan that is starting, running and finished but not
    // delivered.
    if (round == 5)
      ASSERT_TRUE(Testing::waitForScanWorker(*browser)) << "the scan finished; its delivery is queued";
    else if (round % 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(round));
    browser.reset();
    // Counted right after the dialog is gone; a worker still reading refused files would add lines
    // during the pause that follows.
    std::size_t const lines = capture.sink().records().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(capture.sink().records().size(), lines) << "the worker was stopped and joined with the dialog";
    // Gives a queued delivery the chance to run, since without it the check below would pass
    // whether or not one was pending.
    QApplication::processEvents();
    EXPECT_FALSE(delivered()) << "nothing reached the closed dialog";
  }

  // The same scan left open reads every file and delivers: the checks above can see a worker and a delivery.
  capture.sink().clear();
  RegistrationResultsBrowser browser(nullptr);
  browser.scanFolder(folder);
  ASSERT_TRUE(Testing::settleScan(browser));
  std::vector<Log::Record> const records = capture.sink().records();
  // Counts matching messages instead of all records, so other log lines do not disturb the
  // comparison with 40.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](Log::Record const& r)
                          { return r.message.find("the correct format") != std::string::npos; }),
            kRefused)
      << "one refusal per file that is no results file";
  EXPECT_TRUE(delivered());
  EXPECT_EQ(rows(browser).size(), kResults);
}

TEST_F(ResultsBrowser, ScansTheFolderTheUserPicks)
{
  saveResults("picked/r.vqr", false);
  MainWindowBase window;
  auto boxes = std::make_unique<Testing::ScriptedMessageBoxes>();
  // Kept before the move: the window owns the object from then on, and the test still has to
  // change its answer.
  Testing::ScriptedMessageBoxes* answers = boxes.get();
  window.setMessageBoxes(std::move(boxes));
  // Declared after the window, so the browser is destroyed before the window it was given.
  RegistrationResultsBrowser browser(&window);
  auto* pick = browser.findChild<QPushButton*>("selectFolderButton");

  pick->click();
  // No folder has been set in the scripted answers yet, so the first click acts as a cancelled
  // dialog.
  EXPECT_EQ(browser.scanCounter(), 0) << "cancelled: nothing scanned";
  answers->folder = root + "/picked";
  pick->click();
  ASSERT_TRUE(Testing::settleScan(browser));
  // The picked folder also has to appear in the path field, and the row is shown relative to it.
  EXPECT_EQ(browser.findChild<QComboBox*>("path")->currentText(), root + "/picked");
  EXPECT_EQ(rows(browser), QStringList{"r.vqr"});
}
