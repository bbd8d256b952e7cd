// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include <chrono>
#include <string>

namespace Tarvonix
{
  /// Measures elapsed wall time on the steady clock, accumulated over the intervals in which it runs.
  /// Not synchronised: one timer belongs to one thread at a time.
  class TARVONIX_CORE_EXPORT Timer
  {
  public:
    /// A timer that runs from now on, or that starts paused (at zero) when `running` is false.
    explicit Timer(bool running = true);

    /// Sets the passed time to zero; a running timer goes on running from now, a paused one stays paused.
    void reset();
    /// Stops accumulating time; does nothing when already paused.
    void pause();
    /// Accumulates time again from now on; does nothing when already running.
    void resume();
    bool isRunning() const { return m_running; }

    /// Time accumulated so far, in milliseconds.
    double getPassedMs() const;
    double getPassedMsAndReset();

    /// The passed time as text, see `formatDuration`.
    std::string formatPassed() const;
    std::string formatPassedAndReset();

    /// Formats a duration for people: below 10 ms "0.250 ms", below one second "12 ms" (whole
    /// milliseconds), below a minute "1.234 s", above "2 min 3.456 s". Negative or non-finite
    /// durations give "0 ms".
    static std::string formatDuration(double milliseconds);

  private:
    using Clock = std::chrono::steady_clock;

    Clock::duration m_accumulated{0}; ///< time of the intervals that ended with pause()
    Clock::time_point m_start;        ///< start of the current interval while running
    bool m_running = true;
  };
} // namespace Tarvonix
