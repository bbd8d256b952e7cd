// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Progress.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Tarvonix;

TEST(ProgressTest, CancellingTheProgressReachesEveryTaskUntilReset)
{
  Progress progress;
  // One task comes from addTask() and one is constructed directly with the progress. Both must see
  // its cancellation.
  auto outer = progress.addTask(3, "Registering...");
  Progress::Task inner(&progress, 10, "Optimizing...");
  EXPECT_FALSE(outer->wasCanceled());

  progress.cancel();
  EXPECT_TRUE(progress.isCanceled());
  EXPECT_TRUE(outer->wasCanceled());
  EXPECT_TRUE(inner.wasCanceled());
  // This task is a temporary and closes again at the end of the statement.
  EXPECT_TRUE(progress.addTask(1, "late")->wasCanceled()) << "a task opened after the cancellation sees it too";

  // Both open tasks read as not cancelled again, so the cancellation is kept by the progress and
  // not copied into the tasks.
  progress.resetCanceled();
  EXPECT_FALSE(outer->wasCanceled());
  EXPECT_FALSE(inner.wasCanceled());
}

TEST(ProgressTest, CancellingOneTaskLeavesTheProgressAndOtherTasksAlone)
{
  Progress progress;
  auto first = progress.addTask(1, "first");
  auto second = progress.addTask(1, "second");
  // The flag of a task stays its own: it is passed neither up to the progress nor across to its
  // sibling.
  first->cancel();
  EXPECT_TRUE(first->wasCanceled());
  EXPECT_FALSE(second->wasCanceled());
  EXPECT_FALSE(progress.isCanceled());
}

TEST(ProgressTest, AFreeStandingTaskCountsStepsAndReportsOnlyItsOwnCancellation)
{
  // Without a progress a task still keeps its own step count and its own cancel flag.
  Progress::Task task(nullptr, 0, "Preparing...");
  EXPECT_EQ(task.progress(), nullptr);
  task.setNumSteps(63);
  // setCurrentStep() replaces the count and incrementStep() adds to it, by 1 unless told
  // otherwise: 5 + 1 + 4 = 10.
  task.setCurrentStep(5);
  task.incrementStep();
  task.incrementStep(4);
  EXPECT_EQ(task.currentStep(), 10);
  EXPECT_EQ(task.numSteps(), 63);
  // A negative number of steps is stored as 0.
  task.setNumSteps(-2);
  EXPECT_EQ(task.numSteps(), 0);
  EXPECT_FALSE(task.wasCanceled());
  task.cancel();
  EXPECT_TRUE(task.wasCanceled());
}

TEST(ProgressTest, ListsOpenTasksOutermostFirstAndForgetsClosedOnes)
{
  Progress progress;
  auto outer = progress.addTask(4, "Registering...");
  {
    auto inner = progress.addTask(2, "Descriptors");
    inner->setCancelable(true);
    inner->setCurrentStep(1);
    // The numbers are the current step and the step count, the flag tells whether the task can be
    // cancelled. The outer task didn't ask for that and reports false.
    std::vector<Progress::TaskState> const expected = {{"Registering...", 0, 4, false}, {"Descriptors", 1, 2, true}};
    EXPECT_EQ(progress.tasks(), expected);
  }
  outer->setDescription("Finishing");
  std::vector<Progress::TaskState> const expected = {{"Finishing", 0, 4, false}};
  EXPECT_EQ(progress.tasks(), expected);
  // Destroying a task closes it, which is why tasks are held by pointers or in blocks here.
  outer.reset();
  EXPECT_TRUE(progress.tasks().empty());
}

TEST(ProgressTest, NestedTasksRefineTheCurrentStepOfTheTaskAroundThem)
{
  struct Case
  {
    std::vector<std::pair<int, int>> stepsOfTasks; ///< (current step, number of steps), outermost first
    double fraction;
  };
  // Each task fills one step of the task around it. For {1, 4} and {1, 2} that is 1/4 + 1/4 * 1/2
  // = 0.375. For three tasks {0, 2}, {1, 2}, {1, 2} it is 0 + 1/2 * (1/2 + 1/2 * 1/2) = 0.375.
  Case const cases[] = {
      {{}, 0.0},
      {{{1, 4}}, 0.25},
      {{{1, 4}, {1, 2}}, 0.375},
      {{{0, 2}, {1, 2}, {1, 2}}, 0.375},
      {{{1, 4}, {0, 0}, {1, 2}}, 0.375}, // a task without steps is transparent
      {{{4, 4}, {1, 2}}, 1.0},           // nothing left to refine in a finished task
      {{{9, 4}}, 1.0},                   // steps beyond the count are clamped
      {{{-3, 4}}, 0.0},
  };
  for (Case const& c : cases)
  {
    Progress progress;
    // Holds all tasks of the row open at once; each one added is nested in those before it.
    std::vector<std::unique_ptr<Progress::Task>> tasks;
    for (auto const& [step, numSteps] : c.stepsOfTasks)
    {
      tasks.push_back(progress.addTask(numSteps, ""));
      tasks.back()->setCurrentStep(step);
    }
    EXPECT_DOUBLE_EQ(progress.fraction(), c.fraction) << "with " << c.stepsOfTasks.size() << " tasks";
  }
}

TEST(ProgressTest, SignalsEveryChangeButNotRepeatedValues)
{
  Progress progress;
  int changes = 0;
  progress.tasksChanged.connect([&] { ++changes; });

  auto task = progress.addTask(10, "a"); // opened
  task->setCurrentStep(2);
  task->setCurrentStep(2); // unchanged
  task->incrementStep();
  task->setNumSteps(10);     // unchanged
  task->setDescription("a"); // unchanged
  task->setDescription("b");
  progress.cancel();
  task.reset(); // closed
  // The six are opening, step 2, step 3, description "b", the cancellation and closing.
  EXPECT_EQ(changes, 6);
}

TEST(ProgressTest, TheDetailIsThatOfTheInnermostTaskThatHasOneAndSignalsOnlyChanges)
{
  Progress progress;
  int changes = 0;
  progress.tasksChanged.connect([&] { ++changes; });
  EXPECT_EQ(progress.detail(), "");
  auto outer = progress.addTask(2, "Frames");
  outer->setDetail("frame 1 of 2");
  {
    auto inner = progress.addTask(100, "Registering...");
    EXPECT_EQ(progress.detail(), "frame 1 of 2") << "a task without detail passes the outer one's through";
    // Opening the tasks and setting the outer detail have signalled already, so the count starts
    // again at 0 to see the inner detail alone.
    changes = 0;
    inner->setDetail("12 evaluations, value 0.5");
    inner->setDetail("12 evaluations, value 0.5"); // unchanged
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(inner->detail(), "12 evaluations, value 0.5");
    EXPECT_EQ(progress.detail(), "12 evaluations, value 0.5");
  }
  // The inner task is closed by now, so its detail is gone and the outer one shows again.
  EXPECT_EQ(progress.detail(), "frame 1 of 2");
  outer.reset();
  EXPECT_EQ(progress.detail(), "");
}

TEST(ProgressTest, StepsFromManyThreadsAreAllCounted)
{
  Progress progress;
  auto task = progress.addTask(4000, "parallel");
  {
    // The end of this block joins the workers, so all 4 * 1000 steps are counted before they are
    // read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back(
          [&]
          {
            for (int i = 0; i < 1000; ++i)
              task->incrementStep();
          });
  }
  EXPECT_EQ(task->currentStep(), 4000);
  EXPECT_DOUBLE_EQ(progress.fraction(), 1.0);
}

TEST(ProgressTest, ATaskThatOutlivesItsProgressIsDetached)
{
  // Held by pointer so that it can be destroyed before its task.
  auto progress = std::make_unique<Progress>();
  auto task = progress->addTask(2, "orphan");
  // Cancelled before it is destroyed: the task reads false afterwards, so the flag went away with
  // the progress.
  progress->cancel();
  progress.reset();
  EXPECT_EQ(task->progress(), nullptr);
  EXPECT_FALSE(task->wasCanceled());
  task->incrementStep(); // must not reach the destroyed progress
}

TEST(LoggingProgressTest, LogsTheDescriptionEveryGivenPercentage)
{
  // There is no fixture here, so the level is saved and put back by hand.
  int const savedLevel = Log::g_globalLevel;
  Log::g_globalLevel = Log::Info;
  Log::ScopedCapture capture;
  {
    // At 25 percent, 100 single steps give five lines, for 0, 25, 50, 75 and 100.
    LoggingProgress progress(25);
    auto task = progress.addTask(100, "Registering...");
    for (int i = 0; i < 100; ++i)
      task->incrementStep();
    // A new description is logged at once with the percentage reached, although no further 25
    // percent have passed.
    task->setDescription("Writing");
  }
  Log::g_globalLevel = savedLevel;

  // The task and its progress are closed by now, so a line logged on closing would show up as an
  // extra message.
  std::vector<std::string> messages;
  for (Log::Record const& record : capture.sink().records())
  {
    EXPECT_EQ(record.level, Log::Info);
    EXPECT_EQ(record.category, "Core.Progress");
    messages.push_back(record.message);
  }
  std::vector<std::string> const expected = {"Registering...: 0%",  "Registering...: 25%",  "Registering...: 50%",
                                             "Registering...: 75%", "Registering...: 100%", "Writing: 100%"};
  EXPECT_EQ(messages, expected);
}
