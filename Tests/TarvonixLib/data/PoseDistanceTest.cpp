// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Pose.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

TEST(PoseDistance, GivesHowFarTheImageOriginMovedAndTheRelativeRotationAngle)
{
  struct Case
  {
    char const* name;
    Eigen::Matrix4d a, b;
    double translationMm, angleDeg;
  };
  Eigen::Matrix4d const rotated = Pose::eulerToMat(Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Vector3d(0.0, 0.0, 30.0));
  // Scaling from the left also doubles the translation column, from (1, 2, 3) to (2, 4, 6). The
  // expected distance is still 0, because the origin is compared through the inverse matrices,
  // where the scale cancels out.
  Eigen::Matrix4d const scaled = Eigen::DiagonalMatrix<double, 4>(2.0, 2.0, 2.0, 1.0) * rotated;
  // Expected values can be worked out by hand: (3, 4, 0) has length 5, (1, 2, 3) has length
  // sqrt(14), and turns of 10 and -5 degrees about one axis are 15 apart. At 1e-6 degrees the
  // cosine is 1 to within double precision, so an angle taken from an arccosine would be lost.
  Case const cases[] = {
      {"equal poses", rotated, rotated, 0.0, 0.0},
      {"pure translation", Pose::translation({3.0, 4.0, 0.0}), Eigen::Matrix4d::Identity(), 5.0, 0.0},
      {"rotation about z", rotated, Eigen::Matrix4d::Identity(), std::sqrt(14.0), 30.0},
      {"order does not matter", Eigen::Matrix4d::Identity(), rotated, std::sqrt(14.0), 30.0},
      {"combined rotations", Pose::eulerToMat({0, 0, 0}, {10.0, 0.0, 0.0}), Pose::eulerToMat({0, 0, 0}, {-5.0, 0, 0}),
       0.0, 15.0},
      {"a tiny angle keeps its precision", Pose::eulerToMat({0, 0, 0}, {0.0, 1e-6, 0.0}), Eigen::Matrix4d::Identity(),
       0.0, 1e-6},
      {"scaling neither turns nor moves the image origin", scaled, rotated, 0.0, 0.0},
      {"half a turn", Pose::eulerToMat({0, 0, 0}, {0.0, 0.0, 180.0}), Eigen::Matrix4d::Identity(), 0.0, 180.0},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Started at -1, which no case expects, so an output that distance() fails to write cannot
    // pass as a correct 0.
    double translation = -1.0, angle = -1.0;
    Pose::distance(c.a, c.b, translation, angle);
    EXPECT_NEAR(translation, c.translationMm, 1e-9);
    EXPECT_NEAR(angle, c.angleDeg, 1e-9);
  }
}
