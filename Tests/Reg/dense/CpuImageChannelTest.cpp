// SPDX-License-Identifier: Apache-2.0
// The measures' interpolation of the CPU twins: where it reads, where it says outside, and that positions a
// diverging field sends far beyond any integer read outside instead of being converted to one.
#include "Reg/dense/CpuImageChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix;

namespace CpuImageChannelTestFile
{
  namespace
  {
    /// 4 × 3 × 2 voxels of value x + 10 y + 100 z: linear, so every interpolation inside is exact.
    CpuImageChannel linearVolume()
    {
      CpuImageChannel channel;
      channel.size = Eigen::Vector3i(4, 3, 2);
      channel.is3D = true;
      for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x)
            channel.values.push_back(float(x + 10 * y + 100 * z));
      return channel;
    }
  } // namespace

  TEST(CpuImageChannel, ReadsInsideLinearlyAndSaysOutsideForEveryOtherPosition)
  {
    struct Case
    {
      char const* what;
      Eigen::Vector3f position;
      bool inside;
    };
    float const huge = 1e30f; // a field that diverged: far beyond the range of int
    float const infinity = std::numeric_limits<float>::infinity();
    Case const cases[] = {
        {"a voxel centre", {1, 2, 1}, true},
        {"between voxels", {1.25f, 0.5f, 0.75f}, true},
        {"the last voxel centre", {3, 2, 1}, true},
        {"between -1 and 0, from the first two voxels", {-0.5f, -0.25f, 0}, true},
        {"just beyond the last x", {3.01f, 1, 0}, false},
        {"just beyond the last z", {1, 1, 1.01f}, false},
        {"at -1", {-1, 1, 0}, false},
        {"one image beyond x", {8, 1, 0}, false},
        {"huge x", {huge, 1, 0}, false},
        {"huge negative y", {1, -huge, 0}, false},
        {"huge z", {1, 1, huge}, false},
        {"huge along every axis", {huge, huge, -huge}, false},
        {"infinite", {infinity, 1, 0}, false},
        {"not a number", {1, std::nanf(""), 0}, false},
    };
    CpuImageChannel const channel = linearVolume();
    for (Case const& c : cases)
    {
      float value = -7.0f;
      EXPECT_EQ(channel.readInside(c.position, value), c.inside) << c.what;
      Eigen::Vector3f const p = c.position;
      if (c.inside)
        EXPECT_NEAR(value, p.x() + 10.0f * p.y() + 100.0f * p.z(), 1e-4f) << c.what;
      else
        EXPECT_EQ(value, -7.0f) << c.what << ": nothing is written outside";
    }
  }
} // namespace CpuImageChannelTestFile
