// SPDX-License-Identifier: Apache-2.0
#include "App/run/TerminalProgress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using Tarvonix::Progress;
using Tarvonix::App::TerminalProgress;

namespace
{
  /// A stream in memory (a temporary file) that the progress draws on.
  class Terminal
  {
  public:
    // The stream stays owned by this object, which the tests declare before the progress so that
    // it is still open when the progress is destroyed.
    std::FILE* stream() const { return m_file.get(); }

    // Reads the file from its start, so a test can look at any moment of a run. Reading until the
    // end is met leaves the position after the last byte: later drawing is appended, and C allows
    // a write straight after a read only there or after a repositioning.
    std::string text() const
    {
      std::fflush(m_file.get());
      std::rewind(m_file.get());
      std::string result;
      for (int c = std::fgetc(m_file.get()); c != EOF; c = std::fgetc(m_file.get()))
        result += static_cast<char>(c);
      return result;
    }

    /// What a terminal shows last on each line: the part after the last carriage return.
    std::vector<std::string> lines() const
    {
      // A newline completes a line and a carriage return drops what stood on it, so "a 10%", a
      // return, "a 20%" and a newline give the single line "a 20%". Blanks at the end are kept,
      // which is why the tests compare through trimmedRight.
      std::vector<std::string> result;
      std::string line;
      for (char c : text())
      {
        if (c == '\n')
          result.push_back(line), line.clear();
        else if (c == '\r')
          line.clear();
        else
          line += c;
      }
      // A bar still being drawn has no newline yet and counts as the last line. Text that ends
      // with a newline adds no empty line.
      if (!line.empty())
        result.push_back(line);
      return result;
    }

  private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_file{std::tmpfile(), &std::fclose};
  };

  std::string trimmedRight(std::string text)
  {
    // For a text that is empty or all blanks the search returns npos, and npos + 1 wraps to 0, so
    // the whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }

  // The bar has thirty cells, and the percentage is right-aligned in three columns after a blank:
  // "] 100%", but "]  30%" and "]   0%".
  std::string const kFullBar = "[" + std::string(30, '#') + "] 100%";
} // namespace

// The work stops at 120 of 1000 steps, which is 12 %, yet closing the task has to fill the bar.
// Destroying the task's handle is what closes it, hence the inner blocks.
TEST(TerminalProgress, ARunThatEndsBeforeItsLastStepEndsItsBarAtHundredPercentWithTheLastDetail)
{
  Terminal terminal;
  TerminalProgress progress(terminal.stream());
  {
    auto task = progress.addTask(1000, "Registering...");
    for (int evaluation = 1; evaluation <= 120; ++evaluation)
    {
      task->setCurrentStep(evaluation);
      task->setDetail(std::to_string(evaluation) + " evaluations, value 0.9");
    }
  }
  std::vector<std::string> const lines = terminal.lines();
  // One line for 120 updates: the default style draws over itself even though the stream is a
  // file.
  ASSERT_EQ(lines.size(), 1u) << terminal.text();
  EXPECT_EQ(trimmedRight(lines.back()), "Registering... " + kFullBar + "  120 evaluations, value 0.9");
  EXPECT_EQ(terminal.text().back(), '\n') << "the finished bar ends its line";

  // The next run draws a bar of its own below.
  {
    auto task = progress.addTask(10, "Affine");
    task->setCurrentStep(1);
  }
  EXPECT_EQ(terminal.lines().size(), 2u);
  EXPECT_EQ(trimmedRight(terminal.lines().back()), "Affine " + kFullBar);
}

// Step 3 of 10 fills 9 of the 30 cells, so the bar must stay at 30 % with its detail, whatever the
// later steps report.
TEST(TerminalProgress, ACancelledRunEndsItsBarWhereTheWorkStoppedAndSaysSo)
{
  // On a terminal and off it (a file, a pipe), with the levels still to come nested in the run's task or as tasks of
  // their own after it: they wind down quickly after the stop, and nothing after the stop shows more done.
  std::string const stoppedBar =
      "Registering... [" + std::string(9, '#') + std::string(21, ' ') + "]  30%  57 evaluations";
  for (TerminalProgress::Style const style : {TerminalProgress::Style::RedrawnBar, TerminalProgress::Style::LinePerTenth})
    for (bool const levelsApart : {false, true})
    {
      SCOPED_TRACE(std::string(style == TerminalProgress::Style::RedrawnBar ? "a terminal" : "a file") +
                   (levelsApart ? ", levels as tasks of their own" : ", levels nested"));
      Terminal terminal;
      TerminalProgress progress(terminal.stream(), std::chrono::milliseconds(0), style);
      {
        auto task = progress.addTask(10, "Registering...");
        task->setCurrentStep(3);
        task->setDetail("57 evaluations");
        // The order matters: step and detail are set before the stop, so they are what the closing
        // line must show.
        progress.cancel(); // Ctrl-C
        if (!levelsApart)
        {
          // Without the stop, this level and the outer step after it would carry the bar to 100 %
          // and show the level's own description.
          auto level = progress.addTask(5, "Registering level 5 of 5...");
          level->setCurrentStep(5);
          task->setCurrentStep(10);
        }
      }
      if (levelsApart)
      {
        // The first task is closed by now, so this one is outermost. The cancelled state outlives
        // the task that was running, and the new task must print nothing.
        auto level = progress.addTask(5, "Registering level 5 of 5...");
        level->setCurrentStep(5);
      }
      std::vector<std::string> const lines = terminal.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(trimmedRight(lines.back()), stoppedBar + ", stopped") << terminal.text();
      // Looks at each printed line and not just the last, since off a terminal earlier lines
      // remain visible.
      for (std::string const& line : lines)
      {
        EXPECT_EQ(line.find("100%"), std::string::npos) << terminal.text();
        EXPECT_EQ(line.find("level 5"), std::string::npos) << terminal.text();
      }
      if (style == TerminalProgress::Style::RedrawnBar)
      {
        EXPECT_EQ(lines.size(), 1u) << terminal.text();
      }

      // The next run, not cancelled, draws its own bar to its end again.
      progress.resetCanceled();
      {
        // Only resetCanceled lets this task draw; the levels started after the stop above show
        // that a new task alone does not clear the state.
        auto task = progress.addTask(10, "Affine");
        task->setCurrentStep(10);
      }
      EXPECT_EQ(trimmedRight(terminal.lines().back()), "Affine " + kFullBar) << terminal.text();
    }
}

// The bar belongs to the outermost task. A nested task closing early must neither end the line nor
// take its detail away.
TEST(TerminalProgress, OnlyTheOutermostTaskEndsTheBarAndTheInnermostDetailIsShown)
{
  Terminal terminal;
  TerminalProgress progress(terminal.stream(), std::chrono::milliseconds(0));
  auto outer = progress.addTask(2, "Frames");
  {
    auto inner = progress.addTask(100, "Registering...");
    inner->setCurrentStep(10);
    inner->setDetail("10 evaluations, value 0.5");
  }
  // One of two frames done gives 50 %, whatever share the closed inner task had reached.
  outer->setCurrentStep(1);
  std::string const drawn = terminal.lines().back();
  EXPECT_NE(drawn.find(" 50%"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("10 evaluations, value 0.5"), std::string::npos) << "the closed task's detail stays";
  EXPECT_EQ(terminal.text().find('\n'), std::string::npos) << "no line ended while the outer task runs";
  // Closing the outer task after one of its two steps still ends the bar at 100 %.
  outer.reset();
  EXPECT_NE(terminal.lines().back().find(kFullBar), std::string::npos) << terminal.text();
}

// Level 1 of 2 at 8 of 10 iterations is (0 + 0.8) / 2 = 40 %. Closing the nested task must neither
// drop its share, giving 0 %, nor count it as complete, giving 50 %.
TEST(TerminalProgress, ANestedTaskThatClosesBeforeItsOuterTaskStepsOnLeavesTheBarWhereItWas)
{
  Terminal terminal;
  TerminalProgress progress(terminal.stream(), std::chrono::milliseconds(0));
  auto levels = progress.addTask(2, "Registering level 1 of 2...");
  {
    auto iterations = progress.addTask(10, "");
    iterations->setCurrentStep(8);
  }
  std::string const afterTheLevel = terminal.lines().back();
  EXPECT_NE(afterTheLevel.find(" 40%"), std::string::npos) << "not back at 0 %: " << afterTheLevel;
  levels->setDescription("Registering level 2 of 2...");
  // The outer step now gives 1 / 2 = 50 %, or 15 of the 30 cells, under the new description.
  levels->setCurrentStep(1);
  EXPECT_EQ(trimmedRight(terminal.lines().back()), "Registering level 2 of 2... [" + std::string(15, '#') +
                                                       std::string(15, ' ') + "]  50%");
  levels.reset();
  EXPECT_EQ(trimmedRight(terminal.lines().back()), "Registering level 2 of 2... " + kFullBar);

  // The next run starts from 0 % again.
  auto next = progress.addTask(10, "Affine");
  // The progress reached by the closed run must not hold the new one up: 1 of 10 shows as 10 %.
  next->setCurrentStep(1);
  EXPECT_NE(terminal.lines().back().find(" 10%"), std::string::npos) << terminal.lines().back();
}

// The callback writes to the same stream as the bar, so the progress has to end an open bar's line
// first.
TEST(TerminalProgress, InterjectedLinesStartOnALineOfTheirOwnAndTheBarComesBackBelow)
{
  Terminal terminal;
  TerminalProgress progress(terminal.stream());
  progress.interject([&] { std::fputs("before any bar\n", terminal.stream()); });
  auto task = progress.addTask(4, "Working");
  task->setCurrentStep(1);
  progress.interject([&] { std::fputs("[warning] something\n", terminal.stream()); });
  std::string const text = terminal.text();
  EXPECT_EQ(text.find("before any bar\n"), 0u) << "nothing drawn, nothing to end";
  // The percentage is directly followed by the newline, because this task has no detail.
  EXPECT_NE(text.find("%\n[warning] something\n"), std::string::npos) << text;

  task.reset();
  std::vector<std::string> const lines = terminal.lines();
  // The four lines are the first interjection, the bar left behind, the warning and the bar drawn
  // again below.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[2], "[warning] something");
  EXPECT_EQ(trimmedRight(lines[3]), "Working " + kFullBar);
}

TEST(TerminalProgress, OffATerminalTheBarIsALineAtTheStartAtEachTenthAndAtTheEnd)
{
  struct Case
  {
    char const* name;
    int steps;
    int stepsMade;
    std::vector<std::string> percentages; ///< of the lines printed, in order
  };
  // With 100 steps the last "100" comes twice: once when step 100 reaches the tenth, still with
  // the detail of step 99, and once at the close with the final detail. With 120 of 1000 steps
  // only 0 and 10 are passed before the close prints 100.
  Case const cases[] = {
      {"every step made", 100, 100, {"0", "10", "20", "30", "40", "50", "60", "70", "80", "90", "100", "100"}},
      {"ended early by its optimiser", 1000, 120, {"0", "10", "100"}},
  };
  for (Case const& c : cases)
  {
    Terminal terminal;
    {
      TerminalProgress progress(terminal.stream(), std::chrono::milliseconds(0), TerminalProgress::Style::LinePerTenth);
      auto task = progress.addTask(c.steps, "Registering...");
      for (int step = 1; step <= c.stepsMade; ++step)
      {
        task->setCurrentStep(step);
        task->setDetail(std::to_string(step) + " evaluations");
      }
    }
    std::string const text = terminal.text();
    EXPECT_EQ(text.find('\r'), std::string::npos) << c.name << ": nothing is drawn over\n" << text;
    std::vector<std::string> const lines = terminal.lines();
    std::vector<std::string> percentages;
    for (std::string const& line : lines)
    {
      // The number lies between the percent sign and the last blank before it. A line without a
      // percent sign is kept whole, so that it shows up in the failed comparison.
      std::size_t const end = line.find('%');
      std::size_t const start = line.find_last_of(' ', end) + 1;
      percentages.push_back(end == std::string::npos ? line : line.substr(start, end - start));
    }
    EXPECT_EQ(percentages, c.percentages) << c.name << "\n" << text;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Registering... " + kFullBar + "  " + std::to_string(c.stepsMade) + " evaluations")
        << c.name << ": the closing line carries the last detail";
  }
}

TEST(TerminalProgress, OffATerminalAChangeAfterALongSilenceGetsALineWithinATenth)
{
  Terminal terminal;
  {
    // Every change comes after the longest silence here: each that changes the line prints it.
    TerminalProgress progress(terminal.stream(), std::chrono::milliseconds(0), TerminalProgress::Style::LinePerTenth,
                              std::chrono::milliseconds(0));
    // Three of 3000 steps are 0.1 %, so the percentage stays at 0 and no tenth is reached. A step
    // alone leaves the line's text the same; only the detail changes it. That makes five lines:
    // the start, three details and the close.
    auto task = progress.addTask(3000, "Registering level 2 of 3...");
    for (int step = 1; step <= 3; ++step)
    {
      task->setCurrentStep(step);
      task->setDetail(std::to_string(step) + " evaluations");
    }
    task->setDetail("3 evaluations"); // the same line again is not repeated
  }
  std::vector<std::string> const lines = terminal.lines();
  std::vector<std::string> const expected = {
      "Registering level 2 of 3... [" + std::string(30, ' ') + "]   0%",
      "Registering level 2 of 3... [" + std::string(30, ' ') + "]   0%  1 evaluations",
      "Registering level 2 of 3... [" + std::string(30, ' ') + "]   0%  2 evaluations",
      "Registering level 2 of 3... [" + std::string(30, ' ') + "]   0%  3 evaluations",
      "Registering level 2 of 3... " + kFullBar + "  3 evaluations",
  };
  EXPECT_EQ(lines, expected) << terminal.text();
}

TEST(TerminalProgress, OnlyATerminalGetsTheRedrawnBar)
{
  // A temporary file is not a terminal, so styleFor must choose separate lines. The constructor
  // does not look at the stream this way: the tests above get a redrawn bar on the same kind of
  // file.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> const file{std::tmpfile(), &std::fclose};
  EXPECT_EQ(TerminalProgress::styleFor(file.get()), TerminalProgress::Style::LinePerTenth);
}
