// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/AlgorithmController.h"

#include <QWidget>

namespace Tarvonix
{
  class DisplacementVisualizer;

  /// The panel of `DisplacementVisualizer`: keeps the arrows in exactly the 2-D and slice views that show the
  /// visualizer's image set, and sets the arrow distance and thickness and the reference pose of the arrows.
  class TARVONIX_REG_EXPORT DisplacementVisualizerController : public QWidget, public AlgorithmController
  {
    Q_OBJECT

  public:
    explicit DisplacementVisualizerController(DisplacementVisualizer* visualizer);
    /// Takes the arrows out of every view.
    ~DisplacementVisualizerController() override;

    void init() override;

  public slots:
    /// Attaches the arrows to the views that show the image set and detaches them from the others.
    void updateViews();

  private:
    void redraw() const;

    DisplacementVisualizer* m_visualizer;
  };
} // namespace Tarvonix
