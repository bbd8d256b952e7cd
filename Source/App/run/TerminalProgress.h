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
  /// 100 ms by default. The description and the detail (e.g. "57 evaluations, value 0.93") are those of the innermost
  /// task that has one.
  ///
  /// When the outermost task closes, its work has ended: the bar is drawn once more at 100 % with the last detail
  /// and its line is ended, whatever fraction the steps had reached (an optimiser stops long before its
  /// iteration limit). A cancelled progress (Ctrl-C) draws it at the fraction reached instead, its detail ending in
  /// "stopped": that work did not finish. Other output to the same stream calls `breakLine` first, so that it never follows the bar
  /// on its line. While the work runs the bar never moves back: a nested task that closes before the task around it
  /// steps on leaves the bar where it was.
  ///
  /// A stream that is no terminal (a file, a pipe) cannot be drawn over: there the bar is printed as a line of its
  /// own when the run starts, whenever it has grown by a tenth, and once more when the run ends; and, so that a long
  /// stretch within a tenth (an optimiser far from its evaluation limit) does not pass without a word, whenever its
  /// line has changed after `longestSilence` without one.
  class TerminalProgress final : public Progress
  {
  public:
    enum class Style
    {
      RedrawnBar,   ///< one line, drawn over with carriage returns
      LinePerTenth, ///< a new line per 10 %, for logs
    };

    /// The style that suits `stream`: a redrawn bar on a terminal, else a line per tenth.
    static Style styleFor(std::FILE* stream);

    /// Draws on `stream`, at most once per `redrawInterval` while the tasks change.
    explicit TerminalProgress(std::FILE* stream = stderr,
                              std::chrono::milliseconds redrawInterval = std::chrono::milliseconds(100),
                              Style style = Style::RedrawnBar,
                              std::chrono::milliseconds longestSilence = std::chrono::seconds(10));
    ~TerminalProgress() override;

    /// Runs `write` (which prints whole lines to the same stream) on a line of its own: a drawn bar's line is
    /// ended first, and the next change draws the bar again below. No bar is drawn while `write` runs.
    void interject(std::function<void()> const& write);
    /// Ends the bar with a line break, if one is drawn.
    void finish();

  private:
    void onTasksChanged() override;
    /// Draws the bar over the current line, or prints it as a line of its own; the caller holds the lock.
    void draw(double fraction);
    /// "description [####      ]  40%  detail"
    std::string barText(double fraction) const;
    /// Ends the line of a drawn bar; the caller holds the lock.
    void endLine();

    std::FILE* const m_stream;
    std::chrono::milliseconds const m_redrawInterval;
    Style const m_style;
    std::chrono::milliseconds const m_longestSilence; ///< LinePerTenth: between lines whose text changed
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_lastDraw{};
    std::string m_description; ///< of the open tasks, kept for the final line once they closed
    std::string m_detail;
    bool m_running = false;       ///< a task is open, or was since the last final line
    bool m_stoppedShown = false;  ///< the line of a cancelled run ended, "stopped": nothing follows it
    double m_reached = 0.0;       ///< the largest fraction of the running work so far
    bool m_drawn = false;         ///< the cursor stands at the end of a bar
    std::size_t m_lineLength = 0; ///< of the bar last drawn, to blank what a shorter one leaves
    int m_printedTenths = -1;     ///< LinePerTenth: the tenths of the line last printed, -1 before the first
    std::string m_printedLine;    ///< LinePerTenth: the line last printed
  };
} // namespace Tarvonix::App
