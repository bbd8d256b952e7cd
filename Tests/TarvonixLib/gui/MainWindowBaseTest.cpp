// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/MainWindowBase.h"

#include "Support/QtApplication.h"
#include "Support/ScriptedMessageBoxes.h"

#include "TarvonixCore/Progress.h"
#include "TarvonixGL/Interactive.h"
#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/AnnotationModel.h"
#include "TarvonixLib/gui/ControllerDecorator.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/DefaultAlgorithmController.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/GlPointBasedAnnotation.h"
#include "TarvonixLib/gui/QtHelpers.h"
#include "TarvonixLib/image/TypedImage.h"

#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  // Tests the main window together with its data model, algorithms, panels, display and
  // annotations, then some Qt helpers on their own. The fixture opens a real window whose data
  // model owns three images, and replaces the message boxes with scripted ones so that no dialog
  // blocks. Small algorithms and a panel count the calls they receive. Much of the checking
  // concerns lifetime: removing data must also clear it from the selection and close the
  // algorithms and drop the annotations that depend on it.
  std::unique_ptr<SharedImageSet> image(std::string const& name)
  {
    auto set = std::make_unique<SharedImageSet>(TypedImage<float>::create(3, 3, 3));
    set->setName(name);
    return set;
  }

  // An algorithm without any effect. Its factory info carries the name by which the window finds
  // it and the input by which it is matched to data.
  class Idle : public Algorithm
  {
  public:
    explicit Idle(DataList input, std::string name = "Idle")
    {
      setFactoryInfo({"Test.Idle", std::move(name), std::move(input)});
    }
    void compute() override { ++runs; }
    int runs = 0;
  };

  /// Produces one image per run.
  class Producer : public Idle
  {
  public:
    using Idle::Idle;
    // The image is made here, not in compute, and ownership passes to the caller with the returned
    // list.
    OwningDataList takeOutput() override
    {
      OwningDataList output;
      output.add(image("Produced"));
      return output;
    }
  };

  /// A panel that counts selection notices.
  class Listener : public QWidget, public AlgorithmController
  {
  public:
    // A panel may exist without an algorithm; this one only listens to the window.
    Listener()
      : AlgorithmController(nullptr)
    {
    }
    void init() override { ++inits; }
    void onSelectedDataChanged() override { ++notices; }
    int inits = 0;
    int notices = 0;
  };

  class MainWindowTest : public ::testing::Test
  {
  protected:
    // The window is a member of the fixture and is constructed before SetUp runs, so the Qt
    // application has to exist earlier, at suite level.
    static void SetUpTestSuite() { Testing::qtApplication(); }

    void SetUp() override
    {
      auto boxes = std::make_unique<Testing::ScriptedMessageBoxes>();
      // The window takes ownership of the boxes, so the raw pointer is saved before the move. It
      // stays usable as long as the window keeps them.
      m_boxes = boxes.get();
      window.setMessageBoxes(std::move(boxes));
      // The model takes the image over and hands back a plain Data pointer, which is cast to the
      // type just passed in. The pointers a, b and c must not be followed after a test removes
      // that item from the model.
      a = static_cast<SharedImageSet*>(window.dataModel()->add(image("A")));
      b = static_cast<SharedImageSet*>(window.dataModel()->add(image("B")));
      c = static_cast<SharedImageSet*>(window.dataModel()->add(image("C")));
    }

    MainWindowBase window;
    SharedImageSet* a = nullptr;
    SharedImageSet* b = nullptr;
    SharedImageSet* c = nullptr;
    Testing::ScriptedMessageBoxes* m_boxes = nullptr;
  };
} // namespace

TEST_F(MainWindowTest, DataModelOwnsItsDataAndSignalsAdditionAndDeletion)
{
  QSignalSpy added(window.dataModel(), &DataModel::dataAdded);
  QSignalSpy aboutToBeRemoved(window.dataModel(), &DataModel::dataAboutToBeRemoved);
  QSignalSpy deleting(window.dataModel(), &DataModel::dataDeleting);
  // The second argument replaces the name the image came with.
  Data* d = window.dataModel()->add(image("D"), "renamed");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name(), "renamed");
  EXPECT_EQ(added.count(), 1);
  // Three images from the fixture plus this one.
  EXPECT_EQ(window.dataModel()->getAll().size(), 4);
  EXPECT_TRUE(window.dataModel()->remove(d));
  EXPECT_EQ(aboutToBeRemoved.count(), 1);
  EXPECT_EQ(deleting.count(), 1);
  // The item has been deleted by now, so d serves only as an address to look up; removing it a
  // second time reports false.
  EXPECT_FALSE(window.dataModel()->contains(d));
  EXPECT_FALSE(window.dataModel()->remove(d));
}

TEST_F(MainWindowTest, PoseLinksAreExtendedRemovedAndDroppedWhenLeftWithOneMember)
{
  DataModel& model = *window.dataModel();
  // The second call shares b with the first link, so both calls end in one link of a, b and c.
  model.linkData<LinkPose>({a, b});
  model.linkData<LinkPose>({b, c});
  ASSERT_EQ(model.poseLinks().size(), 1u) << "a link holding one of the items is extended";
  EXPECT_TRUE(model.hasLink<LinkPose>({a, c}));

  // a and c were never named together, yet the pose travels through the shared link.
  a->setMatrix(Pose::translation({1, 2, 3}));
  EXPECT_TRUE(c->matrix().isApprox(Pose::translation({1, 2, 3})));

  // Taking a and b out of the link leaves only c, so the whole link goes.
  model.unlinkData<LinkPose>({a, b});
  EXPECT_TRUE(model.poseLinks().empty()) << "a link left with one member is dropped";
  EXPECT_FALSE(model.hasLink<LinkPose>({b, c}));

  model.linkData<LinkPose>({a, b});
  // The predicate chooses which links the call may touch; returning false exempts this one.
  model.unlinkData<LinkPose>({a}, [](LinkPose const&) { return false; });
  EXPECT_TRUE(model.hasLink<LinkPose>({a, b})) << "the predicate keeps the link";
}

TEST_F(MainWindowTest, SelectionShowsTheDataAndNotifiesRegisteredPanelsUntilTheyAreGone)
{
  auto panel = std::make_unique<Listener>();
  panel->setMainWindowBase(&window);
  // A repeated call with the same window must not initialise the panel again.
  panel->setMainWindowBase(&window);
  EXPECT_EQ(panel->inits, 1) << "init runs once";
  EXPECT_EQ(panel->display(), window.display());

  QSignalSpy visible(window.display(), &DisplayWidgetMulti::visibleDataChanged);
  // Selecting two items at once gives one notice and one signal, not one per item.
  window.selectData({a, b});
  EXPECT_EQ(panel->notices, 1);
  EXPECT_EQ(window.selectedData().size(), 2);
  EXPECT_EQ(window.display()->visibleData().size(), 2);
  EXPECT_EQ(visible.count(), 1);

  // A destroyed panel has to drop out of the window's notices, or the next selection would call
  // into freed memory.
  panel.reset();
  window.selectData({c});
  // A new selection replaces the shown data: a and b disappear from the view group.
  EXPECT_EQ(window.display()->viewGroup(0)->visibleData().getAll(), std::vector<Data*>{c});

  window.dataModel()->remove(c);
  EXPECT_TRUE(window.selectedData().empty()) << "deleted data leaves the selection";
}

TEST_F(MainWindowTest, OpenedAlgorithmsGetTheDefaultPanelAndCloseWithIt)
{
  // The window owns the algorithm from here on and returns a raw pointer for lookups.
  Algorithm* opened = window.addAlgorithm(std::make_unique<Idle>(DataList{a}, "First"));
  window.addAlgorithm(std::make_unique<Idle>(DataList{b}, "Second"));
  // Null is refused and adds no entry, as the count of two below confirms.
  EXPECT_EQ(window.addAlgorithm(nullptr), nullptr);
  ASSERT_EQ(window.algorithms().size(), 2u);
  EXPECT_EQ(window.algorithm("Second"), window.algorithms()[1]);
  EXPECT_EQ(window.algorithms(a), std::vector<Algorithm*>{opened});

  auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.controller(opened));
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(window.controller("First"), panel);
  EXPECT_EQ(panel->title(), "First");
  EXPECT_EQ(panel->mainWindowBase(), &window);
  // QPointer turns null when the widget is destroyed, so the check after closing does not touch a
  // deleted panel.
  QPointer<QWidget> widget(panel);

  EXPECT_TRUE(panel->closeAlgorithm());
  EXPECT_TRUE(widget.isNull()) << "the panel goes with its algorithm";
  EXPECT_EQ(window.algorithm("First"), nullptr);
  // The algorithm is already closed, so its old address is no longer found.
  EXPECT_FALSE(window.removeAlgorithm(opened));

  // b is the input of the remaining algorithm.
  window.dataModel()->remove(b);
  EXPECT_TRUE(window.algorithms().empty()) << "an algorithm on deleted data is closed";
}

TEST_F(MainWindowTest, TheDefaultPanelHandsTheOutputToTheDataModel)
{
  Algorithm* opened = window.addAlgorithm(std::make_unique<Producer>(DataList{}, "Producer"));
  auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.controller(opened));
  ASSERT_NE(panel, nullptr);
  // Computing through the panel also takes the algorithm's output and adds it to the model, where
  // it follows A, B and C at index 3.
  panel->onCompute();
  ASSERT_EQ(window.dataModel()->getAll().size(), 4);
  EXPECT_EQ(window.dataModel()->getAll()[3]->name(), "Produced");
}

TEST_F(MainWindowTest, StatusBarAndProgress)
{
  window.showMessage("Total time: 1s");
  EXPECT_EQ(window.statusBar()->currentMessage(), "Total time: 1s");
  ASSERT_NE(window.progress(), nullptr);
  // Step 2 of 4 gives a fraction of 0.5.
  auto task = window.progress()->addTask(4, "Working");
  task->setCurrentStep(2);
  EXPECT_DOUBLE_EQ(window.progress()->fraction(), 0.5);
}

TEST_F(MainWindowTest, DecoratedPanelsAreOwnedByTheirDecoratorInTheirParentsLayout)
{
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  Idle algorithm({a});
  auto* panel = new Listener;
  panel->setParent(&host);
  QPointer<QWidget> watch(panel);
  // The decorator takes the panel's place: it becomes a child of the host and enters the host's
  // layout, while the panel moves below the decorator. Decorating also connects the panel to the
  // window, hence the one init.
  auto* decorator = dynamic_cast<DefaultControllerDecorator*>(window.decorateController(panel));
  ASSERT_NE(decorator, nullptr);
  EXPECT_EQ(decorator->parentWidget(), &host);
  EXPECT_EQ(layout->indexOf(decorator), 0);
  EXPECT_EQ(panel->parentWidget(), decorator);
  EXPECT_EQ(panel->inits, 1);

  decorator->setTitleOverride("Individual Registration Settings");
  // Collapsing hides the panel but does not destroy it.
  decorator->setExpanded(false);
  EXPECT_EQ(decorator->titleText(), "Individual Registration Settings");
  EXPECT_FALSE(decorator->isExpanded());
  EXPECT_TRUE(panel->isHidden());
  // As the panel's parent, the decorator destroys the panel with it. Deleting it here, before the
  // host goes out of scope, also takes it out of the host's children.
  delete decorator;
  EXPECT_TRUE(watch.isNull());
}

TEST_F(MainWindowTest, DisplayAddsAndRemovesViewsAndCentresOnData)
{
  DisplayWidgetMulti& display = *window.display();
  // A new window starts with a slice view and no 2-D view, so adding one makes two views.
  ASSERT_NE(display.viewSlice(0), nullptr);
  EXPECT_EQ(display.view2D(0), nullptr);
  ImageView2D* view = display.addView2D(true, true);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(display.view2D(0), view);
  EXPECT_EQ(display.views().size(), 2u);

  GlPoint point(Eigen::Vector3d(1, 2, 3), "p");
  // The point lives on the stack and stays owned by the test. Adding it twice keeps one entry, so
  // a single removal is enough.
  view->addObject(&point);
  view->addObject(&point);
  EXPECT_EQ(view->objects().size(), 1u);
  EXPECT_TRUE(view->removeObject(&point));
  EXPECT_FALSE(view->removeObject(&point));

  QSignalSpy removed(&display, &DisplayWidgetMulti::viewRemoved);
  // Removal detaches the view from its parent and hands it back to the caller, who must delete it,
  // as done below.
  EXPECT_TRUE(display.removeView(view));
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(view->parentWidget(), nullptr);
  EXPECT_FALSE(display.removeView(view));
  delete view;

  // The centre is the inverse of the pose applied to the image centre at the origin: a translation
  // of (-5, 0, 10) puts it at (5, 0, -10).
  a->setMatrix(Pose::translation({-5, 0, 10}));
  display.viewGroup(0)->centerOnData(a);
  EXPECT_TRUE(display.viewGroup(0)->intersectionCenter().isApprox(Eigen::Vector3d(5, 0, -10)));
  EXPECT_EQ(display.viewGroup(1), nullptr);
}

TEST_F(MainWindowTest, AnnotationsFollowTheirData)
{
  AnnotationModel& annotations = *window.annotationModel();
  annotations.add(
      std::make_unique<Interactive<GlPoint>>(std::make_unique<GlPoint>(Eigen::Vector3d(1, 2, 3), "tip"), nullptr, true),
      a, 0);
  annotations.add(
      std::make_unique<Interactive<GlPoint>>(std::make_unique<GlPoint>(Eigen::Vector3d::Zero()), nullptr, true), b, 0);
  // Each annotation is tied to one data item, so the one on b is not returned.
  auto const onA = annotations.getAnnotations(a, true);
  ASSERT_EQ(onA.size(), 1u);
  auto* point = dynamic_cast<GlPoint*>(onA[0]->glObject());
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->name(), "tip");
  EXPECT_EQ(point->points().front(), Eigen::Vector3d(1, 2, 3));
  // Removing a takes its annotation along and leaves the one on b. The pointers read above must
  // not be used after this.
  window.dataModel()->remove(a);
  EXPECT_EQ(annotations.getAll().size(), 1u);
}

TEST_F(MainWindowTest, PoseLinkWarningAsksOnlyForLinkedPairs)
{
  // Without a link there is nothing to warn about, so the result is false and no question appears.
  EXPECT_FALSE(QtHelpers::warnIfPoseLinked(a, b, &window));
  EXPECT_TRUE(m_boxes->questions.empty());
  window.dataModel()->linkData<LinkPose>({a, b});
  // For a linked pair the result follows the answer to the question: true when confirmed, false
  // when declined.
  EXPECT_TRUE(QtHelpers::warnIfPoseLinked(a, b, &window));
  m_boxes->answer = false;
  EXPECT_FALSE(QtHelpers::warnIfPoseLinked(a, b, &window));
  EXPECT_EQ(m_boxes->questions.size(), 2);
  // Without a window the result is false even though a and b are still linked.
  EXPECT_FALSE(QtHelpers::warnIfPoseLinked(a, b, nullptr));
}

TEST(QtHelpers, DescribePairNamesBothItemsDistinctly)
{
  Testing::qtApplication();
  auto first = image("Fixed");
  auto second = image("Moving");
  auto same = image("Fixed");
  auto unnamed = image("");
  struct Case
  {
    Data const* a;
    Data const* b;
    QStringList expected;
  };
  // Different names are used as they are, and equal names get numbers to tell them apart. An item
  // without a name is called after its position in the pair, here Image 1.
  for (Case const& c :
       {Case{first.get(), second.get(), {"Fixed", "Moving"}}, Case{first.get(), same.get(), {"Fixed (1)", "Fixed (2)"}},
        Case{unnamed.get(), second.get(), {"Image 1", "Moving"}}})
    EXPECT_EQ(QtHelpers::describePair(c.a, c.b), c.expected);
}

TEST(QtHelpers, ComboTextsExpandableGroupsAndIcons)
{
  Testing::qtApplication();
  QComboBox combo;
  combo.addItems({"Linear", "FFD"});
  EXPECT_TRUE(QtHelpers::setCurrentText(&combo, "FFD"));
  // A text that is not in the list leaves the current entry alone, so index 1 stays selected.
  EXPECT_FALSE(QtHelpers::setCurrentText(&combo, "Demons"));
  EXPECT_EQ(combo.currentIndex(), 1);

  QGroupBox group("Advanced");
  auto* content = new QLabel("content", &group);
  // After this call the check box of the group opens and collapses its content.
  QtHelpers::makeExpandable(&group);
  EXPECT_TRUE(group.isCheckable());
  group.setChecked(false);
  // The group is never shown, so isHidden is used: it tells whether the widget itself was hidden,
  // whatever its parents do.
  EXPECT_TRUE(content->isHidden());
  group.setChecked(true);
  EXPECT_FALSE(content->isHidden());

  // A widget put into the collapsed group stays hidden until the group opens.
  group.setChecked(false);
  auto* late = new QLabel("late");
  group.setLayout(new QVBoxLayout);
  // The layout already belongs to the group, so adding the label makes it a child of the collapsed
  // group.
  group.layout()->addWidget(late);
  EXPECT_TRUE(late->isHidden());
  group.setChecked(true);
  EXPECT_FALSE(late->isHidden());

  // A file that cannot be read yields a null icon.
  EXPECT_TRUE(QtHelpers::generateMultiSizeIcon("/no/such/image.png").isNull());
  QTemporaryDir folder;
  QImage square(128, 128, QImage::Format_ARGB32);
  square.fill(Qt::red);
  QString const file = folder.filePath("square.png");
  ASSERT_TRUE(square.save(file));
  QIcon const icon = QtHelpers::generateMultiSizeIcon(file);
  // One 128-pixel image is turned into five sizes.
  EXPECT_EQ(icon.availableSizes().size(), 5);
}
