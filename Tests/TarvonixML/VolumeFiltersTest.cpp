// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/VolumeFilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix::ML;

TEST(GaussianSmooth, ValuesThatAreNotFiniteAreLeftOutAndTheOthersWeightedUp)
{
  float const nan = std::numeric_limits<float>::quiet_NaN();
  float const inf = std::numeric_limits<float>::infinity();
  // Two channels along one line of 9 voxels: a constant with one NaN and one infinity, and a line of NaN.
  Volume line({9, 1, 1}, 2, Eigen::Vector3d::Ones());
  for (long long v = 0; v < 9; ++v)
  {
    line.at(v, 0) = v == 3 ? nan : v == 6 ? inf : 5.0f;
    line.at(v, 1) = nan;
  }
  Volume finite = line;
  for (long long v = 0; v < 9; ++v)
    finite.at(v, 0) = static_cast<float>(v);

  gaussianSmooth(line, 1.0);
  for (long long v = 0; v < 9; ++v)
  {
    // The finite values are all 5: any mean of them is 5, also where the odd ones were.
    EXPECT_FLOAT_EQ(line.at(v, 0), 5.0f) << v;
    EXPECT_TRUE(std::isnan(line.at(v, 1))) << "no finite value within reach: " << v;
  }

  // Finite values are smoothed as before: a ramp stays a ramp away from its clamped ends.
  gaussianSmooth(finite, 1.0);
  for (long long v = 3; v < 6; ++v)
    EXPECT_NEAR(finite.at(v, 0), static_cast<float>(v), 1e-5) << v;
}
