// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <cstdint>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// The moving voxels that a feature-map registration evaluates: those whose weight reaches the threshold, in
  /// the order z outermost, then y, then x.
  struct TARVONIX_REG_EXPORT FeatureVoxelList
  {
    /// Four 32-bit words as the kernel reads them: voxel indices and the weight (a float stored bit for bit).
    struct Entry
    {
      std::uint32_t x = 0, y = 0, z = 0;
      float weight = 0.0f;
    };
    static_assert(sizeof(Entry) == 16);

    std::vector<Entry> entries;
    /// Sum of the kept weights.
    double totalWeight = 0.0;
    /// Voxels of the moving image.
    std::size_t voxelCount = 0;

    /// The list for the focused image of `moving`. Weights are the values of the weight set's focused image when
    /// it is a one-channel float image of the moving image's size; otherwise every voxel weighs 1.
    static FeatureVoxelList build(SharedImageSet const& moving, SharedImageSet const* weight, double threshold);

    /// Integer part of the percentage of voxels left out (computed in single precision).
    int sparsityPercent() const;
  };
} // namespace Tarvonix
