// SPDX-License-Identifier: Apache-2.0
#pragma once

class QApplication;

namespace Tarvonix::Testing
{
  /// The process's QApplication, created on first use (tests run with QT_QPA_PLATFORM=offscreen).
  QApplication& qtApplication();

  /// Keeps this test process's Qt settings to itself: QStandardPaths' test mode, and QSettings of the user scope in a
  /// folder of the process's own (removed at exit), so that tests running side by side never see each other's
  /// settings, nor the user's.
  void isolateQtSettings();
} // namespace Tarvonix::Testing
