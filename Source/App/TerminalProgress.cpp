// SPDX-License-Identifier: Apache-2.0
#include "TerminalProgress.h"

#include <fmt/format.h>

#include <cstdio>

namespace Tarvonix::App
{
  // Draws a text progress bar on standard error and rewrites it in place as tasks change.
  // `m_drawn` links the methods under `m_mutex`: drawing sets it, and `finish` clears it after
  // ending the line.
  TerminalProgress::~TerminalProgress()
  {
    finish();
  }

  void TerminalProgress::finish()
  {
    std::lock_guard lock(m_mutex);
    if (m_drawn)
      std::fputc('\n', stderr);
    m_drawn = false;
  }

  void TerminalProgress::onTasksChanged()
  {
    std::lock_guard lock(m_mutex);
    auto const now = std::chrono::steady_clock::now();
    // Without a bar on the line the limit does not apply, so the first one after `finish` appears
    // at once.
    if (m_drawn && now - m_lastDraw < std::chrono::milliseconds(100))
      return;
    m_lastDraw = now;
    auto const tasks = this->tasks();
    if (tasks.empty())
      return;
    constexpr int kWidth = 30;
    double const fraction = std::clamp(this->fraction(), 0.0, 1.0);
    // Rounds down: 0.42 of 30 cells is 12.6, so 12 marks and 18 spaces.
    int const filled = static_cast<int>(fraction * kWidth);
    std::string const bar = std::string(static_cast<std::size_t>(filled), '#') + std::string(kWidth - filled, ' ');
    std::fputs(fmt::format("\r{} [{}] {:3.0f}%", tasks.back().description, bar, fraction * 100.0).c_str(), stderr);
    m_drawn = true;
  }
} // namespace Tarvonix::App
