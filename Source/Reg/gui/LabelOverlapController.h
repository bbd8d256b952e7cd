// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/AlgorithmController.h"

// moc cannot parse the signal templates; it needs no member types.
#ifndef Q_MOC_RUN
#include "TarvonixCore/Signal.h"
#endif

#include <QWidget>

class QLabel;
class QPushButton;

namespace Tarvonix
{
  class Data;
  class LabelOverlapAlgorithm;

  /// The panel of `LabelOverlapAlgorithm`: the overlap statistics of the two label maps in one line, kept current
  /// while either map moves, a button that copies the full statistics to the clipboard and one that adds the
  /// statistics image to the data model.
  class TARVONIX_REG_EXPORT LabelOverlapController : public QWidget, public AlgorithmController
  {
    Q_OBJECT

  public:
    explicit LabelOverlapController(LabelOverlapAlgorithm* algorithm);
    ~LabelOverlapController() override;

    void init() override;

    /// Recomputes the statistics line after a label map moved.
    void onTransformationChanged(Data const* data);

  public slots:
    /// Runs the algorithm and adds its statistics image to the data model.
    void onCompute();

  private:
    void copyStatistics();

    LabelOverlapAlgorithm* m_algorithm;
    QPushButton* m_addButton = nullptr;
    QLabel* m_statistics = nullptr;
    QPushButton* m_copyButton = nullptr;
    /// Last member: cuts the label maps' connections before anything else of the panel goes.
    SignalReceiver m_receiver;
  };
} // namespace Tarvonix
