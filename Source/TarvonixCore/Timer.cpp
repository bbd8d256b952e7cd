// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Timer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  // Adds up elapsed time over separate running intervals and turns it into readable text. Closed
  // intervals sit in m_accumulated, and the open one is added only when the time is read, so
  // reading never changes the state. The formatting methods pass that value on to formatDuration,
  // which picks the unit after checking how the number would round.
  Timer::Timer(bool running)
    : m_start(Clock::now())
    , m_running(running)
  {
  }

  void Timer::reset()
  {
    m_accumulated = Clock::duration::zero();
    m_start = Clock::now();
  }

  void Timer::pause()
  {
    if (!m_running)
      return;
    m_accumulated += Clock::now() - m_start;
    m_running = false;
  }

  void Timer::resume()
  {
    if (m_running)
      return;
    m_start = Clock::now();
    m_running = true;
  }

  double Timer::getPassedMs() const
  {
    Clock::duration passed = m_accumulated;
    if (m_running)
      passed += Clock::now() - m_start;
    return std::chrono::duration<double, std::milli>(passed).count();
  }

  double Timer::getPassedMsAndReset()
  {
    double const passed = getPassedMs();
    reset();
    return passed;
  }

  std::string Timer::formatPassed() const
  {
    return formatDuration(getPassedMs());
  }

  std::string Timer::formatPassedAndReset()
  {
    return formatDuration(getPassedMsAndReset());
  }

  std::string Timer::formatDuration(double milliseconds)
  {
    if (!std::isfinite(milliseconds) || milliseconds <= 0.0)
      return "0 ms";
    if (milliseconds < 10.0)
      return fmt::format("{:.3f} ms", milliseconds);
    if (milliseconds < 999.5) // so that 999.7 ms does not read "1000 ms"
      return fmt::format("{:.0f} ms", milliseconds);
    double const seconds = milliseconds / 1000.0;
    if (seconds < 59.9995) // likewise "60.000 s" reads "1 min 0.000 s"
      return fmt::format("{:.3f} s", seconds);
    // Half a millisecond is added so the minute turns over where the rounded seconds would reach
    // 60: 119.9996 s gives 2 minutes, and the remainder of -0.0004 is raised to 0, printing "2 min
    // 0.000 s".
    double const minutes = std::floor((seconds + 0.0005) / 60.0);
    return fmt::format("{:.0f} min {:.3f} s", minutes, std::max(0.0, seconds - 60.0 * minutes));
  }
} // namespace Tarvonix
