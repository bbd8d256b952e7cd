// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/ControllerDecorator.h"

#include "TarvonixLib/gui/AlgorithmController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace Tarvonix
{
  // Puts a panel into a frame and settles who deletes it. The base class installs an empty
  // vertical layout, to which the default frame adds a title bar with the panel below. Expanding
  // is handled within the frame, whereas the close button only emits a signal and leaves the
  // closing to the receiver.
  ControllerDecorator::ControllerDecorator(AlgorithmController* controller, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
  {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Exactly one owner is chosen: Qt deletes a child widget with its parent, and the unique
    // pointer takes a panel that is no widget. Using both would delete the panel twice.
    if (QWidget* widget = controllerWidget())
      widget->setParent(this);
    else
      m_ownedNonWidget.reset(controller);
  }

  ControllerDecorator::~ControllerDecorator() = default;

  QWidget* ControllerDecorator::controllerWidget() const
  {
    // A cross-cast between sibling base classes, which has to be resolved at run time.
    return dynamic_cast<QWidget*>(m_controller);
  }

  DefaultControllerDecorator::DefaultControllerDecorator(AlgorithmController* controller, QWidget* parent)
    : ControllerDecorator(controller, parent)
    , m_expander(new QToolButton(this))
    , m_title(new QLabel(this))
    , m_close(new QToolButton(this))
  {
    m_expander->setObjectName("expander");
    m_expander->setArrowType(Qt::DownArrow);
    m_expander->setAutoRaise(true);
    m_title->setObjectName("title");
    m_close->setObjectName("closeButton");
    m_close->setText(QStringLiteral("×"));
    m_close->setAutoRaise(true);
    auto* bar = new QHBoxLayout;
    bar->addWidget(m_expander);
    // The stretch of 1 gives the title the spare width and keeps the close button at the far end.
    bar->addWidget(m_title, 1);
    bar->addWidget(m_close);
    // Relies on the base constructor having installed a QVBoxLayout; change both together.
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    layout->addLayout(bar);
    if (QWidget* widget = controllerWidget())
      layout->addWidget(widget);
    // Fills in the panel's own title, read at this moment; a later change of it shows only after
    // another call.
    setTitleOverride({});
    connect(m_expander, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
    connect(m_close, &QToolButton::clicked, this, &DefaultControllerDecorator::closeRequested);
  }

  DefaultControllerDecorator::~DefaultControllerDecorator() = default;

  void DefaultControllerDecorator::setClosable(bool closable)
  {
    ControllerDecorator::setClosable(closable);
    m_close->setVisible(closable);
  }

  void DefaultControllerDecorator::setTitleOverride(QString const& title)
  {
    m_title->setText(!title.isEmpty() || !controller() ? title : controller()->title());
  }

  QString DefaultControllerDecorator::titleText() const
  {
    return m_title->text();
  }

  void DefaultControllerDecorator::setExpanded(bool expanded)
  {
    m_expanded = expanded;
    m_expander->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    // Only the panel is hidden, so the title bar stays to expand it again.
    if (QWidget* widget = controllerWidget())
      widget->setVisible(expanded);
  }
} // namespace Tarvonix
