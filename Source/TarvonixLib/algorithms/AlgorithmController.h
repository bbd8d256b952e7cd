// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <QWidget>

namespace Tarvonix
{
  class Algorithm;

  /// Base of algorithm panels: a widget that shows an algorithm's settings and starts it. The panel
  /// keeps the algorithm pointer but does not own the algorithm.
  class TARVONIX_LIB_EXPORT AlgorithmController : public QWidget
  {
    Q_OBJECT

  public:
    explicit AlgorithmController(Algorithm* algorithm, QWidget* parent = nullptr);
    ~AlgorithmController() override;

    Algorithm* algorithm() const { return m_algorithm; }
    /// Builds the widgets; called once by the host after construction.
    virtual void init() {}

  signals:
    /// Emitted after `compute` returned, with the algorithm's status.
    void computed(int status);

  private:
    Algorithm* m_algorithm;
  };
} // namespace Tarvonix
