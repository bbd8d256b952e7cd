// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/ThreadPool.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/UsableCpus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <sched.h>

using namespace Tarvonix;
using Threading::ThreadPool;

TEST(ThreadPoolTest, StartsTheRequestedNumberOfWorkersAndAtLeastOneByDefault)
{
  EXPECT_EQ(ThreadPool(3).numThreads(), 3u);
  EXPECT_GE(ThreadPool().numThreads(), 1u);
}

// A pool sized by the machine would start workers that only wait for the CPUs the process may use (taskset, a
// container's cpuset).
TEST(ThreadPoolTest, StartsOneWorkerPerCpuOfTheAffinityMaskByDefault)
{
  // The original mask, put back further down. The change applies to the calling thread, and
  // threads it starts inherit the mask.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int const allowed = CPU_COUNT(&saved);
  EXPECT_EQ(Threading::usableCpuCount(), static_cast<std::size_t>(allowed));
  EXPECT_EQ(ThreadPool().numThreads(), static_cast<std::size_t>(allowed));
  // Two CPUs of the mask (or the one there is): the default pool follows.
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  // Takes the first two CPUs that are set: a mask of {2, 5, 7} becomes {2, 5}, and a mask with a
  // single CPU stays as it is.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &saved))
    {
      CPU_SET(cpu, &narrowed);
      ++taken;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
  // Both values are only stored here and compared after the mask is restored, so the narrowed mask
  // is in force for as short a time as possible.
  std::size_t const usable = Threading::usableCpuCount();
  std::size_t const workers = ThreadPool().numThreads();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable, static_cast<std::size_t>(CPU_COUNT(&narrowed)));
  EXPECT_EQ(workers, usable);
  // With one or two CPUs the narrowed mask can cover the whole machine, and the strict comparison
  // would fail. From three on, at most two workers are always fewer.
  if (std::thread::hardware_concurrency() > 2)
  {
    EXPECT_LT(workers, std::thread::hardware_concurrency()) << "the mask, not the machine";
  }
}

TEST(ThreadPoolTest, RunsEveryTaskIncludingTasksSubmittedByTasks)
{
  ThreadPool pool(4);
  std::atomic<int> count{0};
  for (int i = 0; i < 200; ++i)
    pool.submit(
        [&]
        {
          ++count;
          // Submitted while the outer task is still running, so the pool does not look finished in
          // between. The 200 outer and 200 inner tasks add up to 400.
          pool.submit([&] { ++count; });
        });
  // A timeout of zero means waiting without a limit, not returning at once.
  EXPECT_TRUE(pool.waitUntilFinished(std::chrono::milliseconds(0)));
  EXPECT_EQ(count, 400);
}

TEST(ThreadPoolTest, WaitRethrowsTheFirstExceptionOnceAndTheOtherTasksStillRun)
{
  ThreadPool pool(1); // one worker: tasks run in submission order
  std::atomic<bool> laterTaskRan{false};
  pool.submit([] { throw std::runtime_error("first"); });
  // Has a type the handler below does not catch, so rethrowing this one instead of the first would
  // fail the test.
  pool.submit([] { throw std::logic_error("second"); });
  pool.submit([&] { laterTaskRan = true; });

  try
  {
    pool.waitUntilFinished(std::chrono::milliseconds(0));
    FAIL() << "the task's exception was not rethrown";
  }
  catch (std::runtime_error const& e)
  {
    EXPECT_STREQ(e.what(), "first");
  }
  // The wait rethrows only after all tasks are done, so the last one must have run by now.
  EXPECT_TRUE(laterTaskRan);
  EXPECT_TRUE(pool.waitUntilFinished(std::chrono::milliseconds(0))) << "the exception is cleared once rethrown";
}

TEST(ThreadPoolTest, WaitWithTimeoutReportsUnfinishedTasksAndKeepsTheirExceptionForLater)
{
  // Two workers, so that the failing task can run while the other one is blocked.
  ThreadPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.submit([] { throw std::runtime_error("early failure"); });
  pool.submit([released] { released.wait(); });

  // The blocked task cannot finish before the release, so this wait has to time out. It reports
  // that by returning false and does not throw the failure yet.
  EXPECT_FALSE(pool.waitUntilFinished(std::chrono::milliseconds(20)));
  // Must come before the next wait, which has no limit and would hang on the blocked task.
  release.set_value();
  EXPECT_THROW(pool.waitUntilFinished(std::chrono::milliseconds(0)), std::runtime_error);
}

TEST(ThreadPoolTest, DestructorRunsEveryQueuedTaskBeforeReturning)
{
  // Both live outside the block, because tasks still write to them while the pool is being
  // destroyed.
  std::atomic<bool> slowTaskDone{false};
  std::atomic<int> queuedTasksDone{0};
  {
    ThreadPool pool(1);
    pool.submit(
        [&]
        {
          // Keeps the only worker busy, so the ten tasks below are normally still queued when the
          // destructor starts.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          slowTaskDone = true;
        });
    for (int i = 0; i < 10; ++i)
      pool.submit([&] { ++queuedTasksDone; });
  }
  EXPECT_TRUE(slowTaskDone);
  EXPECT_EQ(queuedTasksDone, 10);
}

TEST(ThreadPoolTest, DestructorLogsAnExceptionNobodyWaitedFor)
{
  Log::ScopedCapture capture;
  {
    ThreadPool pool(1);
    // No wait follows, so the destructor is the last place where this exception can be reported.
    pool.submit([] { throw std::runtime_error("lost result"); });
  }
  EXPECT_TRUE(capture.sink().contains(Log::Error, "Core.Threading.ThreadPool",
                                      "A task failed and nobody waited for it: lost result"));
}

TEST(ThreadPoolTest, ReleasesWhatATaskCapturedBeforeCountingItAsFinished)
{
  ThreadPool pool(2);
  auto resource = std::make_shared<int>(7);
  std::weak_ptr<int> watch = resource;
  // Moves the only strong reference into the task, so the weak pointer expires exactly when the
  // task's captures are destroyed.
  pool.submit([resource = std::move(resource)] { (void)*resource; });
  pool.waitUntilFinished(std::chrono::milliseconds(0));
  // If the pool counted the task as finished before destroying it, the wait could return with the
  // object still alive.
  EXPECT_TRUE(watch.expired());
}
