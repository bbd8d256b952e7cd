// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResultsController.h"

#include "ResultsTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/QtApplication.h"
#include "Support/ScriptedMessageBoxes.h"

#include "Reg/results/RegistrationResultsAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/PointsStorageComponent.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/MainWindowBase.h"

#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QStatusBar>

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// The texts of a menu's entries, submenus as "title>", separators as "-".
  QStringList entries(QMenu const& menu)
  {
    QStringList texts;
    for (QAction* action : menu.actions())
      texts << (action->isSeparator() ? QString("-") : action->menu() ? action->text() + ">" : action->text());
    return texts;
  }

  // Finds the first entry with exactly this text, without looking into submenus. It returns null
  // when there is none, so callers that use the result at once rely on the entry being there.
  QAction* entry(QMenu const& menu, QString const& text)
  {
    for (QAction* action : menu.actions())
      if (action->text() == text)
        return action;
    return nullptr;
  }

  // The panel is not built in SetUp: tests first fill the window or the algorithm and then call
  // open(), which also checks how the panel shows results that already exist. The panel is
  // declared last so that it is destroyed before the algorithm and the window it points to.
  class ResultsPanel : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      qtApplication();
      Testing::isolateQtSettings();
    }

    void SetUp() override
    {
      auto boxes = std::make_unique<ScriptedMessageBoxes>();
      messageBoxes = boxes.get();
      window.setMessageBoxes(std::move(boxes));
    }

    /// Opens the panel on the algorithm, as the host does.
    RegistrationResultsController& open()
    {
      // list() and direct uses of `panel` need this call first; until then the pointer is null.
      panel = std::make_unique<RegistrationResultsController>(&algorithm);
      panel->setMainWindowBase(&window);
      return *panel;
    }

    SharedImageSet* addImage(int seed, std::string const& name)
    {
      return static_cast<SharedImageSet*>(window.dataModel()->add(resultsImage(seed, name)));
    }

    QListWidget& list() const { return *panel->findChild<QListWidget*>("listWidget"); }
    QString status() const { return window.statusBar()->currentMessage(); }

    MainWindowBase window;
    ScriptedMessageBoxes* messageBoxes = nullptr;
    RegistrationResultsAlgorithm algorithm;
    std::unique_ptr<RegistrationResultsController> panel;
  };
} // namespace

TEST_F(ResultsPanel, AddsSelectsAndRenamesResults)
{
  SharedImageSet* a = addImage(1, "a");
  SharedImageSet* b = addImage(2, "b");
  open();
  // Both images are in the data model, but none is selected in the window yet, so there is nothing
  // to record and no row may appear.
  panel->onAdd("nothing visible");
  EXPECT_EQ(list().count(), 0);

  window.selectData({a, b});
  // Copied before the move below, as the pose that "first" records and that must come back.
  Eigen::Matrix4d const start = a->matrix();
  panel->onAdd("first");
  // Multiplying from the left shifts the image by 12.345 along z in world space whatever its start
  // pose is, so the distance between the two results is known exactly.
  a->setMatrix(Pose::translation({0.0, 0.0, 12.345}) * start);
  panel->onAdd("second");
  ASSERT_EQ(list().count(), 2);
  EXPECT_EQ(list().item(0)->text(), "first");
  EXPECT_EQ(algorithm.selected(), 1);

  // Changing the current row is what applies a result; no other call is needed.
  list().setCurrentRow(0);
  EXPECT_EQ(a->matrix(), start) << "selecting the row puts its poses back";
  // Going from "second" to "first" moves a by 12.345, shown with one decimal as 12.3. Image b has
  // the same pose in both results and is not listed.
  EXPECT_EQ(status(), QString::fromUtf8("Pose distance from second. a: trans = 12.3 mm, rot = 0 \u00b0"));

  // Cleared first, since the text of the former selection would otherwise still stand and hide
  // whether the reload reported anything.
  window.showMessage("");
  panel->onReload();
  EXPECT_EQ(status(), "") << "reloading the same result reports no distance";

  // Editing the text of a row renames the result in the model.
  list().item(1)->setText("renamed");
  EXPECT_EQ(algorithm.results().name(1), "renamed");
  // Now the other direction: the model changes and the row follows. updateListItem changes the
  // row's text just as the edit above did, but here the change must not travel back into the model
  // as a rename.
  algorithm.results().setName(1, "model name");
  panel->updateListItem(1);
  EXPECT_EQ(algorithm.results().name(1), "model name") << "refreshing a row never renames";
  EXPECT_EQ(list().item(1)->text(), "model name");

  // Row 0 is still current, so "first" is removed and the renamed result moves up to row 0.
  panel->onRemove();
  EXPECT_EQ(algorithm.results().results.size(), 1u);
  EXPECT_EQ(list().item(0)->text(), "model name");
}

TEST_F(ResultsPanel, DeletedDataGreysTheRowAndTheMenuFollowsTheState)
{
  SharedImageSet* a = addImage(1, "a");
  SharedImageSet* b = addImage(2, "b");
  // The points are stored before the results are added, because a result keeps the point sets its
  // images have at that moment; the restore submenu lists them from there.
  auto& points = a->components().getOrCreate<PointsStorageComponent>();
  points.setPoints("landmarks", {{1, 2, 3}});
  // Added to the model before the panel exists, so open() has to build both rows from it.
  algorithm.results().add({a}, "one", false, Properties());
  algorithm.results().add({a, b}, "two", false, Properties());
  open();

  // The menu is only built, not shown, so its entries can be read and triggered without an event
  // loop. Row 0 has one image, and its copy entries stand directly in the menu; row 1 below has
  // two, and they move into a submenu for each image.
  std::unique_ptr<QMenu> menu = panel->buildContextMenu(0);
  EXPECT_EQ(entries(*menu), (QStringList{"Mark as ground truth", "Copy matrix", "Copy parameters",
                                         "Restore Point Correspondences>", "Clear results"}));
  // Points into `menu`, so it must not be used after `menu` is assigned again below.
  QMenu const* restore = entry(*menu, "Restore Point Correspondences")->menu();
  EXPECT_EQ(entries(*restore), QStringList{"landmarks"}) << "one set: no \"All\", no separator";
  // trigger() runs the connected slots before it returns, so model and row can be checked right
  // away.
  entry(*menu, "Mark as ground truth")->trigger();
  EXPECT_TRUE(algorithm.results().results[0].isGroundTruth);
  EXPECT_TRUE(list().item(0)->data(RegistrationResultsController::GroundTruthRole).toBool());

  menu = panel->buildContextMenu(1);
  EXPECT_EQ(entries(*menu),
            (QStringList{"Mark as ground truth", "a>", "b>", "Restore Point Correspondences>", "Clear results"}));
  EXPECT_EQ(entries(*entry(*menu, "a")->menu()), (QStringList{"Copy matrix", "Copy parameters"}));

  // Result "two" needs a and b, "one" only a. Removing b therefore clears the data flag of row 1
  // and leaves row 0 alone, without a refresh by the test. The pointer b must not be used from
  // here on.
  window.dataModel()->remove(b);
  EXPECT_FALSE(list().item(1)->data(RegistrationResultsController::HasDataRole).toBool());
  EXPECT_TRUE(list().item(0)->data(RegistrationResultsController::HasDataRole).toBool());
  // With b gone, row 1 offers neither the ground truth mark nor the restoring of points, and a is
  // the one image left to copy from.
  menu = panel->buildContextMenu(1);
  EXPECT_EQ(entries(*menu), (QStringList{"Load missing data", "Copy matrix", "Copy parameters", "Load all missing data",
                                         "Remove results without data", "Clear results"}))
      << "the one present item's entries directly";
  // Index -1 stands for no row, which leaves the entries that concern the whole list.
  menu = panel->buildContextMenu(-1);
  EXPECT_EQ(entries(*menu), (QStringList{"Load all missing data", "Remove results without data", "Clear results"}));

  window.dataModel()->remove(a);
  menu = panel->buildContextMenu(0);
  EXPECT_EQ(entries(*menu).front(), "Load missing data") << "a ground-truth row without data";
  // The temporary menu lives until the end of the full expression, so the action still exists
  // while it is triggered.
  entry(*panel->buildContextMenu(-1), "Clear results")->trigger();
  EXPECT_EQ(list().count(), 0);
  EXPECT_TRUE(algorithm.results().results.empty());
}

TEST_F(ResultsPanel, RemovesConsecutiveResultsWithoutData)
{
  SharedImageSet* kept = addImage(1, "kept");
  SharedImageSet* gone = addImage(2, "gone");
  // Three in a row, because removing one shifts the next into its place. A loop that always
  // stepped on would remove x at 0, find z at 1 and leave y behind.
  for (char const* name : {"x", "y", "z"})
    algorithm.results().add({gone}, name, false, Properties());
  algorithm.results().add({kept}, "kept", false, Properties());
  open();
  window.dataModel()->remove(gone);
  panel->removeResultsWithoutData();
  ASSERT_EQ(list().count(), 1);
  EXPECT_EQ(list().item(0)->text(), "kept");
  EXPECT_EQ(algorithm.results().results.size(), 1u);
}

TEST_F(ResultsPanel, OffersToLoadMissingDataAndAsksBeforeReadingOutsideTheResultsFolder)
{
  TestReaders readers;
  Filesystem::TemporaryDirectory folder("tarvonix-results-panel");
  std::string const inside = folder.directory().string() + "/inside.tvf";
  // A second folder, so that one data file lies beside the results file and the other outside its
  // folder.
  Filesystem::TemporaryDirectory elsewhere("tarvonix-results-elsewhere");
  std::string const outside = elsewhere.directory().string() + "/outside.tvf";
  {
    // Both images end with this block and never enter the window, so later their data can come
    // only from the stored files.
    auto near = resultsImage(3, "near");
    auto far = resultsImage(4, "far");
    storeWithSource(*near, inside, "Test.CountingReader");
    storeWithSource(*far, outside, "Test.CountingReader");
    RegistrationResults model;
    model.add({near.get()}, "near", false, Properties());
    model.add({far.get()}, "far", false, Properties());
    // The last result needs both files; it is the one the prompt loads below.
    model.add({near.get(), far.get()}, "both", false, Properties());
    ASSERT_TRUE(model.save(Filesystem::Path(folder.directory().string() + "/results.vqr"), true));
  }
  // Loaded into the algorithm before the panel opens, so the panel starts with three results and
  // no data at all.
  ASSERT_EQ(algorithm.results().load(Filesystem::Path(folder.directory().string() + "/results.vqr")), 3);

  open();
  EXPECT_EQ(readCount(), 0) << "nothing is read before the user asks";
  EXPECT_TRUE(window.dataModel()->getAll().empty());
  auto* prompt = panel->findChild<QPushButton*>("loadMissingDataButton");
  // isHidden() and not isVisible(): the panel is not shown in this test, and a child of an unshown
  // window is never visible.
  EXPECT_FALSE(prompt->isHidden()) << "no result has its data: the panel offers to read it";

  messageBoxes->answer = false;
  // The click loads "both". The file inside the folder is read without asking, the one outside
  // raises one question, and the answer no leaves it unread: one read, one question, one image.
  prompt->click();
  EXPECT_EQ(readCount(), 1) << "the last result's file inside the results folder only";
  EXPECT_EQ(messageBoxes->questions.size(), 1);
  EXPECT_EQ(window.dataModel()->getAll().size(), 1u);
  EXPECT_TRUE(prompt->isHidden()) << "\"near\" has all its data now";

  messageBoxes->answer = true;
  // Two results use the outside file, yet it is read once, and the inside file is already there: 1
  // + 1 = 2 reads.
  entry(*panel->buildContextMenu(-1), "Load all missing data")->trigger();
  EXPECT_EQ(readCount(), 2) << "each file once";
  EXPECT_EQ(window.dataModel()->getAll().size(), 2u);
  EXPECT_FALSE(algorithm.results().someDataMissing());
}

TEST_F(ResultsPanel, ShowsTheOriginsOfResultsFromSeveralFiles)
{
  Filesystem::TemporaryDirectory folder("tarvonix-results-origins");
  SharedImageSet* a = addImage(1, "a");
  std::string const first = folder.directory().string() + "/first.vqr";
  std::string const second = folder.directory().string() + "/second.vqr";
  {
    RegistrationResults model;
    model.add({a}, "from first", false, Properties());
    ASSERT_TRUE(model.save(Filesystem::Path(first), false));
    // Emptied before it is used again, so that the second file holds its own result alone.
    model.clear();
    model.add({a}, "from second", true, Properties());
    ASSERT_TRUE(model.save(Filesystem::Path(second), false));
  }
  // This result comes from no file. It must neither make the label appear nor get an origin number
  // later.
  algorithm.results().add({a}, "recorded", false, Properties());
  open();
  auto* label = panel->findChild<QLabel*>("sourceFilesLabel");
  EXPECT_TRUE(label->isHidden());

  panel->load(first, false, true);
  EXPECT_EQ(label->text(), "Source: first");
  EXPECT_EQ(list().item(1)->data(RegistrationResultsController::OriginRole).toInt(), -1) << "a single origin";

  panel->load(second, false, true);
  EXPECT_EQ(label->text(), "Sources: 1=first, 2=second");
  // The role counts origins from 0 while the label counts from 1: the row from the second file
  // holds 1 and belongs to "2=second". The recorded result keeps -1, for no origin.
  EXPECT_EQ(list().item(0)->data(RegistrationResultsController::OriginRole).toInt(), -1);
  EXPECT_EQ(list().item(2)->data(RegistrationResultsController::OriginRole).toInt(), 1);
  // Set by hand for the picture: the row looks as if its data were missing, although a is present.
  list().item(1)->setData(RegistrationResultsController::HasDataRole, false);
  list().setCurrentRow(2);
  list().resize(280, 120);
  EXPECT_EQ(savePanelScreenshot(*panel, "RegistrationResultsController", list()).toStdString(), "");
}

TEST_F(ResultsPanel, TheDelegateDrawsBadgesAndGreysRowsWithoutData)
{
  QListWidget view;
  RegistrationResultsController::ListItemDelegate const delegate;
  // Filled by hand as a view would do it, so the delegate can be tested without a panel. The
  // rectangle has the size of the images painted below.
  QStyleOptionViewItem option;
  option.initFrom(&view);
  option.rect = QRect(0, 0, 200, 28);
  option.widget = &view;
  QListWidgetItem item("a result with a long name that cannot fit");
  // The view takes ownership of the items it is given, so it gets a copy on the heap and the local
  // item stays outside it.
  view.addItem(new QListWidgetItem(item));
  QModelIndex const index = view.model()->index(0, 0);
  EXPECT_GE(delegate.sizeHint(option, index).height(), 26);

  // Pixels of the right end, where the badges go, with and without them.
  auto const render = [&](bool groundTruth, int origin, bool hasData)
  {
    // Each call sets all three roles, so nothing remains from the picture painted before.
    view.item(0)->setData(RegistrationResultsController::GroundTruthRole, groundTruth);
    view.item(0)->setData(RegistrationResultsController::OriginRole, origin);
    view.item(0)->setData(RegistrationResultsController::HasDataRole, hasData);
    QImage image(200, 28, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels; without the fill two pictures could differ where
    // nothing was painted.
    image.fill(Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, option, index);
    return image;
  };
  QImage const plain = render(false, -1, true);
  QImage const badged = render(true, 1, true);
  QImage const grey = render(false, -1, false);
  auto const differs = [](QImage const& x, QImage const& y, QRect const& area)
  {
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=. The
    // badge area QRect(150, 0, 42, 28) covers x from 150 to 191 and y from 0 to 27.
    for (int py = area.top(); py <= area.bottom(); ++py)
      for (int px = area.left(); px <= area.right(); ++px)
        if (x.pixel(px, py) != y.pixel(px, py))
          return true;
    return false;
  };
  // Both pictures have their data, so a difference at the right comes from the badges and not from
  // greying.
  EXPECT_TRUE(differs(plain, badged, QRect(150, 0, 42, 28))) << "the GT and origin badges at the right";
  // These two pictures differ only in the data flag, and the compared area lies over the start of
  // the name.
  EXPECT_TRUE(differs(plain, grey, QRect(8, 0, 100, 28))) << "the name in the disabled colour";
}
