// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/AlgorithmController.h"

// moc cannot parse the signal templates; it needs no member types.
#ifndef Q_MOC_RUN
#include "TarvonixCore/Signal.h"
#endif

#include <QPointer>
#include <QWidget>

#include <string>

class QComboBox;

namespace Tarvonix
{
  class AnalyzeMotion;
  class PlotView;
  class PropertiesWidget;

  /// The panel of `AnalyzeMotion`: its parameters, a run that adds the outputs to the data model, and a plot of one
  /// column of the motion table with a marker at the value of the input sequence's focused frame.
  class TARVONIX_REG_EXPORT AnalyzeMotionController : public QWidget, public AlgorithmController
  {
    Q_OBJECT

  public:
    explicit AnalyzeMotionController(AnalyzeMotion* algorithm);
    /// Takes the plot out of the display and deletes it.
    ~AnalyzeMotionController() override;

    void init() override;

    /// The plot; null before the first one.
    PlotView* plotView() const;

  public slots:
    void onUpdatePropertiesWidget();
    void onParameterChanged(std::string name);
    void onCompute();
    void onUpdatePlot();

  private:
    AnalyzeMotion* m_algorithm;
    PropertiesWidget* m_properties;
    QComboBox* m_columns;
    QPointer<PlotView> m_plot;
    SignalReceiver m_receiver;
  };
} // namespace Tarvonix
