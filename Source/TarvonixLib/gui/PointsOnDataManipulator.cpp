// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/PointsOnDataManipulator.h"

#include "TarvonixLib/data/PointsOnImage.h"
#include "TarvonixLib/gui/DisplayView.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"

#include <QMouseEvent>

namespace Tarvonix
{
  // Turns left clicks in a display's views into world points by acting as an event filter on each
  // view. A press is unprojected to a world position and goes through `placeAt`, which passes it
  // to the virtual `place` only while placing is on and a display is attached. The subclass for
  // `PointsOnImage` then moves its first point or adds a new one.
  PointsOnDataManipulator::PointsOnDataManipulator() = default;

  PointsOnDataManipulator::~PointsOnDataManipulator()
  {
    detach();
  }

  void PointsOnDataManipulator::attachTo(DisplayWidgetMulti* display)
  {
    detach();
    m_display = display;
    if (display)
      for (DisplayView* view : display->views())
        view->installEventFilter(this);
  }

  void PointsOnDataManipulator::detach()
  {
    // The `QPointer` reads null once the display is destroyed, so a manipulator that outlives its
    // display touches no views here.
    if (m_display)
      for (DisplayView* view : m_display->views())
        view->removeEventFilter(this);
    m_display = nullptr;
  }

  bool PointsOnDataManipulator::placeAt(Eigen::Vector3d const& world)
  {
    if (!m_placing || !m_display)
      return false;
    place(world);
    return true;
  }

  bool PointsOnDataManipulator::eventFilter(QObject* watched, QEvent* event)
  {
    auto* view = qobject_cast<DisplayView*>(watched);
    if (view && m_placing && event->type() == QEvent::MouseButtonPress)
    {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton)
      {
        // Window pixels with y up, at the depth of the view's focal plane.
        double const x = mouse->pos().x() + 0.5;
        // Qt counts rows from the top, so y is flipped, and the half aims at the pixel centre: in
        // a view 200 high, row 0 gives 199.5 and row 199 gives 0.5.
        double const y = view->height() - mouse->pos().y() - 0.5;
        // A placed point returns true, which consumes the press, so the view does not handle it as
        // well.
        return placeAt(view->glView().state().unproject(x, y, 0.0));
      }
    }
    return QObject::eventFilter(watched, event);
  }

  PointsOnImageManipulator::PointsOnImageManipulator(PointsOnImage& points, bool singlePoint)
    : m_points(points)
    , m_singlePoint(singlePoint)
  {
  }

  void PointsOnImageManipulator::place(Eigen::Vector3d const& world)
  {
    // In single-point mode an empty list still has to grow once; later clicks move point 0.
    if (m_singlePoint && !m_points.empty())
      m_points.setWorldPoint(0, world);
    else
      m_points.addWorldPoint(world);
  }
} // namespace Tarvonix
