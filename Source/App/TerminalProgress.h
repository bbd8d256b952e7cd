// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Progress.h"

#include <chrono>
#include <mutex>

namespace Tarvonix::App
{
  /// Draws "description [#####     ]  42%" on standard error, redrawn in place at most every 100 ms.
  class TerminalProgress final : public Progress
  {
  public:
    ~TerminalProgress() override;
    /// Ends the bar with a line break, if one was drawn.
    void finish();

  private:
    void onTasksChanged() override;

    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_lastDraw{};
    bool m_drawn = false;
  };
} // namespace Tarvonix::App
