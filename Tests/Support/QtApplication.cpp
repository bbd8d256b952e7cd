// SPDX-License-Identifier: Apache-2.0
#include "Support/QtApplication.h"

#include <QApplication>

#include <cstdlib>

namespace Tarvonix::Testing
{
  QApplication& qtApplication()
  {
    if (auto* existing = qobject_cast<QApplication*>(QApplication::instance()))
      return *existing;
    // Panels are tested without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "tarvonix-tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
  }
} // namespace Tarvonix::Testing
