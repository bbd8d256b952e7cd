// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/FreeFormLevelSchedule.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace Tarvonix;

namespace Tarvonix
{
  // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
  // FreeFormLevel. It makes a failed comparison of level lists readable.
  void PrintTo(FreeFormLevel const& level, std::ostream* out)
  {
    *out << "{image level " << level.imageLevel << ", " << level.imageSize.transpose() << " voxels, "
         << level.subdivisions.transpose() << " intervals}";
  }
} // namespace Tarvonix

namespace FreeFormLevelScheduleTestFile
{
  namespace
  {
    FreeFormLevel level(int imageLevel, Eigen::Vector3i const& size, Eigen::Vector3i const& subdivisions)
    {
      return {imageLevel, size, subdivisions};
    }
  } // namespace

  // Expected lists run from the coarsest level to the full image, which has image level 0 and
  // always carries the user's grid.
  TEST(FreeFormLevelSchedule, LevelsAndGridsFromTheImageSizeTheUserGridAndTheRequestedCount)
  {
    struct Case
    {
      char const* name;
      Eigen::Vector3i imageSize;
      Eigen::Vector3i subdivisions;
      bool planar;
      // Zero asks for the automatic count, a positive number is an upper limit, and a negative one
      // acts as one level.
      int requested;
      std::vector<FreeFormLevel> expected;
    };
    Eigen::Vector3i const brain(181, 217, 181);
    // Halving rounds up: 181 becomes 91 and then 46, 217 becomes 109 and then 55.
    Eigen::Vector3i const brainHalf(91, 109, 91);
    Eigen::Vector3i const brainQuarter(46, 55, 46);
    Eigen::Vector3i const example(64, 64, 48);
    // An axis halves its intervals until each spans at least 8 voxels. In the three-level example,
    // 12 voxels over 4 intervals give 3 each, over 2 give 6, so 1 remains; the next level has 24
    // voxels and takes 2, the full one 4. Between levels an axis thus keeps or doubles its
    // intervals, the steps FreeFormGridRefinement accepts as exact.
    Case const cases[] = {
        // 46 voxels cannot tell 6 intervals apart along x and z (under 8 voxels each), 55 can along y.
        {"a brain with a 30 mm grid, automatic",
         brain,
         {6, 6, 6},
         false,
         0,
         {level(2, brainQuarter, {3, 6, 3}), level(1, brainHalf, {6, 6, 6}), level(0, brain, {6, 6, 6})}},
        {"a brain with the default grid, whose odd counts stay",
         brain,
         {3, 3, 3},
         false,
         0,
         {level(2, brainQuarter, {3, 3, 3}), level(1, brainHalf, {3, 3, 3}), level(0, brain, {3, 3, 3})}},
        {"the example pair, automatic: one level", example, {3, 3, 3}, false, 0, {level(0, example, {3, 3, 3})}},
        {"the example pair with three levels asked for",
         example,
         {4, 4, 4},
         false,
         3,
         {level(2, {16, 16, 12}, {2, 2, 1}), level(1, {32, 32, 24}, {4, 4, 2}), level(0, example, {4, 4, 4})}},
        {"more levels than the pyramid makes",
         {64, 64, 64},
         {2, 2, 2},
         false,
         10,
         {level(3, {8, 8, 8}, {1, 1, 1}), level(2, {16, 16, 16}, {2, 2, 2}), level(1, {32, 32, 32}, {2, 2, 2}),
          level(0, {64, 64, 64}, {2, 2, 2})}},
        {"a planar image keeps its slice and its grid's z",
         {256, 256, 1},
         {8, 8, 5},
         true,
         0,
         {level(3, {32, 32, 1}, {4, 4, 5}), level(2, {64, 64, 1}, {8, 8, 5}), level(1, {128, 128, 1}, {8, 8, 5}),
          level(0, {256, 256, 1}, {8, 8, 5})}},
        {"one level asked for", brain, {6, 6, 6}, false, 1, {level(0, brain, {6, 6, 6})}},
        {"a negative count acts as one", brain, {6, 6, 6}, false, -2, {level(0, brain, {6, 6, 6})}},
        {"an image without voxels", {0, 10, 10}, {3, 3, 3}, false, 0, {}},
    };
    for (Case const& c : cases)
      EXPECT_EQ(FreeFormLevelSchedule::levels(c.imageSize, c.subdivisions, c.planar, c.requested), c.expected)
          << c.name;
  }

  // The count includes the full-size level, so it is never below one, even for an image already
  // under 32 voxels.
  TEST(FreeFormLevelSchedule, TheAutomaticCountHalvesWhileEveryHalvedAxisKeeps32Voxels)
  {
    struct Case
    {
      Eigen::Vector3i size;
      int levels;
    };
    // The smallest halved axis decides: 64 halves to 32 and gives two levels, while 62 would fall
    // to 31 and stays at one. The sizes 256, 128, 64 and 32 give four levels for the single slice.
    Case const cases[] = {
        {{181, 217, 181}, 3}, // down to 46 × 55 × 46
        {{64, 64, 48}, 1},    // 24 slices would be too few
        {{64, 64, 64}, 2},    {{62, 62, 62}, 1}, {{24, 24, 24}, 1},
        {{512, 512, 300}, 4}, // capped
        {{256, 256, 1}, 4},   // the single slice is not halved and does not count
        {{256, 256, 10}, 1},  // ten slices are halved (to 5)
    };
    for (Case const& c : cases)
      EXPECT_EQ(FreeFormLevelSchedule::automaticLevelCount(c.size), c.levels) << c.size.transpose();
  }
} // namespace FreeFormLevelScheduleTestFile
