// SPDX-License-Identifier: Apache-2.0
#include "App/run/TerminalProgress.h"

#include <fmt/format.h>

#include <algorithm>

#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    constexpr int kBarWidth = 30;
  } // namespace

  TerminalProgress::Style TerminalProgress::styleFor(std::FILE* stream)
  {
    return isatty(fileno(stream)) ? Style::RedrawnBar : Style::LinePerTenth;
  }

  TerminalProgress::TerminalProgress(std::FILE* stream, std::chrono::milliseconds redrawInterval, Style style,
                                     std::chrono::milliseconds longestSilence)
    : m_stream(stream)
    , m_redrawInterval(redrawInterval)
    , m_style(style)
    , m_longestSilence(longestSilence)
  {
  }

  TerminalProgress::~TerminalProgress()
  {
    finish();
  }

  void TerminalProgress::interject(std::function<void()> const& write)
  {
    std::lock_guard lock(m_mutex);
    endLine();
    write();
  }

  void TerminalProgress::finish()
  {
    std::lock_guard lock(m_mutex);
    endLine();
  }

  void TerminalProgress::endLine()
  {
    if (m_drawn)
    {
      std::fputc('\n', m_stream);
      std::fflush(m_stream);
    }
    m_drawn = false;
    m_lineLength = 0;
  }

  void TerminalProgress::onTasksChanged()
  {
    std::vector<TaskState> const states = tasks();
    std::string detail = this->detail();
    double const current = this->fraction();
    std::lock_guard lock(m_mutex);
    if (states.empty())
    {
      // The outermost task closed: its work is done, whatever its steps said; unless it was cancelled (Ctrl-C), when
      // the bar stays where the work stopped and says so.
      if (m_running && !m_stoppedShown)
      {
        bool const stopped = isCanceled();
        if (stopped)
          m_detail = m_detail.empty() ? "stopped" : m_detail + ", stopped";
        draw(stopped ? m_reached : 1.0);
        endLine();
        m_stoppedShown = stopped;
      }
      m_running = false;
      m_reached = 0.0;
      m_printedTenths = -1;
      m_printedLine.clear();
      m_description.clear();
      m_detail.clear();
      return;
    }

    m_running = true;
    // Once cancelled, the levels and stages still to come only wind down, also as tasks of their own after the
    // stopped line: the bar, or the last line printed, stays where the work stopped.
    if (!isCanceled())
      m_stoppedShown = false;
    else if (m_stoppedShown || m_drawn || !m_printedLine.empty())
      return;
    // A nested task that closes before the one around it steps on drops the fraction for a moment; the work done
    // stays done on the bar.
    m_reached = std::max(m_reached, current);
    double const fraction = m_reached;
    for (TaskState const& state : states)
      if (!state.description.empty())
        m_description = state.description;
    if (!detail.empty())
      m_detail = std::move(detail);
    auto const now = std::chrono::steady_clock::now();
    if (m_style == Style::LinePerTenth)
    {
      if (static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 10.0) > m_printedTenths ||
          now - m_lastDraw >= m_longestSilence)
        draw(fraction);
      return;
    }
    if (m_drawn && now - m_lastDraw < m_redrawInterval)
      return;
    m_lastDraw = now;
    draw(fraction);
  }

  std::string TerminalProgress::barText(double fraction) const
  {
    auto const filled = static_cast<std::size_t>(fraction * kBarWidth);
    std::string line = fmt::format("{} [{}{}] {:3.0f}%", m_description, std::string(filled, '#'),
                                   std::string(kBarWidth - filled, ' '), fraction * 100.0);
    if (!m_detail.empty())
      line += "  " + m_detail;
    return line;
  }

  void TerminalProgress::draw(double fraction)
  {
    fraction = std::clamp(fraction, 0.0, 1.0);
    std::string line = barText(fraction);
    if (m_style == Style::LinePerTenth)
    {
      // The closing line repeats a 100 % line only when the detail has changed since.
      if (line == m_printedLine)
        return;
      std::fputs((line + "\n").c_str(), m_stream);
      std::fflush(m_stream);
      m_lastDraw = std::chrono::steady_clock::now();
      m_printedTenths = static_cast<int>(fraction * 10.0);
      m_printedLine = std::move(line);
      return;
    }
    std::size_t const length = line.size();
    if (length < m_lineLength)
      line.append(m_lineLength - length, ' ');
    std::fputs(("\r" + line).c_str(), m_stream);
    std::fflush(m_stream);
    m_lineLength = length;
    m_drawn = true;
  }
} // namespace Tarvonix::App
