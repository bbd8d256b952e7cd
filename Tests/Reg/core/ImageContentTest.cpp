// SPDX-License-Identifier: Apache-2.0
// The content of an image (what differs from the value its border mostly holds) and the overlap of two images'
// contents under a pose, on blocks whose areas and overlaps are counted by hand.
#include "Reg/core/ImageContent.h"

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  using Box = Eigen::AlignedBox3i; ///< voxels, both corners included

  /// A float image of `size` voxels of `spacing` holding `background`, and `value` in the voxels of `block`.
  std::unique_ptr<TypedImage<float>> blockImage(Eigen::Vector3i const& size, Box const& block, double background,
                                                double value, double spacing = 1.0)
  {
    auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), 1);
    image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          image->setValueDouble(block.contains(Eigen::Vector3i(x, y, z)) ? value : background, x, y, z);
    return image;
  }

  /// The pixel map of a moving image whose pixel (x, y, z) shows the fixed image's pixel (x, y, z) + `offset`.
  Eigen::Matrix4d shiftedBy(Eigen::Vector3d const& offset)
  {
    Eigen::Matrix4d fixedToMoving = Eigen::Matrix4d::Identity();
    fixedToMoving.topRightCorner<3, 1>() = -offset;
    return fixedToMoving;
  }

  struct ValueCase
  {
    char const* name;
    double background;
    double value;
  };

  void PrintTo(ValueCase const& c, std::ostream* out)
  {
    *out << c.name;
  }

  class ContentValues : public ::testing::TestWithParam<ValueCase>
  {
  };

  // A 12 × 8 block in a 40 × 30 image (every voxel sampled): its 96 mm² are the content, whatever the scale and the
  // offset of the values, with a noise of 5 % of the contrast in the background that stays background.
  TEST_P(ContentValues, TheBlockThatDiffersFromTheBorderValueIsTheContentWhateverScaleAndOffset)
  {
    ValueCase const& c = GetParam();
    auto image = blockImage({40, 30, 1}, Box(Eigen::Vector3i(5, 6, 0), Eigen::Vector3i(16, 13, 0)), c.background,
                            c.value);
    // A checkerboard of ±5 % of the contrast over the background.
    for (int y = 0; y < 30; ++y)
      for (int x = 20; x < 40; ++x)
        image->setValueDouble(c.background + ((x + y) % 2 ? 0.05 : -0.05) * (c.value - c.background), x, y, 0);
    ImageContent const content(*image);
    EXPECT_DOUBLE_EQ(content.contentMeasure(), 96.0);
    EXPECT_NEAR(content.background(), c.background, 0.051 * std::abs(c.value - c.background));
    EXPECT_TRUE(content.isPlanar());
  }

  INSTANTIATE_TEST_SUITE_P(
      Scales, ContentValues,
      ::testing::Values(ValueCase{"unit", 0.0, 100.0}, ValueCase{"micro", 0.0, 1e-4},
                        ValueCase{"offset", 1e4, 1e4 + 100.0}, ValueCase{"darkBlockOnBrightBackground", 200.0, 20.0},
                        ValueCase{"negative", -1000.0, -600.0}),
      [](::testing::TestParamInfo<ValueCase> const& info) { return std::string(info.param.name); });

  // The background is what most of the border holds, not the most frequent value inside: a block covering most of
  // the image, touching two sides of the border, is still the content.
  TEST(ImageContent, TheBackgroundIsWhatMostOfTheBorderHolds)
  {
    auto const image = blockImage({30, 30, 1}, Box(Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(24, 24, 0)), 7.0, 90.0);
    ImageContent const content(*image);
    EXPECT_EQ(content.background(), 7.0);
    EXPECT_DOUBLE_EQ(content.contentMeasure(), 625.0);
  }

  // Voxels that are not finite are never content; an image whose border is all not-a-number has its finite voxels
  // as content, and a constant image has none.
  TEST(ImageContent, NonFiniteVoxelsAreNeverContent)
  {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    Box const block(Eigen::Vector3i(5, 5, 0), Eigen::Vector3i(14, 14, 0));
    auto holed = blockImage({30, 30, 1}, block, 0.0, 50.0);
    holed->setValueDouble(nan, 6, 6, 0);
    holed->setValueDouble(inf, 7, 6, 0);
    holed->setValueDouble(-inf, 20, 20, 0);
    ImageContent const withHoles(*holed);
    EXPECT_DOUBLE_EQ(withHoles.contentMeasure(), 98.0);
    EXPECT_FALSE(withHoles.containsPixel({6.0, 6.0, 0.0}));
    EXPECT_TRUE(withHoles.containsPixel({8.0, 6.0, 0.0}));

    // The images must outlive their contents, which look voxels up in them.
    auto const nanBackground = blockImage({30, 30, 1}, block, nan, 50.0);
    ImageContent const onNan(*nanBackground);
    EXPECT_DOUBLE_EQ(onNan.contentMeasure(), 100.0);

    auto const flat = blockImage({30, 30, 1}, block, 3.0, 3.0);
    ImageContent const constant(*flat);
    EXPECT_EQ(constant.contentMeasure(), 0.0);
    EXPECT_FALSE(constant.containsPixel({10.0, 10.0, 0.0}));
  }

  // Lookups take the nearest voxel inside the box only: half a voxel beyond the outer centres is outside.
  TEST(ImageContent, ALookupTakesTheNearestVoxelInsideTheBoxOnly)
  {
    auto const image = blockImage({20, 20, 1}, Box(Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(19, 3, 0)), 0.0, 1.0);
    // The block fills rows 0 to 3 from border to border, so the border mostly holds 0.
    ImageContent const content(*image);
    EXPECT_TRUE(content.containsPixel({-0.49, 3.4, 5.0})) << "a slice is looked up in its plane, whatever z";
    EXPECT_FALSE(content.containsPixel({-0.51, 1.0, 0.0}));
    EXPECT_FALSE(content.containsPixel({4.0, 3.6, 0.0}));
    EXPECT_FALSE(content.containsPixel({4.0, std::numeric_limits<double>::quiet_NaN(), 0.0}));
  }

  struct OverlapCase
  {
    char const* name;
    std::shared_ptr<MemImage const> fixed;
    std::shared_ptr<MemImage const> moving;
    Eigen::Matrix4d fixedToMoving; ///< fixed pixel to moving pixel
    double share;                  ///< counted by hand
    double agreement;              ///< counted by hand: intersection over union inside both boxes
    double tolerance;              ///< 0 where every voxel is sampled
  };

  void PrintTo(OverlapCase const& c, std::ostream* out)
  {
    *out << c.name;
  }

  std::vector<OverlapCase> overlapCases()
  {
    Eigen::Vector3i const plane(60, 60, 1);
    Box const square(Eigen::Vector3i(20, 20, 0), Eigen::Vector3i(39, 39, 0)); // 20 × 20
    std::shared_ptr<MemImage const> const fixed = blockImage(plane, square, 0.0, 100.0);
    // The square in a margin of 100 voxels of background: the same content in a box five times as wide.
    std::shared_ptr<MemImage const> const padded =
        blockImage({260, 260, 1}, Box(Eigen::Vector3i(120, 120, 0), Eigen::Vector3i(139, 139, 0)), 1e4, 1e4 + 100.0);
    // The square's lower half only: a partial field of view (the upper ten rows of the moving image).
    std::shared_ptr<MemImage const> const lowerHalf =
        blockImage({60, 10, 1}, Box(Eigen::Vector3i(20, 0, 0), Eigen::Vector3i(39, 9, 0)), 0.0, 100.0);
    // The square stored at 2 mm: 10 × 10 voxels.
    std::shared_ptr<MemImage const> const coarse =
        blockImage({30, 30, 1}, Box(Eigen::Vector3i(10, 10, 0), Eigen::Vector3i(19, 19, 0)), 0.0, 100.0, 2.0);
    // Fixed pixel centre p lies at p + 0.5 mm from the corner, moving pixel centre q at 2q + 1 mm.
    Eigen::Matrix4d halved = Eigen::Matrix4d::Identity();
    halved.diagonal().head<3>().setConstant(0.5);
    halved.topRightCorner<2, 1>().setConstant(-0.25);
    // Volumes of 80³ voxels, sampled at 64 per axis: a 40³ cube, and the same shifted by half its side.
    Eigen::Vector3i const volume(80, 80, 80);
    std::shared_ptr<MemImage const> const cube =
        blockImage(volume, Box(Eigen::Vector3i::Constant(20), Eigen::Vector3i::Constant(59)), 0.0, 100.0);
    return {
        {"identical", fixed, fixed, Eigen::Matrix4d::Identity(), 1.0, 1.0, 0.0},
        {"shiftedByHalfTheSquare", fixed, fixed, shiftedBy({10, 0, 0}), 0.5, 1.0 / 3.0, 0.0},
        {"shiftedByAQuarterAlongBoth", fixed, fixed, shiftedBy({5, 5, 0}), 0.75 * 0.75, 225.0 / 575.0, 0.0},
        {"shiftedOffTheSquare", fixed, fixed, shiftedBy({25, 0, 0}), 0.0, 0.0, 0.0},
        {"paddedInPlace", fixed, padded, shiftedBy({-100, -100, 0}), 1.0, 1.0, 0.0},
        {"paddedAndMovedApartWithinItsBox", fixed, padded, shiftedBy({-100 + 60, -100, 0}), 0.0, 0.0, 0.0},
        {"partialFieldInPlace", fixed, lowerHalf, shiftedBy({0, 30, 0}), 1.0, 1.0, 0.0},
        {"partialFieldHalfOn", fixed, lowerHalf, shiftedBy({0, 35, 0}), 0.5, 0.5, 0.0},
        {"coarserMovingVoxels", fixed, coarse, halved, 1.0, 1.0, 0.0},
        {"volumesInPlace", cube, cube, Eigen::Matrix4d::Identity(), 1.0, 1.0, 0.02},
        {"volumesShiftedByHalfTheCube", cube, cube, shiftedBy({20, 0, 0}), 0.5, 1.0 / 3.0, 0.04},
    };
  }

  class ContentOverlaps : public ::testing::TestWithParam<OverlapCase>
  {
  };

  TEST_P(ContentOverlaps, AreTheSharesOfTheSmallerContentAndOfWhatBothImagesSee)
  {
    OverlapCase const& c = GetParam();
    ImageContent const fixed(*c.fixed);
    ImageContent const moving(*c.moving);
    ContentOverlap const overlap = contentOverlap(fixed, moving, c.fixedToMoving);
    EXPECT_NEAR(overlap.share, c.share, c.tolerance + 1e-12);
    EXPECT_NEAR(overlap.agreement, c.agreement, c.tolerance + 1e-12);
  }

  INSTANTIATE_TEST_SUITE_P(Cases, ContentOverlaps, ::testing::ValuesIn(overlapCases()),
                           [](::testing::TestParamInfo<OverlapCase> const& info) { return std::string(info.param.name); });

  // A 40³ cube sampled at 64 per axis of 80 voxels measures about its 64000 mm³.
  TEST(ImageContent, AVolumeSampledCoarselyMeasuresItsContent)
  {
    auto const cube = blockImage({80, 80, 80}, Box(Eigen::Vector3i::Constant(20), Eigen::Vector3i::Constant(59)),
                                 0.0, 100.0);
    ImageContent const content(*cube);
    EXPECT_FALSE(content.isPlanar());
    EXPECT_NEAR(content.contentMeasure(), 64000.0, 0.05 * 64000.0);
  }
} // namespace
