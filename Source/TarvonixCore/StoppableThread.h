// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/NotCopyable.h"

#include <atomic>
#include <functional>
#include <thread>

namespace Tarvonix::Threading
{
  /// A worker thread that is asked, not forced, to stop: the function it runs polls
  /// `isStopRequested()` and returns early.
  ///
  /// The thread starts in the constructor. The running flag is true from construction until the
  /// function has returned. An exception escaping the function is logged (category
  /// "Core.Threading.StoppableThread") and ends the thread. The destructor requests a stop and joins.
  class TARVONIX_CORE_EXPORT StoppableThread : private Utils::NotCopyable
  {
  public:
    using Function = std::function<void(StoppableThread const&)>;

    explicit StoppableThread(Function function);
    ~StoppableThread();

    void requestStop() { m_stopRequested.store(true, std::memory_order_release); }
    /// True once `requestStop` was called or the flag given to `setSignalRef` became true.
    bool isStopRequested() const;
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }

    /// Adds an external flag that reads as a stop request when true (for example a shutdown flag
    /// shared by several workers). The flag must outlive this object; null removes it.
    void setSignalRef(std::atomic<bool>* flag) { m_signalRef.store(flag, std::memory_order_release); }

    /// Waits for the function to return. Does nothing when called a second time or from the
    /// thread itself.
    void join();

    /// For code that runs on a stoppable thread but has no reference to it: whether the stoppable
    /// thread this function is called on was asked to stop. False on any other thread.
    static bool isCurrentThreadStopRequested();

  private:
    void run(Function const& function);

    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_running{true};
    std::atomic<std::atomic<bool>*> m_signalRef{nullptr};
    std::thread m_thread; // last: started once the flags above exist
  };
} // namespace Tarvonix::Threading
