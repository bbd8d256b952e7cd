// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"

#include "Reg/dense/DeformationVisualizer.h"
#include "Reg/dense/DisplacementVisualizer.h"
#include "Reg/dense/GlDeformationGrid.h"
#include "Reg/gui/DeformationVisualizerController.h"
#include "Reg/gui/DisplacementVisualizerController.h"

#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/DoubleAdjusterWidget.h"
#include "TarvonixLib/gui/IntAdjusterWidget.h"
#include "TarvonixLib/gui/PropertiesWidget.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Tarvonix;
using namespace Tarvonix::Testing;
using namespace std::chrono_literals;

namespace
{
  /// A small image set in the data model and a display of a slice view and a 2-D view, neither showing it yet.
  class DeformationDisplayPanel : public PanelTest
  {
  protected:
    void SetUp() override
    {
      // The base class goes first, since the steps below use the window.
      PanelTest::SetUp();
      set = addPattern({8, 8, 8}, 1.0, "Deformed");
      display().addView2D(true, true);
      // The tests count on exactly two views; drawnIn() compares with this number.
      ASSERT_EQ(display().views().size(), 2u);
    }

    DisplayWidgetMulti& display() { return *window.display(); }

    // Exactly one entry counts as drawn, so an object added twice to the same view is reported as
    // not drawn.
    static bool draws(DisplayView const* view, GlObject const* object)
    {
      return std::count(view->objects().begin(), view->objects().end(), object) == 1;
    }

    /// In how many views the object is drawn.
    long drawnIn(GlObject const* object)
    {
      auto const views = display().views();
      return std::count_if(views.begin(), views.end(), [&](DisplayView* v) { return draws(v, object); });
    }

    SharedImageSet* set = nullptr;
  };
} // namespace

TEST_F(DeformationDisplayPanel, ArrowsFollowTheViewsThatShowTheSetAndLeaveWithThePanel)
{
  // Declared before the panel, so the visualizer outlives it and its address can still be looked
  // up in the views afterwards.
  DisplacementVisualizer visualizer(*set);
  auto panel = std::make_unique<DisplacementVisualizerController>(&visualizer);
  panel->setMainWindowBase(&window);
  EXPECT_EQ(drawnIn(&visualizer), 0);

  display().setVisibleData({set});
  EXPECT_EQ(drawnIn(&visualizer), 2);
  display().setVisibleData({});
  EXPECT_EQ(drawnIn(&visualizer), 0);
  // Shows the set again so that the arrows are in both views when the panel goes; otherwise the
  // last check would pass without any removal.
  display().setVisibleData({set});

  panel.reset();
  EXPECT_EQ(drawnIn(&visualizer), 0);
}

TEST_F(DeformationDisplayPanel, AdjustersKeepTheirRangesAndSteps)
{
  DisplacementVisualizer visualizer(*set);
  DisplacementVisualizerController panel(&visualizer);
  panel.setMainWindowBase(&window);
  auto* distance = child<IntAdjusterWidget>(panel, "arrowDistance");
  auto* thickness = child<DoubleAdjusterWidget>(panel, "arrowThickness");
  EXPECT_EQ(distance->value(), visualizer.vectorDensity());
  EXPECT_EQ(distance->suffix(), "px");
  EXPECT_DOUBLE_EQ(thickness->value(), visualizer.vectorThickness());

  struct IntCase
  {
    int set, kept;
  };
  // Values are limited to 32 to 256 and rounded to the nearest multiple of 8: 37 / 8 = 4.6 gives 5
  // x 8 = 40, and 99 / 8 = 12.4 gives 12 x 8 = 96. 8 and 300 end at the limits, and 128 is kept.
  for (IntCase const c : {IntCase{8, 32}, IntCase{300, 256}, IntCase{37, 40}, IntCase{99, 96}, IntCase{128, 128}})
  {
    distance->setValue(c.set);
    EXPECT_EQ(distance->value(), c.kept) << c.set;
    // The visualizer has to receive the corrected value, not the one that was set.
    EXPECT_EQ(visualizer.vectorDensity(), c.kept) << c.set;
  }
  struct DoubleCase
  {
    double set, kept;
  };
  // Here only the limits 0.1 and 4.0 act; 1.5 lies between them and stays as it is.
  for (DoubleCase const c : {DoubleCase{0.0, 0.1}, DoubleCase{9.0, 4.0}, DoubleCase{1.5, 1.5}})
  {
    thickness->setValue(c.set);
    EXPECT_DOUBLE_EQ(thickness->value(), c.kept) << c.set;
    EXPECT_DOUBLE_EQ(visualizer.vectorThickness(), c.kept) << c.set;
  }
  EXPECT_EQ(savePanelScreenshot(panel, "DisplacementVisualizerController", *distance).toStdString(), "");
}

TEST_F(DeformationDisplayPanel, GridFollowsEachViewUntilItIsRemovedAndLeavesWithThePanel)
{
  DeformationVisualizer visualizer(set);
  GlObject const* grid = visualizer.grid().glObject();
  // The set is visible before the panel exists, so the grid has to appear through attaching the
  // panel and not through a later change of visible data.
  display().setVisibleData({set});
  auto panel = std::make_unique<DeformationVisualizerController>(&visualizer);
  panel->setMainWindowBase(&window);
  EXPECT_EQ(drawnIn(grid), 2);

  DisplayView* view2D = display().view2D(0);
  // Changes a single view and leaves the display as a whole alone, so the panel has to react to
  // each view separately.
  view2D->setVisibleData({});
  EXPECT_FALSE(draws(view2D, grid));
  view2D->setVisibleData({set});
  EXPECT_TRUE(draws(view2D, grid));

  ASSERT_TRUE(display().removeView(view2D));
  // After the removal the view belongs to the test. The assertion comes first, because a view
  // still held by the display would otherwise be deleted twice.
  std::unique_ptr<DisplayView> removed(view2D);
  EXPECT_FALSE(draws(view2D, grid));
  // Showing the set brought the grid back while the view was in the display; after the removal it
  // must not.
  view2D->setVisibleData({set});
  EXPECT_FALSE(draws(view2D, grid)); // no longer followed

  panel.reset();
  // Counts only the views still in the display; the removed one was checked above.
  EXPECT_EQ(drawnIn(grid), 0);
}

TEST_F(DeformationDisplayPanel, OneDelayedRepaintForAPositiveUpdateInterval)
{
  for (auto const interval : {0ms, 1000ms})
  {
    DeformationVisualizer visualizer(set);
    // Set before the panel is attached to the window, so that the interval is already known when
    // the panel decides about a repaint.
    visualizer.grid().object()->setUpdateInterval(interval);
    DeformationVisualizerController panel(&visualizer);
    panel.setMainWindowBase(&window);
    // Searched by object name, so other timers inside the panel do not count.
    auto const timers = panel.findChildren<QTimer*>("delayedRepaint");
    if (interval == 0ms)
    {
      // An interval of 0 needs no later repaint, so no timer may exist, not even a stopped one.
      EXPECT_TRUE(timers.empty());
      continue;
    }
    ASSERT_EQ(timers.size(), 1);
    EXPECT_TRUE(timers.front()->isSingleShot());
    EXPECT_TRUE(timers.front()->isActive());
    // The delay is longer than the update interval, 1500 ms against 1000 ms, so the interval has
    // passed when the single repaint comes.
    EXPECT_EQ(timers.front()->interval(), 1500);
    EXPECT_EQ(savePanelScreenshot(panel, "DeformationVisualizerController", *panel.propertiesWidget()).toStdString(),
              "");
  }
}
