// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <QWidget>

class QSlider;
class QSpinBox;

namespace Tarvonix
{
  /// An integer setting as a slider with a spin box beside it. Values stay within the range and on the grid of
  /// steps that starts at the minimum: a value in between goes to the nearest step.
  class TARVONIX_LIB_EXPORT IntAdjusterWidget : public QWidget
  {
    Q_OBJECT

  public:
    explicit IntAdjusterWidget(QWidget* parent = nullptr);

    void setRange(int minimum, int maximum);
    void setStep(int step);
    void setSuffix(QString const& suffix);
    int minimum() const { return m_minimum; }
    int maximum() const { return m_maximum; }
    int step() const { return m_step; }
    QString suffix() const;

    int value() const { return m_value; }
    /// Clamps and snaps the value; emits `valueChanged` when the shown value changed.
    void setValue(int value);

  signals:
    void valueChanged(int value);

  private:
    void updateEditors();

    QSlider* m_slider;
    QSpinBox* m_spinBox;
    int m_minimum = 0;
    int m_maximum = 99;
    int m_step = 1;
    int m_value = 0;
  };
} // namespace Tarvonix
