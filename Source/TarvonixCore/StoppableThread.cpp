// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/StoppableThread.h"

#include "TarvonixCore/Log.h"

#include <exception>

namespace Tarvonix::Threading
{
  namespace
  {
    constexpr char const* kStoppableThreadCategory = "Core.Threading.StoppableThread";

    /// The stoppable thread that runs on this thread, so that deeply nested code can poll for a
    /// stop without being handed the thread object.
    thread_local StoppableThread const* t_currentThread = nullptr;
  } // namespace

  StoppableThread::StoppableThread(Function function)
  {
    // A failure to start the thread propagates as std::system_error: the caller has no worker then.
    m_thread = std::thread([this, function = std::move(function)] { run(function); });
  }

  StoppableThread::~StoppableThread()
  {
    requestStop();
    // Destroyed by its own function: joining would wait forever, so the thread is let go instead.
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id())
      m_thread.detach();
    join();
  }

  bool StoppableThread::isStopRequested() const
  {
    if (m_stopRequested.load(std::memory_order_acquire))
      return true;
    std::atomic<bool> const* signal = m_signalRef.load(std::memory_order_acquire);
    return signal && signal->load(std::memory_order_acquire);
  }

  void StoppableThread::join()
  {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
      m_thread.join();
  }

  bool StoppableThread::isCurrentThreadStopRequested()
  {
    return t_currentThread && t_currentThread->isStopRequested();
  }

  void StoppableThread::run(Function const& function)
  {
    t_currentThread = this;
    try
    {
      if (function)
        function(*this);
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Error, kStoppableThreadCategory, "Worker thread ended by an exception: {}", e.what());
    }
    catch (...)
    {
      Log::write(Log::Error, kStoppableThreadCategory, "Worker thread ended by an unknown exception");
    }
    t_currentThread = nullptr;
    m_running.store(false, std::memory_order_release);
  }
} // namespace Tarvonix::Threading
