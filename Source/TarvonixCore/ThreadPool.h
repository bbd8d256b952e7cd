// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/NotCopyable.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Tarvonix::Threading
{
  /// A fixed set of worker threads that run submitted tasks in submission order (several at once).
  ///
  /// An exception thrown by a task does not end its worker: the first one is kept and rethrown by the
  /// next `waitUntilFinished` that sees all tasks done. The destructor runs every task still queued,
  /// then joins the workers; it never throws.
  class TARVONIX_CORE_EXPORT ThreadPool : private Utils::NotCopyable
  {
  public:
    /// Starts `numThreads` workers; 0 means one per CPU the process may use (`usableCpuCount`). At least one worker is started
    /// when the system allows; should no thread start at all, tasks run on the submitting thread.
    explicit ThreadPool(std::size_t numThreads = 0);
    ~ThreadPool();

    /// Queues a task. Tasks may submit further tasks.
    void submit(std::function<void()> task);

    /// Waits until every submitted task has finished, at most `timeout` (0: without limit).
    /// Returns whether all tasks are done. When they are and a task threw, the first exception is
    /// rethrown and forgotten. Must not be called from a task of the same pool (it would wait on itself).
    bool waitUntilFinished(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

    /// Number of worker threads.
    std::size_t numThreads() const { return m_threads.size(); }

  private:
    void workerLoop();
    void runTask(std::function<void()>& task);

    mutable std::mutex m_mutex;
    std::condition_variable m_taskAvailable;
    std::condition_variable m_allDone;
    std::deque<std::function<void()>> m_queue;
    std::size_t m_unfinished = 0; ///< queued plus running tasks
    std::size_t m_idleWorkers = 0;
    bool m_stopping = false;
    std::exception_ptr m_firstException;
    std::vector<std::thread> m_threads;
  };
} // namespace Tarvonix::Threading
