// SPDX-License-Identifier: Apache-2.0
// A signal becomes a request to end the run; a second one ends the process (seen in the command tests, which run
// tarvonix as a child process).
#include "App/run/InterruptSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using Tarvonix::App::InterruptSignals;

namespace InterruptSignalsTestFile
{
  namespace
  {
    /// Whether `signal` has its default action in this process.
    bool hasDefaultAction(int signal)
    {
      struct sigaction current = {};
      ::sigaction(signal, nullptr, &current);
      return current.sa_handler == SIG_DFL;
    }
  } // namespace

  TEST(InterruptSignals, TheFirstSignalIsCaughtAndReportedThenTheDefaultActionIsBack)
  {
    // SIGTERM: unlike SIGINT it is not ignored in a test run started in the background.
    ASSERT_TRUE(hasDefaultAction(SIGTERM));
    std::atomic<int> reported{0};
    {
      InterruptSignals const interrupt([&reported](int signal) { reported = signal; });
      EXPECT_EQ(interrupt.caught(), 0);
      EXPECT_FALSE(hasDefaultAction(SIGTERM));

      std::raise(SIGTERM);
      EXPECT_EQ(interrupt.caught(), SIGTERM) << "seen as soon as the raising thread goes on";
      auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (reported == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(reported, SIGTERM);
      EXPECT_TRUE(hasDefaultAction(SIGTERM)) << "a second signal ends the process";
    }
    EXPECT_TRUE(hasDefaultAction(SIGTERM));

    InterruptSignals const next([](int) {});
    EXPECT_EQ(next.caught(), 0) << "each object starts without a signal";
  }

  TEST(InterruptSignals, ExitCodesAndNamesAreThoseAShellShows)
  {
    EXPECT_EQ(InterruptSignals::exitCode(SIGINT), 130);
    EXPECT_EQ(InterruptSignals::exitCode(SIGTERM), 143);
    EXPECT_EQ(InterruptSignals::name(SIGINT), "SIGINT");
    EXPECT_EQ(InterruptSignals::name(SIGTERM), "SIGTERM");
    EXPECT_EQ(InterruptSignals::name(SIGHUP), "signal 1");
  }
} // namespace InterruptSignalsTestFile
