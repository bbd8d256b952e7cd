// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "RegistrationPhantom.h"

#include "TarvonixLib/data/Deformation.h"

#include <Eigen/Core>

#include <cmath>
#include <numbers>

namespace Tarvonix::Testing
{
  /// A known smooth warp for deformable registration tests and benchmarks: T(p) = p + u(p), world millimetres, with
  /// each component of u a sine of another axis, one period over the field of view and phases that keep the centre
  /// moving too. The moving image of a test shows the phantom at T(p) (`RegistrationPhantom::sampleThrough`).
  class SmoothWarp
  {
  public:
    SmoothWarp(Eigen::Vector3d const& fieldOfViewMm, double amplitudeMm)
      : m_wavenumber((2.0 * std::numbers::pi) * fieldOfViewMm.cwiseInverse())
      , m_amplitudeMm(amplitudeMm)
    {
    }

    Eigen::Vector3d displacement(Eigen::Vector3d const& p) const
    {
      Eigen::Vector3d const k = m_wavenumber;
      return m_amplitudeMm * Eigen::Vector3d(std::sin(k.y() * p.y() + 0.6), std::sin(k.z() * p.z() - 0.4),
                                             std::sin(k.x() * p.x() + 0.9));
    }

    Eigen::Vector3d operator()(Eigen::Vector3d const& p) const { return p + displacement(p); }

  private:
    Eigen::Vector3d m_wavenumber;
    double m_amplitudeMm;
  };

  /// How far a registration left the moving image from the truth: |T(p + d(p)) − p| in millimetres, averaged over
  /// the voxels of `grid` (an image with the identity matrix, world = image coordinates) inside the phantom's body,
  /// with d the deformation (none: d = 0, the error before the run). `warp` is T: a `SmoothWarp` or any other map of
  /// world positions.
  template <class Warp>
  double meanWarpErrorMm(RegistrationPhantom const& phantom, Warp const& warp, ImageDescriptor const& grid,
                         Deformation const* deformation)
  {
    Eigen::Matrix4d const pixelToWorld = grid.pixelToImageMatrix();
    double sum = 0.0;
    long count = 0;
    for (int z = 0; z < grid.slices; ++z)
      for (int y = 0; y < grid.height; ++y)
        for (int x = 0; x < grid.width; ++x)
        {
          Eigen::Vector3d const p = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
          if (!phantom.bodyContains(p))
            continue;
          Eigen::Vector3d const d = deformation ? deformation->displacement(p) : Eigen::Vector3d::Zero();
          sum += (warp(p + d) - p).norm();
          ++count;
        }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
  }

  /// Size of the phantom pair the deformable end-to-end tests warp with `SmoothWarp`: a cube of `voxels`, the warp's
  /// amplitude. The software GPU gets a coarser cube so that a run still takes seconds.
  struct WarpedPairGeometry
  {
    int voxels;
    double voxelMm;
    double warpMm;

    static WarpedPairGeometry on(bool gpu)
    {
      return gpu ? WarpedPairGeometry{16, 6.0, 7.0} : WarpedPairGeometry{24, 4.0, 5.0};
    }

    Eigen::Vector3i size() const { return Eigen::Vector3i::Constant(voxels); }
    Eigen::Vector3d spacing() const { return Eigen::Vector3d::Constant(voxelMm); }
    Eigen::Vector3d fieldOfViewMm() const { return Eigen::Vector3d::Constant(voxels * voxelMm); }
  };
} // namespace Tarvonix::Testing
