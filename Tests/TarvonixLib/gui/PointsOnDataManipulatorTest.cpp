// SPDX-License-Identifier: Apache-2.0
// Placing points with the mouse: the point list with its change signals, the manipulator that turns clicks into
// points, and the transfer functions that colour the images computed from such points.
#include "Support/QtApplication.h"

#include "TarvonixGL/GlColormap.h"
#include "TarvonixLib/data/PointsOnImage.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/TransferFunction.h"
#include "TarvonixLib/gui/DisplayView.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/PointsOnDataManipulator.h"

#include <QTest>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace Tarvonix;

namespace PointsOnDataManipulatorTestFile
{
  namespace
  {
    /// The (first, count) pairs of every emission of a point-list signal.
    struct Recorder
    {
      // The connected lambda keeps this recorder's address, so a recorder must stay where it was
      // built and still exist at any later emission. A copy would keep its own list while the
      // signal went on filling the original's.
      explicit Recorder(SignalImpl<int, int>& signal)
      {
        signal.connect([this](int first, int count) { calls.emplace_back(first, count); });
      }
      std::vector<std::pair<int, int>> calls;
    };
  } // namespace

  // Points go in and come out in world coordinates but are held relative to the set, so moving the
  // set alters what worldPoint() returns without touching the list. The recorders are compared
  // only at the end, so they also show which of the steps stayed silent.
  TEST(PointsOnImage, KeepsPointsInTheSetsCoordinatesAndAnnouncesChanges)
  {
    SharedImageSet set;
    // With the set at x = 10, a world x of 12 is stored as 12 - 10 = 2, which the first check
    // reads from points().
    set.setMatrixToWorld(Pose::translation({10.0, 0.0, 0.0}));
    PointsOnImage points(&set);
    Recorder added(points.signalPointsAdded), changed(points.signalPointsChanged), removed(points.signalPointsRemoved);

    points.addWorldPoint({12.0, 1.0, 0.0});
    points.addWorldPoint({0.0, 0.0, 0.0});
    EXPECT_TRUE(points.points()[0].isApprox(Eigen::Vector3d(2.0, 1.0, 0.0)));
    EXPECT_TRUE(points.worldPoint(0).isApprox(Eigen::Vector3d(12.0, 1.0, 0.0)));
    points.setWorldPoint(1, {10.0, 5.0, 0.0});
    points.setWorldPoint(2, {0.0, 0.0, 0.0}); // no such point
    EXPECT_TRUE(points.points()[1].isApprox(Eigen::Vector3d(0.0, 5.0, 0.0)));

    // The points move with the set.
    set.setMatrixToWorld(Pose::translation({20.0, 0.0, 0.0}));
    // The stored point (2, 1, 0) is unchanged; the new translation of 20 gives 2 + 20 = 22.
    EXPECT_TRUE(points.worldPoint(0).isApprox(Eigen::Vector3d(22.0, 1.0, 0.0)));

    points.removeAllPoints();
    points.removeAllPoints(); // nothing left to remove
    EXPECT_TRUE(points.empty());
    // Each pair is the index of the first point and the number of points: two separate additions
    // give (0, 1) and then (1, 1).
    EXPECT_EQ(added.calls, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}}));
    // One entry only: neither the write to index 2, which does not exist, nor the move of the
    // whole set counts as a changed point.
    EXPECT_EQ(changed.calls, (std::vector<std::pair<int, int>>{{1, 1}}));
    // Both points are reported as one range starting at 0, and the second call on the empty list
    // emits nothing.
    EXPECT_EQ(removed.calls, (std::vector<std::pair<int, int>>{{0, 2}}));
  }

  // A click must meet three conditions to add a point: the manipulator is attached, placing is on,
  // and the button is the left one. The steps lift one obstacle at a time, so each empty result
  // has a single cause.
  TEST(PointsOnImageManipulator, LeftClicksPlacePointsOnlyWhilePlacingOnTheAttachedDisplay)
  {
    // Qt needs its application object before the first widget is constructed, so this call has to
    // come before the display.
    Testing::qtApplication();
    DisplayWidgetMulti display;
    // Without an image set there is no pose to apply, and world points read back as they were
    // given.
    PointsOnImage points(nullptr);
    PointsOnImageManipulator manipulator(points, false);
    DisplayView* view = display.views().front();
    // Mouse positions count y downwards from the top. In a view 100 pixels high this click has the
    // window position (3.5, 95.5), since 100 - 4 - 0.5 = 95.5.
    QPoint const where(3, 4);

    QTest::mouseClick(view, Qt::LeftButton, {}, where);
    EXPECT_TRUE(points.empty()) << "not attached";
    manipulator.attachTo(&display);
    QTest::mouseClick(view, Qt::LeftButton, {}, where);
    EXPECT_TRUE(points.empty()) << "not placing";

    manipulator.startPlacing();
    QTest::mouseClick(view, Qt::RightButton, {}, where);
    EXPECT_TRUE(points.empty()) << "right button";
    QTest::mouseClick(view, Qt::LeftButton, {}, where);
    // A fatal check, because worldPoint(0) below needs the point to exist.
    ASSERT_EQ(points.size(), 1);
    // The click lands where the view's camera puts that pixel (y counted upwards, pixel centres at +0.5).
    Eigen::Vector3d const expected =
        view->glView().state().unproject(where.x() + 0.5, view->height() - where.y() - 0.5, 0.0);
    EXPECT_TRUE(points.worldPoint(0).isApprox(expected));

    manipulator.stopPlacing();
    QTest::mouseClick(view, Qt::LeftButton, {}, where);
    // Placing is turned on again so that being detached is the only reason left for the next click
    // to add nothing.
    manipulator.startPlacing();
    manipulator.attachTo(nullptr);
    QTest::mouseClick(view, Qt::LeftButton, {}, where);
    EXPECT_EQ(points.size(), 1) << "stopped, then detached";
  }

  // With the second constructor argument true, the first placement creates point 0 and a later one
  // overwrites it. placeAt() takes a world position directly, so no mouse event or camera is
  // involved.
  TEST(PointsOnImageManipulator, ASinglePointMovesInsteadOfAddingAnother)
  {
    Testing::qtApplication();
    DisplayWidgetMulti display;
    PointsOnImage points(nullptr);
    PointsOnImageManipulator manipulator(points, true);
    manipulator.attachTo(&display);
    manipulator.startPlacing();
    ASSERT_TRUE(manipulator.placeAt({1.0, 2.0, 3.0}));
    ASSERT_TRUE(manipulator.placeAt({4.0, 5.0, 6.0}));
    ASSERT_EQ(points.size(), 1);
    EXPECT_TRUE(points.worldPoint(0).isApprox(Eigen::Vector3d(4.0, 5.0, 6.0)));
  }

  TEST(TransferFunction, DerivesOneKeyPointPerColormapEntry)
  {
    GlColormap const rainbow(8, 5);
    TransferFunction function;
    // Set before any derivation, and to a value checked again at the end, to show that deriving
    // key points leaves the window alone.
    function.setWindow(2.0);
    // Without flags the derived tissue is appended unlocked; the next call appends a second one
    // with its key points locked.
    function.deriveFrom(rainbow, 0);
    function.deriveFrom(rainbow, TransferFunction::LockKeyPoints);
    ASSERT_EQ(function.tissues().size(), 2u) << "appended";
    for (std::size_t t = 0; t < 2; ++t)
    {
      TransferFunction::Tissue const& tissue = function.tissues()[t];
      ASSERT_EQ(tissue.size(), 5u);
      for (int i = 0; i < 5; ++i)
      {
        // Five entries spread evenly over 0 to 1, ends included, lie 1 / (5 - 1) = 0.25 apart: 0,
        // 0.25, 0.5, 0.75, 1. The window of 2.0 does not stretch them.
        EXPECT_DOUBLE_EQ(tissue[static_cast<std::size_t>(i)].position, 0.25 * i);
        EXPECT_TRUE(tissue[static_cast<std::size_t>(i)].colour.isApprox(rainbow.colour(i).cast<double>()));
        // The lock belongs to the tissue derived with the flag, so the tissue appended earlier
        // stays unlocked.
        EXPECT_EQ(tissue[static_cast<std::size_t>(i)].locked, t == 1);
      }
    }
    // The replacing flag drops both earlier tissues, leaving one with a key point for each of the
    // 256 entries.
    function.deriveFrom(GlColormap(1, 256), TransferFunction::ReplaceTissues);
    ASSERT_EQ(function.tissues().size(), 1u) << "replaced";
    EXPECT_EQ(function.tissues()[0].size(), 256u);
    EXPECT_DOUBLE_EQ(function.window(), 2.0) << "window and level stay";
  }
} // namespace PointsOnDataManipulatorTestFile
