// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"

#include "Reg/gui/AnalyzeMotionController.h"
#include "Reg/motion/AnalyzeMotion.h"

#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/PlotView.h"
#include "TarvonixLib/image/TypedImage.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// Eight frames of 4 x 2 pixels whose value grows frame by frame: 8-bit frames give columns of frame pairs,
  /// float frames columns of frames.
  template <class T>
  std::unique_ptr<SharedImageSet> growingFrames(int channels = 1)
  {
    auto set = std::make_unique<SharedImageSet>();
    for (int i = 0; i < 8; ++i)
    {
      auto image = TypedImage<T>::create(4, 2, 1, channels);
      // The values are 0, 1, 4, 9 up to 49. They fit into 8 bits, and the steps 1, 3, 5 up to 13
      // differ, so each pair of neighbouring frames has its own difference.
      image->fill(static_cast<T>(i * i));
      set->add(std::move(image));
    }
    return set;
  }

  class MotionPanel : public PanelTest
  {
  protected:
    /// The panel on a sequence handed to the data model.
    void open(std::unique_ptr<SharedImageSet> frames)
    {
      // The data model takes ownership and the test keeps a plain pointer, valid as long as the
      // model holds the set.
      sequence = static_cast<SharedImageSet*>(window.dataModel()->add(std::move(frames)));
      // The algorithm works on the sequence and the panel on the algorithm, so they are built in
      // this order and released in reverse.
      algorithm = std::make_unique<AnalyzeMotion>(*sequence);
      algorithm->setFactoryInfo({"AnalyzeMotion", "Analyze Motion", DataList({sequence})});
      panel = std::make_unique<AnalyzeMotionController>(algorithm.get());
      panel->setMainWindowBase(&window);
    }

    // The panel uses the algorithm and the window, so it goes first, then the algorithm, and the
    // base class cleans up last.
    void TearDown() override
    {
      panel.reset();
      algorithm.reset();
      PanelTest::TearDown();
    }

    // click() runs directly connected slots before it returns, so the results are ready
    // afterwards. The capture covers just this one run.
    void compute()
    {
      Log::ScopedCapture quiet;
      child<QPushButton>(*panel, "computeButton")->click();
    }

    QComboBox* columns() { return child<QComboBox>(*panel, "columns"); }

    /// The marker's position, or -1 without a marker.
    int markerAt() const
    {
      // The marker has no name of its own; it is recognised by its plot style "y*n", and its x
      // value is the position on the curve.
      for (PlotView::Plot const& plot : panel->plotView()->plots())
        if (plot.style == "y*n")
          return static_cast<int>(plot.x.at(0));
      return -1;
    }

    SharedImageSet* sequence = nullptr;
    std::unique_ptr<AnalyzeMotion> algorithm;
    std::unique_ptr<AnalyzeMotionController> panel;
  };
} // namespace

TEST_F(MotionPanel, OnlyTheModeRebuildsTheParameterWidget)
{
  open(growingFrames<unsigned char>());
  auto* mode = child<QComboBox>(*panel, "mode");
  EXPECT_EQ(panel->findChild<QWidget*>("poseType"), nullptr);
  mode->setCurrentIndex(AnalyzeMotion::LinearRegistration);
  // Lets queued work run, so that a rebuild put off to the event loop is finished before the
  // check.
  QApplication::processEvents();
  EXPECT_NE(panel->findChild<QWidget*>("poseType"), nullptr);

  // Fetched after the mode change, which replaces the widgets. A QPointer turns null when its
  // object is destroyed, so a later rebuild would show even if a new check box had the same name.
  QPointer<QWidget> const createData = child<QCheckBox>(*panel, "createData");
  static_cast<QCheckBox*>(createData.data())->toggle();
  QApplication::processEvents();
  EXPECT_FALSE(createData.isNull()); // not rebuilt
}

TEST_F(MotionPanel, ComputeAddsTheOutputsFillsTheColumnsOnceAndPlotsOnce)
{
  open(growingFrames<unsigned char>());
  EXPECT_FALSE(columns()->isEnabled());
  auto const before = window.dataModel()->getAll().size();
  // Watches the box while it is being filled. A signal per entry would mean a plot per entry, so
  // the list has to stay empty in both runs.
  QSignalSpy changes(columns(), qOverload<int>(&QComboBox::currentIndexChanged));
  compute();
  ASSERT_GT(algorithm->motionTable().cols(), 0);
  EXPECT_TRUE(columns()->isEnabled());
  EXPECT_EQ(columns()->count(), algorithm->motionTable().cols());
  EXPECT_EQ(columns()->itemText(0).toStdString(), algorithm->motionTable().colName(0));
  EXPECT_TRUE(changes.isEmpty());
  EXPECT_GT(window.dataModel()->getAll().size(), before);
  ASSERT_NE(panel->plotView(), nullptr);
  // Each plot starts by clearing the view, so the number of clears tells how often it was plotted.
  EXPECT_EQ(panel->plotView()->clearCount(), 1);
  EXPECT_EQ(panel->plotView()->title(), "Motion Analysis");
  EXPECT_EQ(panel->plotView()->horizontalAxisTitle(), "frame");
  EXPECT_EQ(panel->plotView()->verticalAxisTitle(), columns()->itemText(0));
  EXPECT_EQ(panel->plotView()->plots().front().style, "r-");

  compute(); // a second run replaces the entries without a plot per entry
  EXPECT_TRUE(changes.isEmpty());
  EXPECT_EQ(panel->plotView()->clearCount(), 2);
  // An empty string is the expected result; any other text appears in the failure message.
  EXPECT_EQ(savePanelScreenshot(*panel, "AnalyzeMotionController", *child<QPushButton>(*panel, "computeButton"))
                .toStdString(),
            "");
}

TEST_F(MotionPanel, TheMarkerSitsAtTheFocusedFramesValue)
{
  struct Case
  {
    bool floatFrames;
    int focus, marker;
  };
  // Eight 8-bit frames give seven values, one per pair, so frame 5 is marked at 5 - 1 = 4 and
  // frame 0, which has no predecessor, gets no marker. Float frames give eight values, and the
  // marker position equals the frame.
  for (Case const c : {Case{false, 5, 4}, Case{false, 0, -1}, Case{true, 5, 5}, Case{true, 0, 0}})
  {
    open(c.floatFrames ? growingFrames<float>() : growingFrames<unsigned char>());
    compute();
    ASSERT_NE(panel->plotView(), nullptr);
    int const values = static_cast<int>(panel->plotView()->plots().front().y.size());
    ASSERT_EQ(values, c.floatFrames ? 8 : 7);
    // The focus changes after computing, so the marker has to follow without another run.
    sequence->setFocus(c.focus);
    EXPECT_EQ(markerAt(), c.marker) << c.floatFrames << " " << c.focus;
    // Without a marker the last plot is not one, and -1 would turn into a huge index.
    if (c.marker >= 0)
    {
      auto const& plots = panel->plotView()->plots();
      // The curve is drawn first and the marker last, and the marker has to lie on the curve.
      EXPECT_DOUBLE_EQ(plots.back().y.at(0), plots.front().y.at(static_cast<std::size_t>(c.marker)));
    }
    // open() replaces the algorithm before the panel, so the old panel would be left with a
    // destroyed algorithm if it were not released here first.
    panel.reset();
    algorithm.reset();
  }
}

TEST_F(MotionPanel, ThePlotLeavesTheDisplayWithThePanel)
{
  open(growingFrames<unsigned char>());
  compute();
  // Turns null when the plot is destroyed, which a plain pointer could not show.
  QPointer<PlotView> const plot = panel->plotView();
  ASSERT_FALSE(plot.isNull());
  EXPECT_EQ(window.display()->widgets().size(), 1u);
  panel.reset();
  EXPECT_TRUE(plot.isNull());
  EXPECT_TRUE(window.display()->widgets().empty());
}
