// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/DeformationVisualizerController.h"

#include "Reg/dense/DeformationVisualizer.h"
#include "Reg/dense/GlDeformationGrid.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/PropertiesWidget.h"

#include <QTimer>

namespace Tarvonix
{
  // Shows the visualizer's deformation grid in the views that display its image. Edits go to the
  // visualizer through the base class, and this panel then asks for a repaint. During init() each
  // view is brought up to date and then followed, so that the grid comes and goes with the image.
  // The grid object belongs to the visualizer; the panel only adds it to views and removes it from
  // them.
  DeformationVisualizerController::DeformationVisualizerController(DeformationVisualizer* visualizer)
    : DefaultAlgorithmController(visualizer, QString(), false, false)
    , m_visualizer(visualizer)
  {
    setConfigureOnChanged(true);
  }

  DeformationVisualizerController::~DeformationVisualizerController()
  {
    if (DisplayWidgetMulti* widget = display(); widget && m_visualizer)
    {
      // The grid is taken out of each view without asking whether it was there, as updateView()
      // also does.
      for (DisplayView* view : widget->views())
        view->removeObject(m_visualizer->grid().glObject());
      widget->update();
    }
  }

  void DeformationVisualizerController::init()
  {
    DefaultAlgorithmController::init();
    // Edits take effect at once, so there is no separate compute step to offer.
    hideComputeButton(true);
    // The base configures the visualizer on every edit; the views then show the new grid.
    connect(propertiesWidget(), &PropertiesWidget::parameterChanged, this, [this] { redraw(); });

    DisplayWidgetMulti* widget = display();
    if (!widget || !m_visualizer)
      return;
    for (DisplayView* view : widget->views())
    {
      updateView(view);
      QMetaObject::Connection const follow =
          connect(view, &DisplayView::visibleDataChanged, this, [this, view] { updateView(view); });
      // The signal reports the removal of any view, so each handler compares it with its own. The
      // connection is captured by value so that exactly this view's handler can be cut.
      connect(widget, &DisplayWidgetMulti::viewRemoved, this,
              [this, view, follow](DisplayView* removed)
              {
                if (removed == view)
                {
                  view->removeObject(m_visualizer->grid().glObject());
                  disconnect(follow);
                }
                redraw();
              });
    }

    // An inverse computed in the background appears only at a repaint after it is done.
    auto const interval = m_visualizer->grid().object()->updateInterval();
    // An interval below 1 needs no delayed repaint, and no timer is created.
    if (interval.count() >= 1)
    {
      auto* timer = new QTimer(this);
      timer->setObjectName("delayedRepaint");
      timer->setSingleShot(true);
      // The margin puts the repaint after the update interval: an interval of 200 fires once, 700
      // ms after the start.
      timer->setInterval(static_cast<int>(interval.count()) + 500);
      connect(timer, &QTimer::timeout, this, [this] { redraw(); });
      timer->start();
    }
  }

  void DeformationVisualizerController::updateView(DisplayView* view)
  {
    // Runs once for the state found in init() and again at each change of the view's data.
    if (view->visibleData().contains(m_visualizer->image()))
      view->addObject(m_visualizer->grid().glObject());
    else
      view->removeObject(m_visualizer->grid().glObject());
    redraw();
  }

  void DeformationVisualizerController::redraw() const
  {
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }
} // namespace Tarvonix
