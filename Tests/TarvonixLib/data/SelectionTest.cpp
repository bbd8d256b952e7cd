// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Selection.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace Tarvonix;

namespace
{
  Selection withFocus(int focus)
  {
    // Setting a focus selects nothing: the selection stays empty, so the policy still decides what
    // it yields.
    Selection s;
    s.setFocus(focus);
    return s;
  }

  Selection all(int count)
  {
    Selection s;
    s.setAll(count);
    return s;
  }

  Selection single(int index)
  {
    Selection s;
    s.setSingle(index);
    return s;
  }

  Selection explicitIndices(std::vector<int> indices)
  {
    Selection s;
    s.setIndices(std::move(indices));
    return s;
  }
} // namespace

TEST(Selection, SelectedIndicesAndIsSelectedAgreeForEveryPolicyAndForm)
{
  struct Case
  {
    std::string description;
    Selection selection;
    Selection::NonePolicy policy;
    int count;
    std::vector<int> expected;
  };
  // A skip of n means a step of n + 1: 10 to 72 with skip 19 steps by 20 and gives 10, 30, 50, 70.
  // From 7 down to 2 with skip 1 visits 7, 5, 3, and the result is listed in ascending order. The
  // policy applies only to a selection that is itself empty, not to one that the count cuts down
  // to nothing, such as 8 to 9 with five frames.
  std::vector<Case> const cases = {
      {"never set, empty policy", Selection(), Selection::EmptyIfNone, 5, {}},
      {"never set, focus policy", Selection(), Selection::FocusIfNone, 5, {0}},
      {"never set, all policy", Selection(), Selection::AllIfNone, 5, {0, 1, 2, 3, 4}},
      {"empty with focus 3, focus policy", withFocus(3), Selection::FocusIfNone, 5, {3}},
      {"empty with focus beyond the count", withFocus(7), Selection::FocusIfNone, 5, {}},
      {"setAll", all(4), Selection::EmptyIfNone, 6, {0, 1, 2, 3}},
      {"setAll(0) is empty", all(0), Selection::AllIfNone, 3, {0, 1, 2}},
      {"single frame ignores the policy", single(2), Selection::AllIfNone, 5, {2}},
      {"first/last/skip", Selection::fromFirstLastSkip(1, 8, 2), Selection::EmptyIfNone, 10, {1, 4, 7}},
      {"regular peaks", Selection::fromFirstLastSkip(10, 72, 19), Selection::EmptyIfNone, 80, {10, 30, 50, 70}},
      {"first above last walks down from first",
       Selection::fromFirstLastSkip(7, 2, 1),
       Selection::EmptyIfNone,
       10,
       {3, 5, 7}},
      {"indices beyond the count are cut", Selection::fromFirstLastSkip(3, 20, 0), Selection::AllIfNone, 5, {3, 4}},
      {"explicit indices, unsorted with duplicates", explicitIndices({4, 1, 1}), Selection::EmptyIfNone, 6, {1, 4}},
      {"selection entirely beyond the count is not empty",
       Selection::fromFirstLastSkip(8, 9, 0),
       Selection::AllIfNone,
       5,
       {}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(c.selection.selectedIndices(c.count, c.policy), c.expected);
    // isSelected() is not told the count, so the two forms can be compared only for indices below
    // it: setAll(4) and the all policy know nothing of an upper limit given elsewhere.
    for (int i = 0; i < c.count; ++i)
    {
      bool const expected = std::find(c.expected.begin(), c.expected.end(), i) != c.expected.end();
      EXPECT_EQ(c.selection.isSelected(i, c.policy), expected) << "index " << i;
    }
    // A negative index is never selected, not even under the all policy.
    EXPECT_FALSE(c.selection.isSelected(-1, c.policy));
  }
}

TEST(Selection, AllPolicyCountsEveryIndexOfANeverSetSelectionWithoutKnowingTheCount)
{
  Selection const s;
  EXPECT_TRUE(s.isEmpty());
  // The last index is far beyond any count used here, to show that the all policy sets no upper
  // bound of its own.
  for (int i : {0, 1, 57, 100000})
    EXPECT_TRUE(s.isSelected(i, Selection::AllIfNone));
}

TEST(Selection, SkipRangeAndFirstSelectedDescribeTheCoveredIndices)
{
  struct Case
  {
    Selection selection;
    int skip, range, firstSelected;
  };
  // The range is one more than the larger end given, not than the last index hit: 10 to 72 with
  // skip 19 ends at 70 but has the range 73. Counting down from 7 to 2 gives 8, and the first
  // selected index is then 3, the lowest one reached. An empty selection has range 0 and first
  // index -1.
  std::vector<Case> const cases = {
      {Selection(), 0, 0, -1},
      {Selection::fromFirstLastSkip(10, 72, 19), 19, 73, 10},
      {Selection::fromFirstLastSkip(7, 2, 1), 1, 8, 3},
      {explicitIndices({9, 2, 5}), 0, 10, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].selection.skip(), cases[i].skip);
    EXPECT_EQ(cases[i].selection.range(), cases[i].range);
    EXPECT_EQ(cases[i].selection.firstSelected(), cases[i].firstSelected);
  }
}

TEST(Selection, OnlySetSingleAndSetFocusMoveTheFocus)
{
  Selection s;
  s.setFocus(4);
  // Neither call touches the focus, so it may lie outside the selected indices: setAll(3) covers 0
  // to 2 while the focus stays at 4.
  s.setFirstLastSkip(0, 9, 0);
  s.setAll(3);
  EXPECT_EQ(s.focus(), 4);
  s.setSingle(2);
  EXPECT_EQ(s.focus(), 2);
}

TEST(Selection, BadInputIsReportedAndEmptiesOrIsIgnored)
{
  Log::ScopedCapture capture;
  Selection s = Selection::fromFirstLastSkip(2, 6, 0);
  // A negative first index empties the selection; the earlier range 2 to 6 must not survive the
  // refused call.
  s.setFirstLastSkip(-1, 4, 0);
  EXPECT_TRUE(s.isEmpty());
  s.setFocus(3);
  // Unlike the bad range above, a bad focus is ignored and the last valid one, 3, is kept.
  s.setFocus(-2);
  EXPECT_EQ(s.focus(), 3);
  // Only the negative index is dropped, the valid 2 is still taken over.
  s.setIndices({-5, 2});
  EXPECT_EQ(s.selectedIndices(5, Selection::EmptyIfNone), std::vector<int>{2});
  // One record for each of the three bad calls; the valid ones in between must stay silent.
  EXPECT_EQ(capture.sink().records().size(), 3u);
}

TEST(Selection, EqualityComparesSelectedIndicesAndFocusNotTheForm)
{
  Selection a;
  a.setAll(3);
  // The same indices as setAll(3), but given as a list, so equality cannot depend on how they are
  // stored.
  Selection const b = explicitIndices({0, 1, 2});
  EXPECT_EQ(a, b);
  Selection c = b;
  // The indices are still 0, 1, 2; moving the focus from its default 0 to 1 is enough to make the
  // two differ.
  c.setFocus(1);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == Selection());
  EXPECT_EQ(Selection(), Selection());
}
