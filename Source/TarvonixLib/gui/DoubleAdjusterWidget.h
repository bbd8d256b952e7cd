// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <QWidget>

class QDoubleSpinBox;
class QSlider;

namespace Tarvonix
{
  /// A floating-point setting as a slider with a spin box beside it. Values stay within the range; the slider and
  /// the spin box's arrows move by the step.
  class TARVONIX_LIB_EXPORT DoubleAdjusterWidget : public QWidget
  {
    Q_OBJECT

  public:
    explicit DoubleAdjusterWidget(QWidget* parent = nullptr);

    void setRange(double minimum, double maximum);
    void setStep(double step);
    void setSuffix(QString const& suffix);
    double minimum() const { return m_minimum; }
    double maximum() const { return m_maximum; }
    double step() const { return m_step; }
    QString suffix() const;

    double value() const { return m_value; }
    /// Clamps the value; emits `valueChanged` when it changed.
    void setValue(double value);

  signals:
    void valueChanged(double value);

  private:
    void updateEditors();

    QSlider* m_slider;
    QDoubleSpinBox* m_spinBox;
    double m_minimum = 0.0;
    double m_maximum = 1.0;
    double m_step = 0.1;
    double m_value = 0.0;
  };
} // namespace Tarvonix
