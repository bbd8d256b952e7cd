// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Tarvonix;

namespace
{
  /// Restores the global level and the category filters a test changed.
  class LogTest : public ::testing::Test
  {
  protected:
    // gtest calls TearDown even when an ASSERT has ended the test body early, so a failing test
    // can't pass its level or filters on to the next one.
    void TearDown() override
    {
      Log::g_globalLevel = m_savedLevel;
      Log::clearCategoryLevels();
    }

  private:
    // Initialised when gtest constructs the fixture, a new one for each test, so it holds the
    // level from before the test body changes it.
    int m_savedLevel = Log::g_globalLevel;
  };
} // namespace

TEST_F(LogTest, CapturesTheExactLineLevelAndCategory)
{
  Log::ScopedCapture capture;
  Log::g_globalLevel = Log::Trace;
  Log::write(Log::Error, "Core.Resource.Repository", "Error during decryption of resource {} from repository {}",
             "DemonsReg.frag", "TarvonixReg");
  auto const records = capture.sink().records();
  // An ASSERT rather than an EXPECT, because records[0] below would read out of range if nothing
  // was captured.
  ASSERT_EQ(records.size(), 1u);
  // Comparing the whole record also pins its last two fields, which are an empty text and -1 for a
  // line written this way.
  EXPECT_EQ(records[0],
            (Log::Record{Log::Error, "Core.Resource.Repository",
                         "Error during decryption of resource DemonsReg.frag from repository TarvonixReg", "", -1}));
}

TEST_F(LogTest, GlobalLevelGatesLinesBelowIt)
{
  Log::ScopedCapture capture;
  // The gate is inclusive: at Warning the Info line is dropped, while Warning itself and Error
  // pass, which gives the two records expected below.
  Log::g_globalLevel = Log::Warning;
  Log::write(Log::Info, "", "dropped");
  Log::write(Log::Warning, "", "kept");
  Log::write(Log::Error, "", "kept too");
  EXPECT_EQ(capture.sink().records().size(), 2u);
  EXPECT_FALSE(capture.sink().containsText("dropped"));
}

TEST_F(LogTest, CategoryFiltersUseTheLongestMatchingPrefix)
{
  // "Reg.DemonsImageRegistration" matches both filters and takes Debug from the longer one.
  // "Reg.DeformableIcp" matches just "Reg" and takes Error, so its Warning is refused.
  Log::setCategoryLevel("Reg", Log::Error);
  Log::setCategoryLevel("Reg.DemonsImageRegistration", Log::Debug);
  EXPECT_FALSE(Log::isAccepted(Log::Warning, "Reg"));
  EXPECT_FALSE(Log::isAccepted(Log::Warning, "Reg.DeformableIcp"));
  EXPECT_TRUE(Log::isAccepted(Log::Debug, "Reg.DemonsImageRegistration"));
  EXPECT_TRUE(Log::isAccepted(Log::Trace, "Registration")) << "a prefix matches whole dotted components only";
  EXPECT_TRUE(Log::isAccepted(Log::Trace, ""));

  Log::ScopedCapture capture;
  // With the global gate wide open, an empty capture can be put down to the category filter alone.
  Log::g_globalLevel = Log::Trace;
  Log::write(Log::Warning, "Reg.DeformableIcp", "filtered");
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST_F(LogTest, NestedCapturesRestoreTheOuterOne)
{
  Log::g_globalLevel = Log::Trace;
  Log::ScopedCapture outer;
  {
    // The block ends the inner capture before "outer" is logged, so that line has to reach the
    // outer one again.
    Log::ScopedCapture inner;
    Log::log(Log::Info, "", "inner");
    EXPECT_TRUE(inner.sink().contains(Log::Info, "", "inner"));
  }
  Log::log(Log::Info, "", "outer");
  EXPECT_FALSE(outer.sink().containsText("inner"));
  EXPECT_TRUE(outer.sink().contains(Log::Info, "", "outer"));
}

TEST_F(LogTest, LinesFromManyThreadsAreAllKept)
{
  Log::ScopedCapture capture;
  Log::g_globalLevel = Log::Trace;
  std::vector<std::jthread> threads;
  // Each thread copies t, since the loop goes on changing it while threads already run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back(
        [t]
        {
          for (int i = 0; i < 250; ++i)
            Log::write(Log::Info, "Test", "{} {}", t, i);
        });
  // Destroying a jthread joins it, so all 4 * 250 = 1000 writes are done before the records are
  // counted.
  threads.clear();
  EXPECT_EQ(capture.sink().records().size(), 1000u);
}

TEST_F(LogTest, AScopedSinkAloneReceivesTheLinesAndTheOthersComeBackAfterIt)
{
  Log::g_globalLevel = Log::Trace;
  Log::ScopedCapture outer;
  // The test shares ownership of this sink, so it can still read the records after the scoped sink
  // is gone.
  auto terminal = std::make_shared<Log::CapturingSink>();
  {
    Log::ScopedSink const only(terminal);
    // Passing false opens a capture that leaves the other sinks unmuted, so the scoped sink gets
    // the line as well.
    Log::ScopedCapture const alongside(false);
    Log::log(Log::Warning, "App", "while the bar is drawn");
    EXPECT_TRUE(alongside.sink().contains(Log::Warning, "App", "while the bar is drawn"))
        << "captures that mute nothing see the lines too";
  }
  Log::log(Log::Info, "", "afterwards");
  EXPECT_TRUE(terminal->contains(Log::Warning, "App", "while the bar is drawn"));
  EXPECT_FALSE(terminal->containsText("afterwards"));
  EXPECT_FALSE(outer.sink().containsText("while the bar is drawn")) << "muted while the scoped sink lived";
  EXPECT_TRUE(outer.sink().contains(Log::Info, "", "afterwards"));
}

// A step whose failure its caller handles: its error lines wait, the others pass at once; released, the held lines
// come at the level the caller gives, in their order; not released, they come as they were when the hold ends.
TEST_F(LogTest, AnErrorHoldPassesOtherLinesAndWritesTheHeldOnesAtTheLevelItIsGiven)
{
  Log::g_globalLevel = Log::Trace;
  for (bool const released : {true, false})
  {
    SCOPED_TRACE(released ? "released as warnings" : "ended without a release");
    Log::ScopedCapture capture;
    {
      Log::ScopedErrorHold hold;
      // This line passes at once and becomes record 0. The two errors follow as records 1 and 2,
      // the later one as record 3, whether or not the hold is released.
      Log::log(Log::Info, "Reg", "level 2 of 3");
      Log::log(Log::Error, "Reg", "Optimization Failed");
      Log::log(Log::Error, "Reg", "Reason: no step");
      EXPECT_TRUE(capture.sink().contains(Log::Info, "Reg", "level 2 of 3"));
      EXPECT_FALSE(capture.sink().containsText("Optimization Failed")) << "held while the step may still be left out";
      if (released)
        hold.release(Log::Warning);
      // The hold is still alive here, so this line waits for the end of the block. An earlier
      // release changes the level of the lines held up to then, not of this one.
      Log::log(Log::Error, "Reg", "after the release");
    }
    std::vector<Log::Record> const records = capture.sink().records();
    ASSERT_EQ(records.size(), 4u);
    int const heldLevel = released ? Log::Warning : Log::Error;
    EXPECT_EQ(records[1], (Log::Record{heldLevel, "Reg", "Optimization Failed", "", -1}));
    EXPECT_EQ(records[2], (Log::Record{heldLevel, "Reg", "Reason: no step", "", -1}));
    EXPECT_EQ(records[3], (Log::Record{Log::Error, "Reg", "after the release", "", -1}))
        << "a line held after a release keeps its level";
  }
}
