// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/PointDistanceReg.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/processing/DistanceTransform.h"

#include <gtest/gtest.h>

namespace Tarvonix
{
  namespace
  {
    /// The distance map of a plane x = 0 (image coordinates) in a 21³ image of 2 mm voxels.
    std::unique_ptr<TypedImage<float>> planeDistance()
    {
      auto mask = TypedImage<unsigned char>::zeros({21, 21, 21});
      mask->setSpacing(Eigen::Vector3d::Constant(2.0), true);
      // Index 10 is the middle of 0 to 20, so with 2 mm voxels its centre lies at (10 - 10) * 2 =
      // 0 mm; filling it for all y and z makes the plane.
      for (int z = 0; z < 21; ++z)
        for (int y = 0; y < 21; ++y)
          mask->setValue(1, 10, y, z);
      return DistanceTransform::computeChamfer(*mask, false, false, 0);
    }
  } // namespace

  TEST(PointDistanceReg, PointsOnTheStructureCostNothingAndAShiftCostsItsDistance)
  {
    auto const map = planeDistance();
    ASSERT_TRUE(map);
    PointDistanceReg cost(*map);
    // All x are 0 and the other coordinates are multiples of 2 mm, so each point sits on a voxel
    // centre and reads exactly 0 with either interpolation.
    cost.points() = {{0, -6, 4}, {0, 8, -10}, {0, 0, 0}};
    for (bool linear : {false, true})
    {
      SCOPED_TRACE(linear ? "trilinear" : "nearest");
      cost.setLinearInterpolation(linear);
      // In the second pass this call follows the shift by -8 mm, so passing no parameters must not
      // reuse the last transform.
      EXPECT_EQ(cost.evaluate(0, nullptr, nullptr), 0.0);
      // Shifts of 4 and 8 mm are whole numbers of voxels (2 and 4), which lets nearest and
      // trilinear lookup agree.
      double const shift[] = {4.0, 0, 0, 0, 0, 0};
      EXPECT_NEAR(cost.evaluate(6, shift, nullptr), 4.0, 1e-5);
      double const further[] = {-8.0, 0, 0, 0, 0, 0};
      EXPECT_NEAR(cost.evaluate(6, further, nullptr), 8.0, 1e-5);
    }
    cost.setLinearInterpolation(true);
    // 3 mm lies halfway between the centres at 2 and 4 mm: trilinear gives (2 + 4) / 2 = 3,
    // whereas nearest would return 2 or 4.
    double const between[] = {3.0, 0, 0, 0, 0, 0};
    EXPECT_NEAR(cost.evaluate(6, between, nullptr), 3.0, 1e-5) << "trilinear between voxel centres";
  }

  TEST(PointDistanceReg, LeavingTheMapCostsMoreThanAnyPointInside)
  {
    auto const map = planeDistance();
    PointDistanceReg cost(*map);
    cost.points() = {{0, 0, 0}};
    double const edge[] = {19.0, 0, 0, 0, 0, 0};   // inside, at the last voxel centre's half
    double const beyond[] = {30.0, 0, 0, 0, 0, 0}; // 9 mm outside the 42 mm box
    double const farther[] = {60.0, 0, 0, 0, 0, 0};
    double const inside = cost.evaluate(6, edge, nullptr);
    double const out = cost.evaluate(6, beyond, nullptr);
    // Compared with the largest value of the whole map, not just with the point inside, so that no
    // position within the map can cost more than leaving it.
    EXPECT_GT(out, map->minMax(0).second);
    EXPECT_GT(out, inside);
    // At 60 mm the point is 39 mm outside instead of 9; the cost keeps growing, so an optimizer
    // can still tell which way leads back.
    EXPECT_GT(cost.evaluate(6, farther, nullptr), out);
  }

  TEST(PointDistanceReg, SixParametersAndSixteenCoefficientsGiveTheSameTransformAndCost)
  {
    auto const map = planeDistance();
    PointDistanceReg cost(*map);
    cost.points() = {{1, 2, 3}, {-5, 4, 0}, {7, -3, 2}};
    // Three translations followed by three rotation angles, the order `Pose::eulerToMat` takes.
    std::vector<double> const rigid = {2.5, -1.0, 0.5, 3.0, -4.0, 10.0};
    double const fromSix = cost.evaluate(6, rigid.data(), nullptr);
    Eigen::Matrix4d const six = cost.transform();
    EXPECT_TRUE(six.isApprox(Pose::eulerToMat(rigid)));
    Eigen::Matrix4d const coefficients = six;
    // Eigen stores matrices column by column by default, so `data()` passes the 16 coefficients in
    // column order.
    double const fromSixteen = cost.evaluate(16, coefficients.data(), nullptr);
    // Exact equality is possible because the coefficients are taken over as they are, without a
    // detour through angles.
    EXPECT_EQ(cost.transform(), six);
    EXPECT_DOUBLE_EQ(fromSixteen, fromSix);

    // The rotation centre and the initial transform: a turn about the centre keeps the centre in place.
    PointDistanceReg centred(*map, Eigen::Vector3d(4, 0, 0));
    centred.setInitialTransform(Pose::translation(Eigen::Vector3d(1, 0, 0)));
    double const turn[] = {0, 0, 0, 0, 0, 90.0};
    centred.evaluate(6, turn, nullptr);
    // The turn leaves the centre (4, 0, 0) in place, then the initial translation moves it to (5,
    // 0, 0). In the reverse order the point would be 1 mm off the centre when turned and would
    // swing away from the x axis.
    EXPECT_TRUE((centred.transform() * Eigen::Vector4d(4, 0, 0, 1)).isApprox(Eigen::Vector4d(5, 0, 0, 1)));
  }
} // namespace Tarvonix
