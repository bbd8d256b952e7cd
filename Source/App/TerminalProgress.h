// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Progress.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace Tarvonix::App
{
  /// Draws "description [#####     ]  42%  detail" on a stream (standard error), redrawn in place at most every
  /// 100 ms by default. The description and the detail (e.g. "57 evaluations, value 0.93") are those of the innermost task that
  /// has one.
  ///
  /// When the outermost task closes, its work has ended: the bar is drawn once more at 100 % with the last detail
  /// and its line is ended, whatever fraction the steps had reached (an optimiser stops long before its
  /// iteration limit). Other output to the same stream calls `breakLine` first, so that it never follows the bar
  /// on its line.
  class TerminalProgress final : public Progress
  {
  public:
    /// Draws on `stream`, at most once per `redrawInterval` while the tasks change.
    explicit TerminalProgress(std::FILE* stream = stderr,
                              std::chrono::milliseconds redrawInterval = std::chrono::milliseconds(100));
    ~TerminalProgress() override;

    /// Runs `write` (which prints whole lines to the same stream) on a line of its own: a drawn bar's line is
    /// ended first, and the next change draws the bar again below. No bar is drawn while `write` runs.
    void interject(std::function<void()> const& write);
    /// Ends the bar with a line break, if one is drawn.
    void finish();

  private:
    void onTasksChanged() override;
    /// Draws the bar over the current line; the caller holds the lock.
    void draw(double fraction);
    /// Ends the line of a drawn bar; the caller holds the lock.
    void endLine();

    std::FILE* const m_stream;
    std::chrono::milliseconds const m_redrawInterval;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_lastDraw{};
    std::string m_description; ///< of the open tasks, kept for the final line once they closed
    std::string m_detail;
    bool m_running = false;      ///< a task is open, or was since the last final line
    bool m_drawn = false;        ///< the cursor stands at the end of a bar
    std::size_t m_lineLength = 0; ///< of the bar last drawn, to blank what a shorter one leaves
  };
} // namespace Tarvonix::App
