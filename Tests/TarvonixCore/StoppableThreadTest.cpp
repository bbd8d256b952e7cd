// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/StoppableThread.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Tarvonix;
using Threading::StoppableThread;

namespace
{
  /// Polls until the thread is asked to stop, as a worker's loop does.
  void loopUntilStopped(StoppableThread const& self)
  {
    // The short sleep keeps the loop from using a full CPU, and a stop is noticed about a
    // millisecond after the request.
    while (!self.isStopRequested())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
} // namespace

TEST(StoppableThreadTest, RunsUntilAStopIsRequestedAndThenReportsNotRunning)
{
  StoppableThread thread(loopUntilStopped);
  // Holds without any waiting, because the loop cannot end before a stop is requested.
  EXPECT_TRUE(thread.isRunning());
  EXPECT_FALSE(thread.isStopRequested());

  thread.requestStop();
  // The worker may still be in its sleep when the stop is requested, so only after the join is it
  // certain to be no longer running.
  thread.join();
  EXPECT_TRUE(thread.isStopRequested());
  EXPECT_FALSE(thread.isRunning());
  thread.join(); // a second join is harmless
}

TEST(StoppableThreadTest, AnExternalFlagAlsoStopsTheThread)
{
  // Declared before the thread so that it outlives it, since the thread keeps a pointer to the
  // flag.
  std::atomic<bool> shutdown{false};
  StoppableThread thread(loopUntilStopped);
  thread.setSignalRef(&shutdown);
  EXPECT_FALSE(thread.isStopRequested());

  // Nothing calls requestStop() here, so the stop reported after the join comes from the flag
  // alone.
  shutdown = true;
  thread.join();
  EXPECT_TRUE(thread.isStopRequested());
  EXPECT_FALSE(thread.isRunning());
  thread.setSignalRef(nullptr); // the flag may go now
}

TEST(StoppableThreadTest, CodeOnTheThreadSeesTheStopWithoutAReferenceToIt)
{
  EXPECT_FALSE(StoppableThread::isCurrentThreadStopRequested()) << "not a stoppable thread";
  std::atomic<bool> sawStop{false};
  StoppableThread thread(
      [&](StoppableThread const&)
      {
        // Ignores the reference it is given and asks the static function, as code deep in a call
        // chain would have to.
        while (!StoppableThread::isCurrentThreadStopRequested())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawStop = true;
      });
  thread.requestStop();
  thread.join();
  EXPECT_TRUE(sawStop);
}

TEST(StoppableThreadTest, DestructorStopsAndJoinsTheThread)
{
  std::atomic<bool> finished{false};
  {
    StoppableThread thread(
        [&](StoppableThread const& self)
        {
          loopUntilStopped(self);
          // Reached only after the loop has seen the stop. A true value after the block therefore
          // shows that the destructor both requested the stop and waited for the function to end.
          finished = true;
        });
  }
  EXPECT_TRUE(finished);
}

TEST(StoppableThreadTest, AnEscapingExceptionIsLoggedAndEndsTheThread)
{
  Log::ScopedCapture capture;
  StoppableThread thread([](StoppableThread const&) { throw std::runtime_error("disk gone"); });
  // Waits until the thread has ended, so the checks below do not race with the logging of the
  // exception.
  thread.join();
  EXPECT_FALSE(thread.isRunning());
  EXPECT_TRUE(capture.sink().contains(Log::Error, "Core.Threading.StoppableThread",
                                      "Worker thread ended by an exception: disk gone"));
}
