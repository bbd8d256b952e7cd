// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>

class QWidget;

namespace Tarvonix::Testing
{
  /// Lays a panel out at its size hint, grabs it and saves it as `<name>.png` into the screenshot folder
  /// (`TARVONIX_SCREENSHOT_DIR`, else `screenshots/` in the build folder). Returns an empty text when the image was
  /// saved and shows more than one colour, else what went wrong.
  QString savePanelScreenshot(QWidget& panel, QString const& name);
} // namespace Tarvonix::Testing
