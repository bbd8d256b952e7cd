// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix;

TEST(PoseRigid, TellsRotationsAndTranslationsFromEveryOtherMatrix)
{
  struct Case
  {
    char const* name;
    Eigen::Matrix4d matrix;
    bool rigid;
  };
  Eigen::Matrix4d const turned = Pose::eulerToMat(Eigen::Vector3d(5.0, -3.0, 2.0), Eigen::Vector3d(20.0, -70.0, 135.0));
  // Multiplying from the right scales the three rotation columns and leaves the translation as it
  // is, so a case differs from `turned` in column lengths only.
  auto const scaledBy = [&turned](double x, double y, double z)
  { return Eigen::Matrix4d(turned * Eigen::DiagonalMatrix<double, 4>(x, y, z, 1.0)); };
  auto const sheared = [&turned](double h)
  {
    Eigen::Matrix4d shear = Eigen::Matrix4d::Identity();
    // This adds h times the first column to the second, so the two are no longer perpendicular:
    // their dot product becomes h.
    shear(0, 1) = h;
    return Eigen::Matrix4d(turned * shear);
  };
  Eigen::Matrix4d withNaN = turned;
  withNaN(1, 2) = std::numeric_limits<double>::quiet_NaN();
  Eigen::Matrix4d projective = turned;
  projective(3, 0) = 0.01;
  // What an inverse or a product of poses leaves in the last row.
  Eigen::Matrix4d rounded = turned;
  // This is the next double above 1, so the matrix differs from an affine one by a single rounding
  // step.
  rounded(3, 3) = 1.0000000000000002;
  // The near cases bracket the tolerance from both sides: 1.00005 on one axis passes and 1.0002
  // fails. With 1.00008 on two axes the deviations must be taken together. The mirrored matrix has
  // perpendicular unit columns, so only the sign of its determinant, -1, tells it from a rotation.
  Case const cases[] = {
      {"identity", Eigen::Matrix4d::Identity(), true},
      {"turned and moved", turned, true},
      {"scaled within the tolerance", scaledBy(1.00005, 1.0, 1.0), true},
      {"sheared within the tolerance", sheared(5e-5), true},
      {"scaled alike along every axis", scaledBy(2.0, 2.0, 2.0), false},
      {"scaled along one axis just beyond the tolerance", scaledBy(1.0, 1.0, 1.0002), false},
      {"small scales that add up beyond the tolerance", scaledBy(1.00008, 1.00008, 1.0), false},
      {"sheared", sheared(0.1), false},
      {"mirrored", scaledBy(1.0, 1.0, -1.0), false},
      {"not finite", withNaN, false},
      {"a last row other than 0 0 0 1", projective, false},
      {"a last row rounded off 0 0 0 1", rounded, true},
  };
  for (Case const& c : cases)
    EXPECT_EQ(Pose::isRigid(c.matrix), c.rigid) << c.name;
}

TEST(PoseRigid, ALastRowRoundedOffAnAffineOneIsMadeExactAndNoOtherIs)
{
  Eigen::Matrix4d rounded = Pose::eulerToMat(Eigen::Vector3d(5.0, -3.0, 2.0), Eigen::Vector3d(20.0, -70.0, 135.0));
  // Copied before the last row is disturbed, so the comparison below also shows that the upper
  // three rows come back bit for bit.
  Eigen::Matrix4d const exact = rounded;
  rounded(3, 3) = 1.0000000000000002;
  rounded(3, 0) = -1e-17;
  EXPECT_EQ(Pose::withExactAffineRow(rounded), exact);
  Eigen::Matrix4d projective = exact;
  // An entry of 1e-6 is far above rounding error, so it counts as a real projective part and must
  // not be wiped out.
  projective(3, 1) = 1e-6;
  EXPECT_EQ(Pose::withExactAffineRow(projective), projective);
  Eigen::Matrix4d notFinite = exact;
  notFinite(3, 3) = std::numeric_limits<double>::quiet_NaN();
  // NaN never equals itself, so comparing whole matrices would fail even if the value is kept;
  // isnan() is the way to check it.
  EXPECT_TRUE(std::isnan(Pose::withExactAffineRow(notFinite)(3, 3)));
}
