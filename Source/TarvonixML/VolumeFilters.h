// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <Eigen/Core>

#include <vector>

namespace Tarvonix::ML
{
  /// A float volume of interleaved channels (x fastest, channels innermost), the working form of the plugin's
  /// per-voxel computations.
  struct Volume
  {
    Eigen::Vector3i size = Eigen::Vector3i::Zero();
    int channels = 0;
    Eigen::Vector3d spacingMm = Eigen::Vector3d::Ones();
    std::vector<float> values;

    Volume() = default;
    Volume(Eigen::Vector3i const& size, int channels, Eigen::Vector3d const& spacingMm);
    long long voxels() const { return static_cast<long long>(size.x()) * size.y() * size.z(); }
    float& at(long long voxel, int channel) { return values[static_cast<std::size_t>(voxel * channels + channel)]; }
    float at(long long voxel, int channel) const
    {
      return values[static_cast<std::size_t>(voxel * channels + channel)];
    }
  };

  /// Smooths every channel with a Gaussian of `sigmaMm` millimetres (separable, kernel radius 3σ, borders
  /// continued by their voxels); axes with one voxel stay. Nothing for σ ≤ 0. Deterministic: every voxel's sum
  /// runs in a fixed order whatever the number of threads. Values that are not finite are left out, the kernel's
  /// other weights scaled up to sum 1; a voxel whose kernel meets no finite value becomes NaN.
  void gaussianSmooth(Volume& volume, double sigmaMm);
  /// `gaussianSmooth`: an element is a tap of the kernel at a value, a 12th of a light element
  /// (`ImageSampling::loopThreads`).
  inline constexpr double kSmoothingWorkPerTap = 0.09;
} // namespace Tarvonix::ML
