// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/ThreadPool.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/UsableCpus.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace Tarvonix::Threading
{
  namespace
  {
    constexpr char const* kThreadPoolCategory = "Core.Threading.ThreadPool";

    std::string describe(std::exception_ptr const& exception)
    {
      try
      {
        std::rethrow_exception(exception);
      }
      catch (std::exception const& e)
      {
        return e.what();
      }
      catch (...)
      {
        return "unknown exception";
      }
    }
  } // namespace

  ThreadPool::ThreadPool(std::size_t numThreads)
  {
    if (numThreads == 0)
      numThreads = usableCpuCount();
    m_threads.reserve(numThreads);
    for (std::size_t i = 0; i < numThreads; ++i)
    {
      try
      {
        m_threads.emplace_back([this] { workerLoop(); });
      }
      catch (std::system_error const& e)
      {
        // Fewer workers only cost speed; without any, submit() falls back to running tasks itself.
        Log::write(Log::Warning, kThreadPoolCategory, "Started only {} of {} worker threads: {}", m_threads.size(),
                   numThreads, e.what());
        break;
      }
    }
  }

  ThreadPool::~ThreadPool()
  {
    {
      std::unique_lock lock(m_mutex);
      m_allDone.wait(lock, [this] { return m_unfinished == 0; });
      m_stopping = true;
    }
    m_taskAvailable.notify_all();
    for (std::thread& thread : m_threads)
      thread.join();
    // Nobody is left to receive it, but it must not vanish silently.
    if (m_firstException)
      Log::write(Log::Error, kThreadPoolCategory, "A task failed and nobody waited for it: {}",
                 describe(m_firstException));
  }

  void ThreadPool::submit(std::function<void()> task)
  {
    if (!task)
      return;
    if (m_threads.empty())
    {
      {
        std::lock_guard lock(m_mutex);
        ++m_unfinished;
      }
      runTask(task);
      return;
    }
    bool wakeWorker = false;
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(task));
      ++m_unfinished;
      // Busy workers look at the queue before they sleep again; waking costs a system call.
      wakeWorker = m_idleWorkers > 0;
    }
    if (wakeWorker)
      m_taskAvailable.notify_one();
  }

  bool ThreadPool::waitUntilFinished(std::chrono::milliseconds timeout)
  {
    std::unique_lock lock(m_mutex);
    auto const done = [this] { return m_unfinished == 0; };
    if (timeout.count() <= 0)
      m_allDone.wait(lock, done);
    else if (!m_allDone.wait_for(lock, timeout, done))
      return false;
    if (std::exception_ptr exception = std::exchange(m_firstException, nullptr))
      std::rethrow_exception(exception);
    return true;
  }

  void ThreadPool::workerLoop()
  {
    while (true)
    {
      std::function<void()> task;
      {
        std::unique_lock lock(m_mutex);
        ++m_idleWorkers;
        m_taskAvailable.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_idleWorkers;
        if (m_queue.empty())
          return; // stopping, and the destructor made sure nothing is left
        task = std::move(m_queue.front());
        m_queue.pop_front();
      }
      runTask(task);
    }
  }

  void ThreadPool::runTask(std::function<void()>& task)
  {
    std::exception_ptr exception;
    try
    {
      task();
    }
    catch (...)
    {
      exception = std::current_exception();
    }
    // The task's captures are released before it counts as finished, so that a waiter may rely on
    // everything the task owned being gone.
    task = nullptr;

    bool allDone = false;
    {
      std::lock_guard lock(m_mutex);
      if (exception && !m_firstException)
        m_firstException = exception;
      allDone = --m_unfinished == 0;
    }
    if (allDone)
      m_allDone.notify_all();
  }
} // namespace Tarvonix::Threading
