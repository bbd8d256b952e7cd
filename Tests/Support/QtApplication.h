// SPDX-License-Identifier: Apache-2.0
#pragma once

class QApplication;

namespace Tarvonix::Testing
{
  /// The process's QApplication, created on first use (tests run with QT_QPA_PLATFORM=offscreen).
  QApplication& qtApplication();
} // namespace Tarvonix::Testing
