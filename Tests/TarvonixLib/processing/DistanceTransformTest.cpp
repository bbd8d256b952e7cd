// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/DistanceTransform.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tarvonix
{
  namespace
  {
    /// A mask of `size` voxels of `spacing` holding one voxel (or, with `label`, one voxel of that value).
    std::unique_ptr<TypedImage<unsigned char>> pointMask(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing,
                                                         Eigen::Vector3i const& at, unsigned char value = 1)
    {
      // Only one voxel is written below, so the tests rely on the other voxels of a new image
      // being 0.
      auto mask = std::make_unique<TypedImage<unsigned char>>(size.x(), size.y(), size.z(), 1);
      mask->setSpacing(spacing, true);
      mask->setValue(value, at.x(), at.y(), at.z());
      return mask;
    }
  } // namespace

  struct ChamferCase
  {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    char const* name;
    // Chooses the larger neighbourhood, whose extra step directions follow a slanted line more
    // closely. With steps to direct neighbours only, going 2 voxels across and 1 up costs 1 +
    // 1.414 = 2.414 instead of 2.236, about 8 percent too much.
    bool largeMask;
    Eigen::Vector3d spacing;
    // Compared with the worst ratio minus 1: a tolerance of 0.14 lets a true 10 mm be reported as
    // just under 11.4 mm.
    double relativeTolerance; // the chamfer's overestimate of a Euclidean distance
  };

  class ChamferDistance : public ::testing::TestWithParam<ChamferCase>
  {
  };

  TEST_P(ChamferDistance, ApproachesEuclideanMillimetresOnAnisotropicVoxels)
  {
    ChamferCase const& c = GetParam();
    Eigen::Vector3d const spacing = c.spacing;
    // The voxel sits in the middle of an odd-sized image, so offsets run evenly to 10, 8 and 5
    // voxels on both sides.
    auto mask = pointMask({21, 17, 11}, spacing, {10, 8, 5});
    auto distance = DistanceTransform::computeChamfer(*mask, c.largeMask, false, 0);
    ASSERT_TRUE(distance);
    EXPECT_EQ(distance->descriptor().spacing, spacing);
    double worst = 0.0;
    for (int z = 0; z < 11; ++z)
      for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 21; ++x)
        {
          // The offset is scaled axis by axis before taking the length, because the voxels need
          // not be cubes.
          double const exact =
              Eigen::Vector3d((x - 10) * spacing.x(), (y - 8) * spacing.y(), (z - 5) * spacing.z()).norm();
          double const chamfer = distance->value(x, y, z);
          ASSERT_GE(chamfer, exact - 1e-4) << "a chamfer distance never underestimates";
          // The marked voxel has distance 0 and would divide by zero; it is checked on its own
          // after the loop.
          if (exact > 0.0)
            worst = std::max(worst, chamfer / exact - 1.0);
        }
    EXPECT_EQ(distance->value(10, 8, 5), 0.0f);
    EXPECT_LT(worst, c.relativeTolerance);
    EXPECT_GT(worst, 0.001) << "not exact: a tolerance this loose would hide nothing";
  }

  INSTANTIATE_TEST_SUITE_P(All, ChamferDistance,
                           ::testing::Values(ChamferCase{"ThreeByThreeCubicVoxels", false, {1, 1, 1}, 0.14},
                                             ChamferCase{"FiveByFiveCubicVoxels", true, {1, 1, 1}, 0.055},
                                             // Elongated voxels take longer detours through the neighbourhood.
                                             ChamferCase{"ThreeByThreeElongated", false, {1, 1.5, 2.5}, 0.25},
                                             ChamferCase{"FiveByFiveElongated", true, {1, 1.5, 2.5}, 0.14}),
                           [](auto const& info) { return std::string(info.param.name); });

  // The plane fills slice 4. Slice 10 is 6 slices away, so it must read 6 * 2.5 = 15 mm with
  // either neighbourhood.
  TEST(DistanceTransform, DistanceToAnAxisAlignedPlaneIsExactForEverySpacing)
  {
    // A plane of voxels: every chamfer path straight to it is a single axis, where the chamfer is exact.
    Eigen::Vector3d const spacing(1.5, 1.0, 2.5);
    auto mask = std::make_unique<TypedImage<unsigned char>>(9, 7, 11, 1);
    mask->setSpacing(spacing, true);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x)
        mask->setValue(1, x, y, 4);
    for (bool large : {false, true})
    {
      auto distance = DistanceTransform::computeChamfer(*mask, large, false, 0);
      ASSERT_TRUE(distance);
      for (int z = 0; z < 11; ++z)
        EXPECT_NEAR(distance->value(3, 2, z), std::abs(z - 4) * spacing.z(), 1e-5) << z;
    }
  }

  TEST(DistanceTransform, SignedDistanceIsMinusTheDepthInside)
  {
    // Voxels 3 to 7 are inside and 2 mm long. Voxel 3 is one step from the outside and gets -2,
    // voxel 5 is three steps away and gets -6. The image is one voxel thick in y with a spacing of
    // 1, so counting the space beyond its border as outside would give -1 instead.
    auto mask = std::make_unique<TypedImage<unsigned char>>(11, 1, 1, 1);
    mask->setSpacing(Eigen::Vector3d(2.0, 1.0, 1.0), true);
    for (int x = 3; x <= 7; ++x)
      mask->setValue(1, x, 0, 0);
    auto distance = DistanceTransform::computeChamfer(*mask, false, true, 0);
    ASSERT_TRUE(distance);
    // The sign flips between neighbours, from 2 to -2, and no voxel reads 0.
    float const expected[] = {6, 4, 2, -2, -4, -6, -4, -2, 2, 4, 6};
    for (int x = 0; x < 11; ++x)
      EXPECT_FLOAT_EQ(distance->value(x, 0, 0), expected[x]) << x;
  }

  TEST(DistanceTransform, ALabelSelectsItsVoxelsAndAnEmptyMaskHasNoDistances)
  {
    auto mask = pointMask({9, 9, 1}, Eigen::Vector3d::Ones(), {2, 2, 0}, 3);
    mask->setValue(5, 6, 6, 0);
    // The last argument picks the voxels with value 5. The voxel with value 3 is then plain
    // background, 4 * 1.414 = 5.66 from the target.
    auto toLabel5 = DistanceTransform::computeChamfer(*mask, false, false, 5);
    ASSERT_TRUE(toLabel5);
    EXPECT_EQ(toLabel5->value(6, 6, 0), 0.0f);
    EXPECT_GT(toLabel5->value(2, 2, 0), 5.0f);
    // With 0 as the label, any non-zero voxel counts, so the voxel with value 3 is now at distance
    // 0.
    auto toAny = DistanceTransform::computeChamfer(*mask, false, false, 0);
    EXPECT_EQ(toAny->value(2, 2, 0), 0.0f);

    Log::ScopedCapture capture;
    // The mask holds only 3 and 5, so label 7 has nothing to measure to: the result is null and
    // the reason is logged.
    EXPECT_EQ(DistanceTransform::computeChamfer(*mask, false, false, 7), nullptr);
    EXPECT_TRUE(capture.sink().containsText("no voxel"));
  }
} // namespace Tarvonix
