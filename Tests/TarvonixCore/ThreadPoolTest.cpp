// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/ThreadPool.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

using namespace Tarvonix;
using Threading::ThreadPool;

TEST(ThreadPoolTest, StartsTheRequestedNumberOfWorkersAndAtLeastOneByDefault)
{
  EXPECT_EQ(ThreadPool(3).numThreads(), 3u);
  EXPECT_GE(ThreadPool().numThreads(), 1u);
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
          pool.submit([&] { ++count; });
        });
  EXPECT_TRUE(pool.waitUntilFinished(std::chrono::milliseconds(0)));
  EXPECT_EQ(count, 400);
}

TEST(ThreadPoolTest, WaitRethrowsTheFirstExceptionOnceAndTheOtherTasksStillRun)
{
  ThreadPool pool(1); // one worker: tasks run in submission order
  std::atomic<bool> laterTaskRan{false};
  pool.submit([] { throw std::runtime_error("first"); });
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
  EXPECT_TRUE(laterTaskRan);
  EXPECT_TRUE(pool.waitUntilFinished(std::chrono::milliseconds(0))) << "the exception is cleared once rethrown";
}

TEST(ThreadPoolTest, WaitWithTimeoutReportsUnfinishedTasksAndKeepsTheirExceptionForLater)
{
  ThreadPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.submit([] { throw std::runtime_error("early failure"); });
  pool.submit([released] { released.wait(); });

  EXPECT_FALSE(pool.waitUntilFinished(std::chrono::milliseconds(20)));
  release.set_value();
  EXPECT_THROW(pool.waitUntilFinished(std::chrono::milliseconds(0)), std::runtime_error);
}

TEST(ThreadPoolTest, DestructorRunsEveryQueuedTaskBeforeReturning)
{
  std::atomic<bool> slowTaskDone{false};
  std::atomic<int> queuedTasksDone{0};
  {
    ThreadPool pool(1);
    pool.submit(
        [&]
        {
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
  pool.submit([resource = std::move(resource)] { (void)*resource; });
  pool.waitUntilFinished(std::chrono::milliseconds(0));
  EXPECT_TRUE(watch.expired());
}
