// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace Tarvonix::App
{
  /// Turns SIGINT and SIGTERM into a request to end the run while the object lives, so that the command can leave
  /// without writing a partial result and exit with 128 + the signal's number, as a shell expects of a process ended
  /// by that signal.
  ///
  /// The first signal is remembered (`caught`) and `onSignal` runs on a thread of this object (typically cancelling
  /// the run's progress, which the algorithms poll). From then on both signals have their default action again: a
  /// second one ends the process at once, for a run that does not stop. So does the destructor. A signal that the
  /// process ignored when the object was made (a background job's SIGINT) stays ignored.
  ///
  /// One object at a time per process: a signal handler can only reach file-scope state.
  class InterruptSignals
  {
  public:
    explicit InterruptSignals(std::function<void(int signal)> onSignal);
    ~InterruptSignals();
    InterruptSignals(InterruptSignals const&) = delete;
    InterruptSignals& operator=(InterruptSignals const&) = delete;

    /// The number of the first signal received while the object lives, 0 when none was.
    int caught() const;

    /// While a `Hold` lives, signals are only recorded: the first does not reach `onSignal` and a second does not end
    /// the process, so that work that must not be cut (renames that put files in place, or their undoing) finishes.
    /// When it ends, what came meanwhile takes effect as if it came then: a first signal is handled, a second ends
    /// the process.
    class Hold
    {
    public:
      explicit Hold(InterruptSignals const& signals);
      ~Hold();
      Hold(Hold const&) = delete;
      Hold& operator=(Hold const&) = delete;

    private:
      InterruptSignals const& m_signals;
    };

    /// The exit code of a process ended by that signal: 128 + its number.
    static int exitCode(int signal) { return 128 + signal; }
    /// "SIGINT", "SIGTERM", else "signal N".
    static std::string name(int signal);

  private:
    void watch(int readEnd);
    void tellWatcher(unsigned char byte) const;

    std::function<void(int)> m_onSignal;
    int m_pipe[2] = {-1, -1};
    std::thread m_watcher;
  };
} // namespace Tarvonix::App
