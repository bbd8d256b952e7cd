// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/NotCopyable.h"
#include "TarvonixCore/Signal.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tarvonix
{
  /// Where a long computation reports how far it got, and where it learns that the user cancelled it.
  ///
  /// An algorithm opens tasks on the progress it was given; a task has a description, a number of steps
  /// and a current step. Tasks opened while others are open count as nested in them: the innermost task
  /// refines the current step of the one opened before it (see `fraction`). Front ends observe the
  /// progress through `tasksChanged` or by overriding `onTasksChanged`.
  ///
  /// Tasks may be changed from any thread. The progress must outlive the use of its tasks from other
  /// threads; a task that outlives its progress on the same thread is harmless (it is detached).
  class TARVONIX_CORE_EXPORT Progress : private Utils::NotCopyable
  {
  public:
    class Task;

    /// Snapshot of one open task.
    struct TaskState
    {
      std::string description;
      int currentStep = 0;
      int numSteps = 0;
      bool cancelable = false;

      bool operator==(TaskState const&) const = default;
    };

    Progress() = default;
    virtual ~Progress();

    /// Opens a task on this progress; it closes when the returned object is destroyed.
    std::unique_ptr<Task> addTask(int numSteps, std::string const& description);

    /// Asks every task, open now or opened later, to stop: their `wasCanceled()` becomes true.
    void cancel();
    bool isCanceled() const { return m_canceled.load(std::memory_order_acquire); }
    /// Makes the progress usable for a new run after a cancellation.
    void resetCanceled();

    /// The open tasks, outermost (oldest) first.
    std::vector<TaskState> tasks() const;
    /// The detail (`Task::setDetail`) of the innermost open task that has one; empty when none has.
    std::string detail() const;

    /// Overall completion in [0, 1]: the outermost task's step fraction, refined by the tasks nested in
    /// it (with steps s0 of n0 and s1 of n1 the result is (s0 + s1 / n1) / n0). A task without steps
    /// adds nothing and passes its nested tasks through unscaled. 0 when no task is open.
    double fraction() const;

    /// Emitted after a task was opened, closed or changed (and after cancel), on the thread that made the
    /// change, after `onTasksChanged`. No lock of the progress is held during the emission.
    Signal<> tasksChanged;

  protected:
    /// Hook for subclasses, called like `tasksChanged`; possibly from several threads at once.
    virtual void onTasksChanged() {}

  private:
    friend class Task;

    void attach(Task* task);
    void detach(Task* task);
    void notifyChanged();

    mutable std::mutex m_mutex;
    std::vector<Task*> m_tasks; ///< open tasks in opening order; not owned
    std::atomic<bool> m_canceled{false};
  };

  /// One unit of work reported on a progress. Counters are atomic, so workers may step it concurrently.
  /// Closing happens in the destructor.
  class TARVONIX_CORE_EXPORT Progress::Task : private Utils::NotCopyable
  {
  public:
    /// Opens a task on `progress`, or a free-standing one when `progress` is null (it then reports only
    /// its own cancellation).
    Task(Progress* progress, int numSteps, std::string description);
    ~Task();

    void setDescription(std::string description);
    std::string description() const;
    /// Sets a short status that front ends may show beside the steps, e.g. "57 evaluations, value 0.93".
    void setDetail(std::string detail);
    std::string detail() const;

    /// Negative values are taken as 0.
    void setNumSteps(int numSteps);
    int numSteps() const { return m_numSteps.load(std::memory_order_relaxed); }
    /// The current step is not limited to `numSteps`; `fraction` clamps it.
    void setCurrentStep(int step);
    void incrementStep(int steps = 1);
    int currentStep() const { return m_currentStep.load(std::memory_order_relaxed); }

    /// Whether a front end should offer to cancel this task. A hint only: cancellation through the
    /// progress reaches every task. False by default.
    void setCancelable(bool cancelable);
    bool isCancelable() const { return m_cancelable.load(std::memory_order_relaxed); }

    /// Cancels this task alone.
    void cancel() { m_canceled.store(true, std::memory_order_release); }
    /// Whether this task or its progress was cancelled; the algorithm polls it between steps.
    bool wasCanceled() const;

    /// The progress the task reports to; null for a free-standing task or after the progress was destroyed.
    Progress* progress() const { return m_progress.load(std::memory_order_acquire); }

    TaskState state() const;

  private:
    friend class Progress;

    void notifyChanged();

    std::atomic<Progress*> m_progress;
    std::atomic<int> m_numSteps;
    std::atomic<int> m_currentStep{0};
    std::atomic<bool> m_cancelable{false};
    std::atomic<bool> m_canceled{false};
    mutable std::mutex m_descriptionMutex;
    std::string m_description;
    std::string m_detail;
  };

  /// Progress for command-line hosts: writes "<description>: <n>%" to the log at info level whenever the
  /// innermost description changes, the overall completion moved by at least `percentStep` points, or it
  /// reached 100%.
  class TARVONIX_CORE_EXPORT LoggingProgress final : public Progress
  {
  public:
    explicit LoggingProgress(int percentStep = 10, std::string category = "Core.Progress");
    ~LoggingProgress() override;

  protected:
    void onTasksChanged() override;

  private:
    std::mutex m_mutex;
    int const m_percentStep;
    std::string const m_category;
    int m_lastPercent = -1;
    std::string m_lastDescription;
  };
} // namespace Tarvonix
