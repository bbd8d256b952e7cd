// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/gui/Controller.h"

namespace Tarvonix
{
  class Algorithm;
  class OwningDataList;

  /// Base of algorithm panels: shows an algorithm's settings and starts it. The panel keeps the algorithm pointer
  /// but does not own the algorithm. Concrete panels derive from `QWidget` and from this class.
  class TARVONIX_LIB_EXPORT AlgorithmController : public Controller
  {
  public:
    explicit AlgorithmController(Algorithm* algorithm);
    ~AlgorithmController() override;

    Algorithm* algorithm() const { return m_algorithm; }

    /// The title override when one was set, else the algorithm's factory name.
    QString title() const override;
    void setTitle(QString title) { m_title = std::move(title); }

    /// Asks the main window to close the algorithm (and with it this panel); false without a main window or when
    /// the algorithm is not open there.
    bool closeAlgorithm();
    /// Hands data an algorithm produced to the main window's data model (which owns it from then on); without a
    /// main window the data is dropped. Returns the number of items added.
    int addToDataAndAnnotationModels(OwningDataList data);

  private:
    Algorithm* m_algorithm;
    QString m_title;
  };
} // namespace Tarvonix
