// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <QPointer>
#include <QString>

namespace Tarvonix
{
  class DisplayWidgetMulti;
  class MainWindowBase;

  /// Base of every panel the main window shows. A panel is a widget too (panels derive from `QWidget` and from
  /// this class); the main window reaches panels through this interface and finds the widget by `dynamic_cast`.
  ///
  /// The host initialises a panel by giving it its main window: the first `setMainWindowBase` runs `init()`, so a
  /// panel builds its widgets once it can reach the data model and the display. A panel may also work without a
  /// main window (null), as tests and embedded uses do.
  class TARVONIX_LIB_EXPORT Controller
  {
  public:
    Controller();
    virtual ~Controller();
    Controller(Controller const&) = delete;
    Controller& operator=(Controller const&) = delete;

    /// Stores the main window (null allowed), registers the panel for selection notices and, the first time,
    /// runs `init()`.
    void setMainWindowBase(MainWindowBase* mainWindow);
    MainWindowBase* mainWindowBase() const;
    /// The main window's display; null without a main window.
    DisplayWidgetMulti* display() const;

    /// Builds the widgets; called once, by the first `setMainWindowBase`.
    virtual void init() {}
    /// The main window's selection changed.
    virtual void onSelectedDataChanged() {}
    /// The title the main window shows above the panel.
    virtual QString title() const { return {}; }

  private:
    QPointer<MainWindowBase> m_mainWindow;
    bool m_initialized = false;
  };
} // namespace Tarvonix
