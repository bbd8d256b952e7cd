// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Progress.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Tarvonix
{
  // Keeps a list of open tasks and turns changes to them into notifications. A task attaches
  // itself in its constructor and detaches in its destructor; its setters compare the old and new
  // value and, on a difference, go through the task's progress pointer to the observer hook and
  // then the signal. The task list and each task's texts have separate mutexes and the counters
  // are atomic. Notification runs after those locks are released, so an observer may call back
  // into `tasks()` or `fraction()`, as the logging variant does.
  Progress::~Progress()
  {
    std::lock_guard lock(m_mutex);
    // Clearing the back pointers makes a surviving task skip its detach and its notifications
    // instead of reaching a destroyed progress.
    for (Task* task : m_tasks)
      task->m_progress.store(nullptr, std::memory_order_release);
  }

  std::unique_ptr<Progress::Task> Progress::addTask(int numSteps, std::string const& description)
  {
    return std::make_unique<Task>(this, numSteps, description);
  }

  void Progress::cancel()
  {
    m_canceled.store(true, std::memory_order_release);
    notifyChanged();
  }

  void Progress::resetCanceled()
  {
    // Only the shared flag is lowered: a task stopped through its own `cancel()` stays cancelled,
    // and observers are not notified.
    m_canceled.store(false, std::memory_order_release);
  }

  std::vector<Progress::TaskState> Progress::tasks() const
  {
    // A task's destructor needs this mutex to detach, so the listed tasks stay alive during the
    // loop. The lock order is this mutex, then a task's text mutex; the setters release the latter
    // before they notify.
    std::lock_guard lock(m_mutex);
    std::vector<TaskState> states;
    states.reserve(m_tasks.size());
    for (Task const* task : m_tasks)
      states.push_back(task->state());
    return states;
  }

  std::string Progress::detail() const
  {
    std::lock_guard lock(m_mutex);
    for (auto task = m_tasks.rbegin(); task != m_tasks.rend(); ++task)
      if (std::string detail = (*task)->detail(); !detail.empty())
        return detail;
    return {};
  }

  double Progress::fraction() const
  {
    double result = 0.0;
    // The share of the whole that the next task covers. With an outer task at 1 of 4 and an inner
    // one at 1 of 2, the result is 0.25, the scale drops to 0.25, and the inner task adds 0.125
    // for 0.375.
    double scale = 1.0;
    std::lock_guard lock(m_mutex);
    for (Task const* task : m_tasks)
    {
      int const numSteps = task->numSteps();
      if (numSteps <= 0)
        continue;
      int const step = std::clamp(task->currentStep(), 0, numSteps);
      result += scale * step / numSteps;
      // A finished task leaves no step for nested tasks to refine.
      if (step == numSteps)
        break;
      scale /= numSteps;
    }
    return std::clamp(result, 0.0, 1.0);
  }

  void Progress::attach(Task* task)
  {
    {
      // The scope ends the lock before notifying, because the mutex is not recursive and an
      // observer that calls `tasks()` would deadlock.
      std::lock_guard lock(m_mutex);
      m_tasks.push_back(task);
    }
    notifyChanged();
  }

  void Progress::detach(Task* task)
  {
    {
      std::lock_guard lock(m_mutex);
      std::erase(m_tasks, task);
    }
    notifyChanged();
  }

  void Progress::notifyChanged()
  {
    onTasksChanged();
    tasksChanged.emitSignal();
  }

  Progress::Task::Task(Progress* progress, int numSteps, std::string description)
    : m_progress(progress)
    , m_numSteps(std::max(0, numSteps))
    , m_description(std::move(description))
  {
    // Attaching notifies at once, so it waits for the constructor body, where the members an
    // observer may read are initialised.
    if (progress)
      progress->attach(this);
  }

  Progress::Task::~Task()
  {
    if (Progress* progress = m_progress.load(std::memory_order_acquire))
      progress->detach(this);
  }

  void Progress::Task::setDescription(std::string description)
  {
    {
      std::lock_guard lock(m_descriptionMutex);
      if (m_description == description)
        return;
      m_description = std::move(description);
    }
    notifyChanged();
  }

  std::string Progress::Task::description() const
  {
    std::lock_guard lock(m_descriptionMutex);
    return m_description;
  }

  void Progress::Task::setDetail(std::string detail)
  {
    {
      std::lock_guard lock(m_descriptionMutex);
      if (m_detail == detail)
        return;
      m_detail = std::move(detail);
    }
    notifyChanged();
  }

  std::string Progress::Task::detail() const
  {
    std::lock_guard lock(m_descriptionMutex);
    return m_detail;
  }

  void Progress::Task::setNumSteps(int numSteps)
  {
    // `exchange` stores the new count and returns the old one in a single step, so two threads
    // that set the same count cause one notification, not two.
    if (m_numSteps.exchange(std::max(0, numSteps), std::memory_order_relaxed) != std::max(0, numSteps))
      notifyChanged();
  }

  void Progress::Task::setCurrentStep(int step)
  {
    if (m_currentStep.exchange(step, std::memory_order_relaxed) != step)
      notifyChanged();
  }

  void Progress::Task::incrementStep(int steps)
  {
    if (steps == 0)
      return;
    // An atomic add keeps steps from concurrent workers, which reading and then setting the
    // counter could lose.
    m_currentStep.fetch_add(steps, std::memory_order_relaxed);
    notifyChanged();
  }

  void Progress::Task::setCancelable(bool cancelable)
  {
    if (m_cancelable.exchange(cancelable, std::memory_order_relaxed) != cancelable)
      notifyChanged();
  }

  bool Progress::Task::wasCanceled() const
  {
    if (m_canceled.load(std::memory_order_acquire))
      return true;
    Progress const* progress = m_progress.load(std::memory_order_acquire);
    return progress && progress->isCanceled();
  }

  Progress::TaskState Progress::Task::state() const
  {
    // The fields are read one after another, so the snapshot may mix moments while another thread
    // changes the task.
    return {description(), currentStep(), numSteps(), isCancelable()};
  }

  void Progress::Task::notifyChanged()
  {
    if (Progress* progress = m_progress.load(std::memory_order_acquire))
      progress->notifyChanged();
  }

  LoggingProgress::LoggingProgress(int percentStep, std::string category)
    : m_percentStep(std::max(1, percentStep))
    , m_category(std::move(category))
  {
  }

  LoggingProgress::~LoggingProgress() = default;

  void LoggingProgress::onTasksChanged()
  {
    // Both reads lock the base class's mutex and finish before this class's own mutex is taken, so
    // the two are never nested.
    std::vector<TaskState> const states = tasks();
    int const percent = static_cast<int>(std::floor(fraction() * 100.0));
    std::string description;
    // The last non-empty description wins, so an unnamed inner task leaves the outer task's text
    // in place.
    for (TaskState const& state : states)
      if (!state.description.empty())
        description = state.description;

    std::lock_guard lock(m_mutex);
    if (states.empty())
    {
      // -1 stands for nothing logged yet, which makes the next run log its first state.
      m_lastPercent = -1;
      m_lastDescription.clear();
      return;
    }
    // With a step of 10 and 20% logged last, 25% stays silent while 30% is logged; so is a fall to
    // 10%.
    bool const moved = m_lastPercent < 0 || std::abs(percent - m_lastPercent) >= m_percentStep;
    // Reaching 100% is logged even when the last line was at 95% and the step is 10, but not
    // repeated while it stays there.
    bool const finished = percent == 100 && m_lastPercent != 100;
    if (description == m_lastDescription && !moved && !finished)
      return;
    m_lastPercent = percent;
    m_lastDescription = description;
    Log::write(Log::Info, m_category, "{}: {}%", description.empty() ? "Progress" : description, percent);
  }
} // namespace Tarvonix
