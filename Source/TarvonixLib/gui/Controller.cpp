// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/Controller.h"

#include "TarvonixLib/gui/MainWindowBase.h"

namespace Tarvonix
{
  // Maintains the tie between a panel and its main window: the panel registers when it gets a
  // window and is removed when it changes windows or is destroyed.
  Controller::Controller() = default;

  Controller::~Controller()
  {
    // The main window may already be gone (QPointer); otherwise it must forget this panel.
    if (MainWindowBase* window = m_mainWindow.data())
      window->removeController(this);
  }

  void Controller::setMainWindowBase(MainWindowBase* mainWindow)
  {
    if (MainWindowBase* previous = m_mainWindow.data(); previous && previous != mainWindow)
      previous->removeController(this);
    // Stored before init() runs, so that init() can already reach the window and its display.
    m_mainWindow = mainWindow;
    if (mainWindow)
      mainWindow->registerController(this);
    if (!m_initialized)
    {
      // Set before the call, so a nested setMainWindowBase from init() cannot run it twice.
      m_initialized = true;
      init();
    }
  }

  MainWindowBase* Controller::mainWindowBase() const
  {
    return m_mainWindow.data();
  }

  DisplayWidgetMulti* Controller::display() const
  {
    MainWindowBase* window = m_mainWindow.data();
    return window ? window->display() : nullptr;
  }
} // namespace Tarvonix
