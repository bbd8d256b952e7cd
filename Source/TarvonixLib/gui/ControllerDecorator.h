// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <QWidget>

#include <memory>

class QLabel;
class QToolButton;

namespace Tarvonix
{
  class AlgorithmController;

  /// The frame the main window puts around a panel. The decorator owns the panel: a panel widget becomes its
  /// child, any other panel is held and deleted with the decorator.
  class TARVONIX_LIB_EXPORT ControllerDecorator : public QWidget
  {
    Q_OBJECT

  public:
    ControllerDecorator(AlgorithmController* controller, QWidget* parent = nullptr);
    ~ControllerDecorator() override;

    AlgorithmController* controller() const { return m_controller; }
    /// The panel's widget, null when the panel is no widget.
    QWidget* controllerWidget() const;
    /// Whether the frame offers to close the panel's algorithm.
    virtual void setClosable(bool closable) { m_closable = closable; }
    bool isClosable() const { return m_closable; }

  private:
    AlgorithmController* m_controller;
    std::unique_ptr<AlgorithmController> m_ownedNonWidget;
    bool m_closable = true;
  };

  /// The usual frame: a title bar with the panel's title (or an override) that expands and collapses the panel,
  /// and a close button when closable.
  class TARVONIX_LIB_EXPORT DefaultControllerDecorator : public ControllerDecorator
  {
    Q_OBJECT

  public:
    DefaultControllerDecorator(AlgorithmController* controller, QWidget* parent = nullptr);
    ~DefaultControllerDecorator() override;

    void setClosable(bool closable) override;
    /// Shows this text as the title instead of the panel's own; an empty text restores the panel's title.
    void setTitleOverride(QString const& title);
    QString titleText() const;
    /// Shows or hides the panel below the title bar.
    void setExpanded(bool expanded);
    bool isExpanded() const { return m_expanded; }

  signals:
    void closeRequested();

  private:
    QToolButton* m_expander;
    QLabel* m_title;
    QToolButton* m_close;
    bool m_expanded = true;
  };
} // namespace Tarvonix
