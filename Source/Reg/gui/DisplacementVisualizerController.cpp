// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/DisplacementVisualizerController.h"

#include "Reg/dense/DisplacementVisualizer.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/DoubleAdjusterWidget.h"
#include "TarvonixLib/gui/IntAdjusterWidget.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// The 2-D views, then the slice views: where arrows are drawn.
    std::vector<DisplayView*> arrowViews(DisplayWidgetMulti const& display)
    {
      std::vector<DisplayView*> views;
      // The loop ends at the first index for which the display returns null. With two 2-D views
      // and three slice views, view2D(2) ends this loop, viewSlice(3) the next, and the list holds
      // five views.
      for (int i = 0; DisplayView* view = display.view2D(i); ++i)
        views.push_back(view);
      for (int i = 0; DisplayView* view = display.viewSlice(i); ++i)
        views.push_back(view);
      return views;
    }
  } // namespace

  DisplacementVisualizerController::DisplacementVisualizerController(DisplacementVisualizer* visualizer)
    : AlgorithmController(visualizer)
    , m_visualizer(visualizer)
  {
  }

  DisplacementVisualizerController::~DisplacementVisualizerController()
  {
    // The views were given a plain pointer to the visualizer, so it is taken out before the panel
    // goes. Without a display there is nothing to detach from.
    if (DisplayWidgetMulti* widget = display(); widget && m_visualizer)
      for (DisplayView* view : arrowViews(*widget))
        view->removeObject(m_visualizer);
  }

  void DisplacementVisualizerController::init()
  {
    DisplayWidgetMulti* widget = display();
    // Without a display no widgets are built and no signal is connected, so the panel needs its
    // main window before init is called.
    if (!widget || !m_visualizer)
      return;

    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel("Arrow distance: ", this), 0, 0);
    auto* distance = new IntAdjusterWidget(this);
    distance->setObjectName("arrowDistance");
    // The range is set before the value. Steps of 8 from 32 give 32, 40, 48 and so on up to 256
    // pixels.
    distance->setRange(32, 256);
    distance->setStep(8);
    distance->setSuffix("px");
    distance->setValue(m_visualizer->vectorDensity());
    grid->addWidget(distance, 0, 1);

    grid->addWidget(new QLabel("Arrow thickness: ", this), 1, 0);
    auto* thickness = new DoubleAdjusterWidget(this);
    thickness->setObjectName("arrowThickness");
    thickness->setRange(0.1, 4.0);
    thickness->setStep(0.1);
    thickness->setSuffix("px");
    thickness->setValue(m_visualizer->vectorThickness());
    grid->addWidget(thickness, 1, 1);

    auto* reference = new QPushButton(tr("Set current image matrix as reference"), this);
    reference->setObjectName("referenceButton");
    grid->addWidget(reference, 2, 0, 1, 2);

    // Connected after the start values are set, so filling the adjusters does not write back to
    // the visualizer or trigger a redraw.
    connect(distance, &IntAdjusterWidget::valueChanged, this,
            [this](int pixels)
            {
              m_visualizer->setVectorDensity(pixels);
              redraw();
            });
    connect(thickness, &DoubleAdjusterWidget::valueChanged, this,
            [this](double pixels)
            {
              m_visualizer->setVectorThickness(pixels);
              redraw();
            });
    connect(reference, &QPushButton::clicked, this,
            [this]
            {
              m_visualizer->updateOriginalMatrix();
              redraw();
            });

    // The signal connected next reports later changes only, so the views already open are handled
    // by this direct call.
    updateViews();
    connect(widget, &DisplayWidgetMulti::visibleDataChanged, this, &DisplacementVisualizerController::updateViews);
  }

  void DisplacementVisualizerController::updateViews()
  {
    DisplayWidgetMulti* widget = display();
    if (!widget || !m_visualizer)
      return;
    // Goes through the full list on each change instead of tracking what changed, so a view opened
    // later gets its arrows at the next signal. The match is by the address of the image set:
    // another set with equal content does not count.
    for (DisplayView* view : arrowViews(*widget))
      if (view->visibleData().contains(&m_visualizer->image()))
        view->addObject(m_visualizer);
      else
        view->removeObject(m_visualizer);
    redraw();
  }

  void DisplacementVisualizerController::redraw() const
  {
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }
} // namespace Tarvonix
