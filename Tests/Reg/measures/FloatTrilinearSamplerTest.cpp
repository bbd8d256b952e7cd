// SPDX-License-Identifier: Apache-2.0
#include "../RegTestSupport.h"

#include "Reg/measures/FloatTrilinearSampler.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

// Samples hand-computed positions on two small images. The voxel reported is the truncated
// position, and a sample outside returns false without writing its outputs.
TEST(FloatTrilinearSampler, AxesOfOneVoxelHoldOnlyItsCentreAndTheVoxelOfEverySampleIsReported)
{
  // 1 × 3 × 2: x holds only x = 0 (no fraction can reach beyond the only column); value 100 y + 1000 z.
  auto image = makeImage<float>(1, 3, 2, [](int, int y, int z) { return 100 * y + 1000 * z; });
  auto flat = makeImage<float>(4, 3, 1, [](int x, int y, int) { return 10 * x + 100 * y; });
  // The downcast is unchecked and holds because both images were made as float.
  auto const& pixels = static_cast<TypedImage<float> const&>(*image->mem());
  auto const& flatPixels = static_cast<TypedImage<float> const&>(*flat->mem());
  struct Case
  {
    char const* name;
    Eigen::Vector3f p;
    bool inside;
    double value;
    Eigen::Vector3i voxel;
    bool flatImage = false;
  };
  // Position (0, 1.5, 0.5) gives 100 * 1.5 + 1000 * 0.5 = 650 in voxel (0, 1, 0). At z = -0.5 the
  // first two slices extrapolate to -500, and truncation still reports slice 0. On the flat image
  // z is ignored: 10 * 2.5 + 100 * 1.25 = 150.
  std::vector<Case> const cases = {
      {"the only column", {0.0f, 1.5f, 0.5f}, true, 150 + 500, {0, 1, 0}},
      {"negative zero is that column too", {-0.0f, 2.0f, 1.0f}, true, 200 + 1000, {0, 2, 1}},
      {"just before the only column", {-0.25f, 1.0f, 0.0f}, false, 0, {}},
      {"just after the only column", {1e-6f, 1.0f, 0.0f}, false, 0, {}},
      {"extrapolation below the first slice reports slice 0", {0.0f, 0.0f, -0.5f}, true, -500, {0, 0, 0}},
      {"an image of one slice reports slice 0 whatever z", {2.5f, 1.25f, -7.0f}, true, 25 + 125, {2, 1, 0}, true},
      {"infinity is outside", {std::numeric_limits<float>::infinity(), 1.0f, 0.0f}, false, 0, {}, true},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    FloatTrilinearSampler<float> const sampler(c.flatImage ? flatPixels : pixels);
    // Start values that no case expects, so a write to the value outside the image shows up.
    double value = -1.0;
    Eigen::Vector3i voxel(-9, -9, -9);
    ASSERT_EQ(sampler.sample(c.p, value, voxel), c.inside);
    if (!c.inside)
    {
      EXPECT_EQ(value, -1.0) << "untouched outside";
      continue;
    }
    EXPECT_NEAR(value, c.value, 1e-3);
    EXPECT_EQ(voxel, c.voxel);
  }
}

TEST(FloatTrilinearSampler, MasksSeeSamplesOfIntegerImagesRoundedAndOthersAsTheyAre)
{
  // Halves round up, 2.5 to 3, and not to the even neighbour 2. Rounding lets a mask on a stored
  // integer value match interpolated samples close to it.
  EXPECT_EQ(FloatTrilinearSampler<unsigned char>::maskIntensity(2.5), 3.0f);
  EXPECT_EQ(FloatTrilinearSampler<unsigned char>::maskIntensity(2.49), 2.0f);
  EXPECT_EQ(FloatTrilinearSampler<unsigned short>::maskIntensity(65534.6), 65535.0f);
  EXPECT_EQ(FloatTrilinearSampler<float>::maskIntensity(2.5), 2.5f);
}
