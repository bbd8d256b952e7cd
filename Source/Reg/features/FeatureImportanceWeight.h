// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class MemImage;

  /// The "Feature Importance" weight of a descriptor image, computed on OpenCL by
  /// "DescriptorsRegistrationFeatureImportanceWeight.cl": per voxel the mean, over `kDirections` directions on a
  /// spiral over the sphere, of how far the descriptor vector moves when one steps √2 voxels that way (0 outside
  /// the mask). See the kernel for the formula.
  class TARVONIX_REG_EXPORT FeatureImportanceWeight
  {
  public:
    static constexpr int kDirections = 32;
    /// The sampling distance in voxels.
    static constexpr float kSamplingDistance = 1.4142135f;

    /// `count` unit vectors (x, y, z, 0) on a spiral from y = 1 to y = −1: for i = 0 … count − 1,
    /// y = 1 − 2i / (count − 1), r = √(1 − y²), a = 3.883222077451189 i, x = r cos a, z = r sin a.
    static std::vector<Eigen::Vector4f> directionSet(int count = kDirections);
    /// The program's definitions for descriptors of `channels` channels.
    static std::string definitions(int channels);

    /// The one-channel float weight on the grid of `descriptors` (a float image of any channel count); `mask` (an
    /// unsigned 8-bit image of the same size, or none) restricts it. None, logged, without an OpenCL device or when
    /// the program cannot be built.
    std::unique_ptr<TypedImage<float>> compute(MemImage const& descriptors, MemImage const* mask);

    /// What the last `compute` built its program with, and whether it passed no mask.
    std::string const& programDefinitions() const { return m_definitions; }
    bool maskArgumentWasNull() const { return m_maskWasNull; }

  private:
    std::string m_definitions;
    bool m_maskWasNull = false;
  };
} // namespace Tarvonix
