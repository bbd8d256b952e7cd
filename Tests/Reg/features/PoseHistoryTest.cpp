// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/PoseHistory.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  // Maps each letter to its own x translation: 'A' gives 1, 'B' 2, 'D' 4. The added 1 keeps 'A'
  // apart from the identity matrix, so a pose that was never set cannot pass for 'A'.
  Eigen::Matrix4d pose(char name)
  {
    return Pose::translation(Eigen::Vector3d(name - 'A' + 1.0, 0.0, 0.0));
  }
} // namespace

TEST(PoseHistory, FollowsSequencesOfRecordsAndSteps)
{
  // Each step: an operation (a letter: set that pose and record it; u undo, r redo, m<n> moveTo(n)), then the
  // expected list, index and pose on the set.
  struct Step
  {
    std::string operation;
    // One letter per expected entry, oldest first, so the string's length is also the expected
    // length of the list.
    std::string poses;
    int index;
    char onSet;
  };
  struct Case
  {
    char const* name;
    std::vector<Step> steps;
  };
  Case const cases[] = {
      {"a new history cannot step; undo writes the first pose back", {{"u", "A", 0, 'A'}, {"r", "A", 0, 'A'}}},
      {"record, undo twice, record again drops the redo entries",
       {{"B", "AB", 1, 'B'}, {"C", "ABC", 2, 'C'}, {"u", "ABC", 1, 'B'}, {"u", "ABC", 0, 'A'}, {"D", "AD", 1, 'D'}}},
      {"redo at the last entry writes it again", {{"B", "AB", 1, 'B'}, {"r", "AB", 1, 'B'}}},
      {"moveTo clamps", {{"B", "AB", 1, 'B'}, {"C", "ABC", 2, 'C'}, {"m-5", "ABC", 0, 'A'}, {"m100", "ABC", 2, 'C'}}},
      {"an equal pose is still recorded", {{"A", "AA", 1, 'A'}}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    SharedImageSet set;
    // The pose must be set before the history is built, because every case expects the list to
    // start with 'A' without recording it.
    set.setMatrix(pose('A'));
    PoseHistory history(set);
    EXPECT_FALSE(history.canUndo());
    EXPECT_FALSE(history.canRedo());
    for (Step const& step : c.steps)
    {
      SCOPED_TRACE(step.operation);
      if (step.operation == "u")
        history.undo();
      else if (step.operation == "r")
        history.redo();
      else if (step.operation[0] == 'm')
        history.moveTo(std::stoi(step.operation.substr(1)));
      else
      {
        set.setMatrix(pose(step.operation[0]));
        history.addCurrentPose();
      }
      // Stops the test on a length mismatch, since the loop below indexes the history by the
      // expected length.
      ASSERT_EQ(history.poses().size(), step.poses.size());
      for (std::size_t i = 0; i < step.poses.size(); ++i)
        EXPECT_TRUE(history.poses()[i].isApprox(pose(step.poses[i])));
      EXPECT_EQ(history.index(), step.index);
      EXPECT_TRUE(set.matrix().isApprox(pose(step.onSet)));
      // Both flags follow from index and length: in "ABC" at index 1 both hold, at 0 only redo, at
      // 2 only undo.
      EXPECT_EQ(history.canUndo(), step.index > 0);
      EXPECT_EQ(history.canRedo(), step.index < static_cast<int>(step.poses.size()) - 1);
    }
  }
}

TEST(PoseHistory, SeesChangesAboveItsTolerance)
{
  struct Case
  {
    double change;
    bool changed;
  };
  // The tolerance must lie between 1e-7 and 1e-5; the negative value shows that the size of a
  // change counts, not its sign.
  for (Case const c : {Case{0.0, false}, Case{1e-7, false}, Case{1e-5, true}, Case{-1e-5, true}})
  {
    SCOPED_TRACE(c.change);
    SharedImageSet set;
    set.setMatrix(pose('B'));
    PoseHistory history(set);
    Eigen::Matrix4d m = pose('B');
    // This element is zero in a pure translation, so the difference from the recorded pose is
    // exactly the change under test.
    m(1, 2) += c.change;
    set.setMatrix(m);
    EXPECT_EQ(history.poseHasChanged(), c.changed);
  }
}
