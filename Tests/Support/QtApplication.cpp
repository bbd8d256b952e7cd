// SPDX-License-Identifier: Apache-2.0
#include "Support/QtApplication.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>

namespace Tarvonix::Testing
{
  // Supplies one QApplication for the tests to share, reusing an existing instance, and points
  // user-scope settings at a temporary folder.
  QApplication& qtApplication()
  {
    if (auto* existing = qobject_cast<QApplication*>(QApplication::instance()))
      return *existing;
    // Panels are tested without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 1;
    static char name[] = "tarvonix-tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
  }

  void isolateQtSettings()
  {
    // Static, so that the folder outlasts this call; a plain local would be deleted on return.
    static QTemporaryDir const folder;
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
  }
} // namespace Tarvonix::Testing
