// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/gui/DisplayWidgetMulti.h"

#include <Eigen/Core>
#include <QObject>
#include <QPointer>

namespace Tarvonix
{
  class PointsOnImage;

  /// Lets the user place points of a point list by clicking into the views of a display. Clicks are taken only
  /// between `startPlacing` and `stopPlacing`, and only from the display the manipulator is attached to.
  class TARVONIX_LIB_EXPORT PointsOnDataManipulator : public QObject
  {
    Q_OBJECT

  public:
    PointsOnDataManipulator();
    ~PointsOnDataManipulator() override;

    /// Listens to the clicks in the views the display holds now; null detaches.
    void attachTo(DisplayWidgetMulti* display);
    DisplayWidgetMulti* display() const { return m_display; }

    void startPlacing() { m_placing = true; }
    void stopPlacing() { m_placing = false; }
    bool isPlacing() const { return m_placing; }

    /// What a click ends in: places a point at a world position when placing on an attached display; false when
    /// the point was not taken.
    bool placeAt(Eigen::Vector3d const& world);

  protected:
    /// Puts the point into the list.
    virtual void place(Eigen::Vector3d const& world) = 0;

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void detach();

    QPointer<DisplayWidgetMulti> m_display;
    bool m_placing = false;
  };

  /// Places the points of a `PointsOnImage` (not owned; it must outlive the manipulator). With `singlePoint` a
  /// click moves the one point of the list instead of adding another.
  class TARVONIX_LIB_EXPORT PointsOnImageManipulator : public PointsOnDataManipulator
  {
    Q_OBJECT

  public:
    PointsOnImageManipulator(PointsOnImage& points, bool singlePoint);

    PointsOnImage& points() const { return m_points; }

  protected:
    void place(Eigen::Vector3d const& world) override;

  private:
    PointsOnImage& m_points;
    bool m_singlePoint;
  };
} // namespace Tarvonix
