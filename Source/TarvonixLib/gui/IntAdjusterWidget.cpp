// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/IntAdjusterWidget.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>

namespace Tarvonix
{
  // Keeps one integer, m_value, and two editors that show it. Input from the slider, the spin box
  // or a caller goes through setValue, which limits and rounds it, refreshes both editors and then
  // reports a change. A new range or step passes the current value through the same path.
  IntAdjusterWidget::IntAdjusterWidget(QWidget* parent)
    : QWidget(parent)
    , m_slider(new QSlider(Qt::Horizontal, this))
    , m_spinBox(new QSpinBox(this))
  {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_slider, 1);
    layout->addWidget(m_spinBox);
    updateEditors();
    // The slider moves in steps: position p is minimum + p · step.
    connect(m_slider, &QSlider::valueChanged, this, [this](int position) { setValue(m_minimum + position * m_step); });
    connect(m_spinBox, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) { setValue(v); });
  }

  void IntAdjusterWidget::setRange(int minimum, int maximum)
  {
    m_minimum = minimum;
    // std::clamp in setValue needs minimum <= maximum, so a reversed range collapses to the
    // minimum.
    m_maximum = std::max(minimum, maximum);
    setValue(m_value);
    updateEditors();
  }

  void IntAdjusterWidget::setStep(int step)
  {
    // The step is a divisor in setValue and updateEditors, so it must not be zero.
    m_step = std::max(1, step);
    setValue(m_value);
    updateEditors();
  }

  void IntAdjusterWidget::setSuffix(QString const& suffix)
  {
    m_spinBox->setSuffix(suffix);
  }

  QString IntAdjusterWidget::suffix() const
  {
    return m_spinBox->suffix();
  }

  void IntAdjusterWidget::setValue(int value)
  {
    int const clamped = std::clamp(value, m_minimum, m_maximum);
    // Adding half a step rounds to the nearest one: with minimum 0 and step 5, 7 gives (7 + 2) / 5
    // = 1 step, 8 gives 2.
    int const steps = (clamped - m_minimum + m_step / 2) / m_step;
    int const snapped = std::min(m_minimum + steps * m_step, m_maximum);
    bool const changed = snapped != m_value;
    m_value = snapped;
    // Needed even without a change: 7 typed over 5 snaps back to 5, and the spin box must show
    // that.
    updateEditors();
    if (changed)
      emit valueChanged(m_value);
  }

  void IntAdjusterWidget::updateEditors()
  {
    // Without the blockers, setting range and value would signal back into setValue from
    // half-updated editors.
    QSignalBlocker const blockSlider(m_slider);
    QSignalBlocker const blockSpinBox(m_spinBox);
    m_slider->setRange(0, (m_maximum - m_minimum) / m_step);
    m_slider->setValue((m_value - m_minimum) / m_step);
    m_spinBox->setRange(m_minimum, m_maximum);
    m_spinBox->setSingleStep(m_step);
    m_spinBox->setValue(m_value);
  }
} // namespace Tarvonix
