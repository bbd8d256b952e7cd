// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <cstddef>
#include <limits>
#include <optional>

namespace Tarvonix
{
  class SharedImage;

  /// What the dense registrations must know of an image's values before they iterate: how many voxels are NaN or
  /// infinite (every iteration leaves them out), and the range of the finite ones (an image without a finite voxel,
  /// or whose finite voxels are all equal, has nothing to compare), read in one pass over the original values of
  /// every element of the image's CPU copy.
  struct TARVONIX_REG_EXPORT VoxelValueSurvey
  {
    std::size_t nonFinite = 0;
    std::size_t finite = 0;
    double lowest = std::numeric_limits<double>::infinity();   ///< of the finite values
    double highest = -std::numeric_limits<double>::infinity(); ///< of the finite values

    /// An element of `of` is a value converted and compared, a 30th of a light element
    /// (`ImageSampling::loopThreads`).
    static constexpr double kWorkPerElement = 0.03;

    /// Nothing when the image has no pixels.
    static std::optional<VoxelValueSurvey> of(SharedImage const& image);

    bool isConstant() const { return finite > 0 && lowest == highest; }
    /// The largest magnitude of the finite values, 0 without any.
    double largestMagnitude() const;
  };
} // namespace Tarvonix
