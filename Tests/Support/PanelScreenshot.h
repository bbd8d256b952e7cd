// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

class QWidget;

namespace Tarvonix::Testing
{
  /// Lays a panel out at its size hint, grabs it and saves it as `<name>.png` into the screenshot folder
  /// (`TARVONIX_SCREENSHOT_DIR`, else `screenshots/` in the build folder). `landmark`, a widget of the panel, must be
  /// shown in the screenshot where the layout placed it, as it draws itself. Returns an empty text when the image
  /// was saved, shows more than one colour and shows the landmark, else what went wrong.
  QString savePanelScreenshot(QWidget& panel, QString const& name, QWidget& landmark);
} // namespace Tarvonix::Testing
