// SPDX-License-Identifier: Apache-2.0
#include "App/run/InterruptSignals.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
    /// What the pipe carries to end the watcher, and to tell it that a hold ended; signal numbers lie between.
    constexpr unsigned char kStopWatching = 0;
    constexpr unsigned char kHoldEnded = 255;

    // A signal handler can reach nothing but file-scope objects; lock-free atomics are safe to use in it.
    static_assert(std::atomic<int>::is_always_lock_free);
    /// The write end of the living object's pipe, -1 when none lives.
    std::atomic<int> g_signalPipe{-1};
    /// The first signal since the living object was made, 0 before. Set in the handler itself, so that a signal
    /// raised by the running thread is seen as soon as `raise` returns.
    std::atomic<int> g_caughtSignal{0};
    /// Whether an `InterruptSignals::Hold` lives: the watcher then keeps the signals it reads for later.
    std::atomic<bool> g_holding{false};

    /// Records the signal and hands it to the watcher thread: writing to a pipe is one of the few things a handler
    /// may do.
    extern "C" void forwardSignal(int signal)
    {
      int const savedErrno = errno;
      int none = 0;
      g_caughtSignal.compare_exchange_strong(none, signal);
      int const pipe = g_signalPipe.load(std::memory_order_relaxed);
      if (pipe >= 0)
      {
        auto const byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] ssize_t const written = ::write(pipe, &byte, 1);
      }
      errno = savedErrno;
    }

    /// Gives the signals that this object forwards their default action: the next one ends the process.
    void stopForwarding()
    {
      for (int signal : kSignals)
      {
        struct sigaction current = {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == forwardSignal)
          std::signal(signal, SIG_DFL);
      }
    }
  } // namespace

  InterruptSignals::InterruptSignals(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal))
  {
    if (::pipe2(m_pipe, O_CLOEXEC) != 0)
      return; // without a pipe the signals keep their actions: they end the run as before
    ::fcntl(m_pipe[1], F_SETFL, O_NONBLOCK);
    g_caughtSignal.store(0);
    g_signalPipe.store(m_pipe[1], std::memory_order_relaxed);
    m_watcher = std::thread(&InterruptSignals::watch, this, m_pipe[0]);
    for (int signal : kSignals)
    {
      struct sigaction previous = {};
      ::sigaction(signal, nullptr, &previous);
      // A signal the parent chose to ignore (a background job's SIGINT) stays ignored.
      if (previous.sa_handler == SIG_IGN)
        continue;
      struct sigaction action = {};
      action.sa_handler = forwardSignal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
    }
  }

  InterruptSignals::~InterruptSignals()
  {
    if (!m_watcher.joinable())
      return;
    stopForwarding();
    g_signalPipe.store(-1, std::memory_order_relaxed);
    tellWatcher(kStopWatching);
    m_watcher.join();
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
  }

  int InterruptSignals::caught() const
  {
    return m_watcher.joinable() ? g_caughtSignal.load() : 0;
  }

  void InterruptSignals::tellWatcher(unsigned char byte) const
  {
    ssize_t written = -1;
    do
      written = ::write(m_pipe[1], &byte, 1);
    while (written < 0 && errno == EINTR);
  }

  void InterruptSignals::watch(int readEnd)
  {
    bool handled = false;
    std::vector<int> held;
    auto const take = [&](int signal) {
      stopForwarding();
      if (handled)
      {
        // A second signal that came before the default actions were back: it ends the process now.
        ::raise(signal);
        return;
      }
      handled = true;
      if (m_onSignal)
        m_onSignal(signal);
    };
    while (true)
    {
      unsigned char byte = kStopWatching;
      ssize_t const got = ::read(readEnd, &byte, 1);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0 || byte == kStopWatching)
        return;
      if (byte == kHoldEnded)
      {
        for (int signal : std::exchange(held, {}))
          take(signal);
        continue;
      }
      if (g_holding.load())
        held.push_back(byte);
      else
        take(byte);
    }
  }

  InterruptSignals::Hold::Hold(InterruptSignals const& signals)
    : m_signals(signals)
  {
    g_holding.store(true);
  }

  InterruptSignals::Hold::~Hold()
  {
    g_holding.store(false);
    if (m_signals.m_watcher.joinable())
      m_signals.tellWatcher(kHoldEnded);
  }

  std::string InterruptSignals::name(int signal)
  {
    switch (signal)
    {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal);
    }
  }
} // namespace Tarvonix::App
