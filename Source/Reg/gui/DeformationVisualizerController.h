// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/DefaultAlgorithmController.h"

namespace Tarvonix
{
  class DeformationVisualizer;
  class DisplayView;

  /// The panel of `DeformationVisualizer`: the host parameter panel, configuring the visualizer on every edit,
  /// with the deformed grid kept in exactly the views that show the visualizer's image set.
  class TARVONIX_REG_EXPORT DeformationVisualizerController : public DefaultAlgorithmController
  {
    Q_OBJECT

  public:
    explicit DeformationVisualizerController(DeformationVisualizer* visualizer);
    /// Takes the grid out of every view.
    ~DeformationVisualizerController() override;

    void init() override;

  private:
    void updateView(DisplayView* view);
    void redraw() const;

    DeformationVisualizer* m_visualizer;
  };
} // namespace Tarvonix
