// SPDX-License-Identifier: Apache-2.0
// Save, Load and Browse of the results panel, with their dialogs answered by the tests.
#include "Reg/results/RegistrationResultsController.h"

#include "BrowserScans.h"
#include "ResultsTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/QtApplication.h"
#include "Support/ScriptedMessageBoxes.h"

#include "Reg/results/RegistrationResultsAlgorithm.h"
#include "Reg/results/RegistrationResultsBrowser.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/MainWindowBase.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QListWidget>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// The check boxes of the extra column, by text, with their states; empty when the column is not in the grid.
  std::map<QString, bool> extraColumn(QDialog& dialog)
  {
    // Keyed by the box text, so a test can compare the whole column with one expected map; two
    // boxes of the same text would count as one.
    std::map<QString, bool> boxes;
    // The cast gives null for a dialog without a layout and for one whose layout is not a grid;
    // both end in the empty map.
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (!grid)
      return boxes;
    // The column right of the dialog's own content, behind the vertical line.
    QLayoutItem* cell = grid->itemAtPosition(0, grid->columnCount() - 1);
    // A cell that is empty or holds a nested layout has no widget, and counts as no column too.
    if (!cell || !cell->widget())
      return boxes;
    // findChildren searches recursively, so boxes nested deeper in the column's widget are found
    // as well.
    for (QCheckBox* box : cell->widget()->findChildren<QCheckBox*>())
      boxes[box->text()] = box->isChecked();
    return boxes;
  }

  /// The dialog's check box of that text; a failure, and the dialog itself, when there is none.
  QWidget& checkBox(QDialog& dialog, QString const& text)
  {
    for (QCheckBox* box : dialog.findChildren<QCheckBox*>())
      if (box->text() == text)
        return *box;
    // ADD_FAILURE records the failure but does not leave the function, so a valid reference still
    // has to be returned.
    ADD_FAILURE() << "no check box " << text.toStdString();
    return dialog;
  }

  // Builds the panel on an algorithm and a window whose dialogs are scripted. Members are
  // destroyed in reverse order, so the panel goes before the algorithm and the window it holds
  // pointers to; keep it declared after them.
  class ResultsPanelFiles : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      // The window member is constructed with the fixture object, before SetUp runs, so the Qt
      // application has to be in place at suite level.
      qtApplication();
      Testing::isolateQtSettings();
    }

    void SetUp() override
    {
      // A fatal failure in SetUp skips the test body, so no test runs without its folder; TearDown
      // still runs.
      ASSERT_TRUE(m_folder.isValid());
      auto boxes = std::make_unique<ScriptedMessageBoxes>();
      // The unique_ptr is moved into the window, so the raw pointer is taken first; through it the
      // tests set answers and read the recorded questions.
      messageBoxes = boxes.get();
      window.setMessageBoxes(std::move(boxes));
      // Removing a group name drops the keys below it, such as outputName and inputName. It comes
      // before the panel is built, so the dialogs start from defaults and not from what an earlier
      // test stored.
      QSettings().remove("RegistrationResultsController");
      panel = std::make_unique<RegistrationResultsController>(&algorithm);
      panel->setMainWindowBase(&window);
    }

    void TearDown() override { QSettings().remove("RegistrationResultsController"); }

    std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    /// Answers the next file dialog with `file`, after `inspect` looked at it.
    void answerFileDialog(std::string const& file, std::function<void(QFileDialog&)> inspect = {})
    {
      // Both captures are by value, so they outlive this call. The handler stays installed until
      // another replaces it: the save test exports twice on its last answer.
      messageBoxes->dialogs = [file, inspect](QDialog& dialog)
      {
        // A cast to a reference throws std::bad_cast when the panel opens some other kind of
        // dialog, which fails the test.
        auto& files = dynamic_cast<QFileDialog&>(dialog);
        if (inspect)
          inspect(files);
        // The file is selected after the inspection, so `inspect` sees the dialog as the panel
        // prepared it.
        files.selectFile(QString::fromStdString(file));
        return int(QDialog::Accepted);
      };
    }

    SharedImageSet* addImage(int seed, std::string const& name)
    {
      // The image is handed over to the data model; the returned pointer is usable while the model
      // holds it.
      return static_cast<SharedImageSet*>(window.dataModel()->add(resultsImage(seed, name)));
    }

    QListWidget& list() const { return *panel->findChild<QListWidget*>("listWidget"); }

    MainWindowBase window;
    ScriptedMessageBoxes* messageBoxes = nullptr;
    RegistrationResultsAlgorithm algorithm;
    std::unique_ptr<RegistrationResultsController> panel;
    Filesystem::TemporaryDirectory m_folder{"tarvonix-panel-files"};
  };
} // namespace

TEST_F(ResultsPanelFiles, SavesWithTheExtensionAndAsksBeforeReplacing)
{
  panel->onExport();
  EXPECT_TRUE(messageBoxes->dialogTitles.isEmpty()) << "no results: no dialog";

  SharedImageSet* a = addImage(1, "a");
  algorithm.results().add({a}, "first", false, Properties());
  std::map<QString, bool> column;
  answerFileDialog(
      path("out"),
      [&](QFileDialog& dialog)
      {
        // Copied out here because the dialog may be gone by the time the column is compared.
        column = extraColumn(dialog);
        // A native dialog has no Qt grid layout, so the extra column needs Qt's own dialog.
        EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        // The helper returns a text, and the empty one stands for success; a failed comparison
        // prints it.
        EXPECT_EQ(savePanelScreenshot(dialog, "RegistrationResultsController-Save", checkBox(dialog, "Save data names"))
                      .toStdString(),
                  "");
      });
  panel->onExport();
  EXPECT_EQ(column, (std::map<QString, bool>{{"Save data names", true}}));
  EXPECT_TRUE(std::filesystem::exists(path("out.vqr")));
  // The remembered name already has the extension that was added to "out", and the folder is kept
  // under a key of its own.
  EXPECT_EQ(QSettings().value("RegistrationResultsController/outputName").toString(), "out.vqr");
  EXPECT_EQ(QSettings().value("RegistrationResultsController/outputFolder").toString(),
            QString::fromStdString(m_folder.directory().string()));

  answerFileDialog(path("upper.VQR"));
  panel->onExport();
  EXPECT_TRUE(std::filesystem::exists(path("upper.VQR.vqr"))) << "the extension test is case-sensitive";

  // Replacing asks, also when the name gained its extension after the dialog.
  std::ofstream(path("kept.vqr")) << "precious";
  messageBoxes->answer = false;
  answerFileDialog(path("kept"));
  panel->onExport();
  // The two exports before wrote new names and asked nothing, so the total since the start of the
  // test is one.
  EXPECT_EQ(messageBoxes->questions.size(), 1);
  // "precious" has 8 bytes: a size of 8 means untouched, and more than 8 after the second export
  // means replaced.
  EXPECT_EQ(std::filesystem::file_size(path("kept.vqr")), 8u) << "declined: the file stays";
  messageBoxes->answer = true;
  panel->onExport();
  EXPECT_GT(std::filesystem::file_size(path("kept.vqr")), 8u);
}

TEST_F(ResultsPanelFiles, LoadsIntoTheCurrentResultsOrReplacesThemOnlyWhenTheFileWasRead)
{
  SharedImageSet* a = addImage(1, "a");
  SharedImageSet* b = addImage(2, "b");
  // A copy, because setMatrix changes the image's pose below and the last check needs the original
  // one.
  Eigen::Matrix4d const start = a->matrix();
  {
    // The file comes from a separate model that ends with this block. Each result takes the poses
    // at the time of add, so a's offset is 0 in "truth", 1 in "other" and 2 in "last".
    RegistrationResults model;
    model.add({a, b}, "truth", true, Properties());
    a->setMatrix(Pose::translation({1, 0, 0}) * start);
    model.add({a}, "other", false, Properties());
    a->setMatrix(Pose::translation({2, 0, 0}) * start);
    model.add({a, b}, "last", false, Properties());
    ASSERT_TRUE(model.save(Filesystem::Path(path("three.vqr")), false));
  }
  algorithm.results().add({b}, "current", false, Properties());
  std::ofstream(path("broken.vqr")) << "not a results file";

  std::map<QString, bool> column;
  answerFileDialog(
      path("three.vqr"),
      [&](QFileDialog& dialog)
      {
        column = extraColumn(dialog);
        EXPECT_EQ(savePanelScreenshot(dialog, "RegistrationResultsController-Load", checkBox(dialog, "Load data"))
                      .toStdString(),
                  "");
      });
  panel->onLoad();
  // SetUp cleared the settings, so these are the default states.
  EXPECT_EQ(column, (std::map<QString, bool>{{"Load data", false}, {"Append to existing results", true}}));
  EXPECT_EQ(list().count(), 4) << "appended";
  EXPECT_EQ(QSettings().value("RegistrationResultsController/inputName").toString(), "three.vqr");

  // Without appending, an unreadable file keeps the current results.
  Log::ScopedCapture quiet;
  // The last argument turns appending off, so a successful read would replace the four results.
  panel->load(path("broken.vqr"), false, false);
  EXPECT_EQ(list().count(), 4);
  EXPECT_EQ(algorithm.results().results.size(), 4u);

  // No result in the file has a at offset 5, so a return to `start` can come only from applying
  // "truth".
  a->setMatrix(Pose::translation({5, 0, 0}) * start);
  panel->load(path("three.vqr"), false, false);
  // Three rows and not four: "current" went with the replacement.
  ASSERT_EQ(list().count(), 3);
  EXPECT_EQ(list().currentRow(), 0) << "the complete ground-truth result first";
  EXPECT_EQ(algorithm.selected(), 0);
  EXPECT_EQ(a->matrix(), start) << "and it is applied";
}

TEST_F(ResultsPanelFiles, BrowsesForAFileAndLoadsIt)
{
  SharedImageSet* a = addImage(1, "a");
  {
    // The file lies one folder below the scanned one, so the scan has to descend to find it.
    std::filesystem::create_directories(path("found"));
    RegistrationResults model;
    model.add({a}, "found", false, Properties());
    ASSERT_TRUE(model.save(Filesystem::Path(path("found/r.vqr")), false));
  }
  messageBoxes->dialogs = [&](QDialog& dialog)
  {
    auto& browser = dynamic_cast<RegistrationResultsBrowser&>(dialog);
    browser.scanFolder(QString::fromStdString(m_folder.directory().string()));
    // The scan may still be running when scanFolder returns; row 0 can be chosen only after it has
    // settled.
    EXPECT_TRUE(settleScan(browser)) << "the scan did not end";
    browser.findChild<QListWidget*>("resultsList")->setCurrentRow(0);
    return int(QDialog::Accepted);
  };
  panel->onOpenBrowser();
  ASSERT_EQ(list().count(), 1);
  EXPECT_EQ(list().item(0)->text(), "found");
  // The browser keeps its last folder outside the group that TearDown clears, so this key is
  // removed separately.
  QSettings().remove("lastDir/RegistrationResultsBrowser");
}
