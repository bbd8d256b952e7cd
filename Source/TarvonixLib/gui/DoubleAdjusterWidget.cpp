// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/DoubleAdjusterWidget.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  // Keeps one number in m_value and shows it in a slider and a spin box. Moving either editor
  // calls setValue(), which clamps and stores the number, rewrites both editors and then signals a
  // change. updateEditors() blocks the editors' signals while writing, so the update does not loop
  // back into setValue().
  DoubleAdjusterWidget::DoubleAdjusterWidget(QWidget* parent)
    : QWidget(parent)
    , m_slider(new QSlider(Qt::Horizontal, this))
    , m_spinBox(new QDoubleSpinBox(this))
  {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_slider, 1);
    layout->addWidget(m_spinBox);
    updateEditors();
    // The slider moves in steps: position p is minimum + p · step.
    connect(m_slider, &QSlider::valueChanged, this, [this](int position) { setValue(m_minimum + position * m_step); });
    connect(m_spinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) { setValue(v); });
  }

  void DoubleAdjusterWidget::setRange(double minimum, double maximum)
  {
    m_minimum = minimum;
    m_maximum = std::max(minimum, maximum);
    // Pulls the current value into the new range, which can emit valueChanged: a value of 0.8
    // becomes 0.5 when the range shrinks to 0..0.5.
    setValue(m_value);
    updateEditors();
  }

  void DoubleAdjusterWidget::setStep(double step)
  {
    // The step is a divisor and a logarithm's argument in updateEditors(), so zero and negative
    // steps are ignored.
    if (step > 0.0)
      m_step = step;
    updateEditors();
  }

  void DoubleAdjusterWidget::setSuffix(QString const& suffix)
  {
    m_spinBox->setSuffix(suffix);
  }

  QString DoubleAdjusterWidget::suffix() const
  {
    return m_spinBox->suffix();
  }

  void DoubleAdjusterWidget::setValue(double value)
  {
    double const clamped = std::clamp(value, m_minimum, m_maximum);
    bool const changed = clamped != m_value;
    m_value = clamped;
    updateEditors();
    if (changed)
      emit valueChanged(m_value);
  }

  void DoubleAdjusterWidget::updateEditors()
  {
    QSignalBlocker const blockSlider(m_slider);
    QSignalBlocker const blockSpinBox(m_spinBox);
    // The slider holds whole steps only. With range 0..1 and step 0.1 it runs from 0 to 10, and a
    // value of 0.34 sits at position 3 while m_value keeps 0.34.
    m_slider->setRange(0, static_cast<int>(std::lround((m_maximum - m_minimum) / m_step)));
    m_slider->setValue(static_cast<int>(std::lround((m_value - m_minimum) / m_step)));
    // Enough decimals to show the step.
    m_spinBox->setDecimals(std::max(1, static_cast<int>(std::ceil(-std::log10(m_step)))));
    // Set after the decimals because the spin box rounds its range and value to them; a step of
    // 0.05 gives 2 decimals.
    m_spinBox->setRange(m_minimum, m_maximum);
    m_spinBox->setSingleStep(m_step);
    m_spinBox->setValue(m_value);
  }
} // namespace Tarvonix
