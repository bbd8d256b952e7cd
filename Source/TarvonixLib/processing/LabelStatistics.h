// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Tarvonix
{
  /// Per-label figures of label maps.
  namespace LabelStatistics
  {
    /// One label's voxel count and the voxel indices of its bounding box (inclusive).
    struct LabelBounds
    {
      int label = 0;
      std::int64_t voxels = 0;
      Eigen::Vector3i lower = Eigen::Vector3i::Zero();
      Eigen::Vector3i upper = Eigen::Vector3i::Zero();
    };

    /// The labels (non-zero values of channel 0) that occur, in increasing order, with their counts and bounds.
    TARVONIX_LIB_EXPORT std::vector<LabelBounds> computeBounds(TypedImage<unsigned char> const& labels);
  } // namespace LabelStatistics
} // namespace Tarvonix
