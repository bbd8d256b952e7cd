// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Timer.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace Tarvonix;

TEST(TimerTest, FormatsDurationsInTheUnitThatSuitsThem)
{
  struct Case
  {
    double milliseconds;
    char const* text;
  };
  // Negative and NaN values count as zero. The unit is chosen after rounding: 999.7 would print as
  // 1000 ms and so becomes 1.000 s, and 59999.9 rounds to 60.000 s and so becomes 1 min 0.000 s.
  // In the last row 123456 is 2 * 60000 plus 3456, which gives 2 min 3.456 s.
  Case const cases[] = {
      {0.0, "0 ms"},
      {-5.0, "0 ms"},
      {std::numeric_limits<double>::quiet_NaN(), "0 ms"},
      {0.25, "0.250 ms"},
      {9.5, "9.500 ms"},
      {12.4, "12 ms"},
      {999.4, "999 ms"},
      {999.7, "1.000 s"},
      {1234.0, "1.234 s"},
      {59999.9, "1 min 0.000 s"},
      {123456.0, "2 min 3.456 s"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(Timer::formatDuration(c.milliseconds), c.text) << c.milliseconds << " ms";
}

TEST(TimerTest, APausedTimerKeepsItsTimeUntilResumedOrReset)
{
  Timer timer;
  EXPECT_TRUE(timer.isRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  timer.pause();
  EXPECT_FALSE(timer.isRunning());
  // Read while paused, so the exact comparisons below are possible.
  double const passed = timer.getPassedMs();
  EXPECT_GE(passed, 2.0) << "the slept time is counted";
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(timer.getPassedMs(), passed) << "no time passes while paused";
  EXPECT_EQ(timer.formatPassed(), Timer::formatDuration(passed));

  timer.resume();
  EXPECT_TRUE(timer.isRunning());
  EXPECT_GE(timer.getPassedMs(), passed) << "resuming adds to the time accumulated so far";

  // Paused again before the reset, because a running timer would start counting at once and the
  // exact zero below could not be expected.
  timer.pause();
  EXPECT_GE(timer.getPassedMsAndReset(), passed);
  EXPECT_EQ(timer.getPassedMs(), 0.0);
  EXPECT_FALSE(timer.isRunning()) << "reset keeps a paused timer paused";
}

TEST(TimerTest, ATimerCreatedPausedStartsAtZeroAndAccumulatesOnlyWhileResumed)
{
  Timer timer(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(timer.getPassedMs(), 0.0);
  EXPECT_EQ(timer.formatPassedAndReset(), "0 ms");

  timer.resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  timer.pause();
  // Only a lower bound, since a sleep may last longer than asked.
  EXPECT_GE(timer.getPassedMs(), 2.0);
}
