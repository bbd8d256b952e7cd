// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/results/RegistrationResultsBrowser.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace Tarvonix::Testing
{
  /// Long enough for a scan of a test's few files on a loaded machine; reached only when a scan never ends.
  inline constexpr std::chrono::seconds kScanLimit{60};

  /// Waits for the browser's scan worker alone, leaving its delivery queued; false when it still runs after `limit`.
  inline bool waitForScanWorker(RegistrationResultsBrowser const& browser, std::chrono::seconds limit = kScanLimit)
  {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (browser.isScanRunning())
    {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  /// Waits for the browser's scan worker and then delivers what it queued: afterwards no scan runs and its results
  /// are shown. False when the worker still runs after `limit`.
  inline bool settleScan(RegistrationResultsBrowser& browser, std::chrono::seconds limit = kScanLimit)
  {
    if (!waitForScanWorker(browser, limit))
      return false;
    QCoreApplication::processEvents();
    return true;
  }
} // namespace Tarvonix::Testing
