// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/TransformationStashDataComponent.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/DataModel.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

// Erasing closes the gap and takes name and pose together: once index 0 is gone, RA2 and its pose
// are first.
TEST(TransformationStashDataComponent, AppendsAndErasesNamedPosesInOrder)
{
  TransformationStashDataComponent stash(Pose::translation({1, 2, 3}));
  stash.append(Pose::translation({4, 0, 0}), "RA1");
  stash.append(Pose::translation({5, 0, 0}), "RA2");
  ASSERT_EQ(stash.numStored(), 2);
  EXPECT_EQ(stash.names(), (std::vector<std::string>{"RA1", "RA2"}));
  // With two entries the valid indices are 0 and 1; others are refused without changing the stash.
  EXPECT_FALSE(stash.erase(2));
  EXPECT_FALSE(stash.erase(-1));
  EXPECT_TRUE(stash.erase(0));
  EXPECT_EQ(stash.names(), std::vector<std::string>{"RA2"});
  EXPECT_EQ(stash.transformations().front(), Pose::translation({5, 0, 0}));
  // The original pose is kept apart from the stored ones and is not touched by append() or
  // erase().
  EXPECT_EQ(*stash.original(), Pose::translation({1, 2, 3}));
  EXPECT_FALSE(TransformationStashDataComponent().original());
}

// The pose is set before the set is handed over, because the stash is expected to hold it as its
// original, with nothing stored yet.
TEST(TransformationStashDataComponent, DataModelGivesImageSetsAStashFromTheirPose)
{
  auto set = std::make_unique<SharedImageSet>();
  set->setMatrix(Pose::translation({0, 0, 7}));
  DataModel model;
  // The set has been moved from, so the test goes on with the pointer the model returns.
  Data* added = model.add(std::move(set));
  auto const* stash = added->components().get<TransformationStashDataComponent>();
  ASSERT_NE(stash, nullptr);
  EXPECT_EQ(stash->numStored(), 0);
  EXPECT_EQ(*stash->original(), Pose::translation({0, 0, 7}));
}

TEST(PoseDistance, MeasuresTheOriginShiftAndTheTurnBetweenPoses)
{
  struct Case
  {
    Eigen::Vector3d shift;
    Eigen::Vector3d anglesDeg;
    double translationMm;
    double rotationDeg;
  };
  // Starts from a turned and shifted pose, so the distance cannot be read off one matrix alone.
  Eigen::Matrix4d const start = Pose::eulerToMat(Eigen::Vector3d(10, -5, 3), Eigen::Vector3d(20, 0, -10));
  // Pure shifts and turns about one axis have distances known by hand: (3, 4, 0) is 5 mm long.
  for (Case const& c : {Case{{0, 0, 12}, {0, 0, 0}, 12.0, 0.0}, Case{{3, 4, 0}, {0, 0, 0}, 5.0, 0.0},
                        Case{{0, 0, 0}, {0, 0, 4}, 0.0, 4.0}, Case{{0, 0, 0}, {0, 30, 0}, 0.0, 30.0}})
  {
    // Moving the image in world coordinates: its image-to-world matrix gains the motion on the left.
    Eigen::Matrix4d const motion =
        Pose::eulerToMat(c.shift, Eigen::Vector3d::Zero()) * Pose::eulerToMat(Eigen::Vector3d::Zero(), c.anglesDeg);
    // Poses map world to image, so start is inverted, moved on the left and inverted back.
    Eigen::Matrix4d const moved = (motion * start.inverse()).inverse();
    // Neither distance can be negative, so an output that was not written fails the checks.
    double t = -1.0;
    double r = -1.0;
    Pose::distance(start, moved, t, r);
    // A turn about the world origin moves the image origin too; only pure shifts fix the translation.
    if (c.anglesDeg.isZero())
    {
      EXPECT_NEAR(t, c.translationMm, 1e-9);
    }
    EXPECT_NEAR(r, c.rotationDeg, 1e-9);
  }
  double t = -1.0;
  double r = -1.0;
  // Equal poses have no distance; the angle is allowed a small rounding error.
  Pose::distance(start, start, t, r);
  EXPECT_DOUBLE_EQ(t, 0.0);
  EXPECT_NEAR(r, 0.0, 1e-9);
}
