// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/ImageDescriptor.h"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix::Benchmarks
{
  /// A volume of a file as one float frame in original intensities (the stored values unscaled), with the file's
  /// pose and modality; `error` tells why there is none.
  struct FloatVolume
  {
    std::unique_ptr<SharedImageSet> set;
    std::string error;

    static FloatVolume read(std::filesystem::path const& file);
  };

  /// A smooth displacement field with known values: a cubic B-spline over a lattice of control points `spacingMm`
  /// apart that covers `lower`..`upper` (with the border points every position needs), each control point displaced
  /// by a vector whose components are drawn uniformly from [−amplitudeMm, amplitudeMm]. The draw depends on the seed
  /// alone (a 64-bit Mersenne twister turned into numbers by hand, not by a library distribution), so every machine
  /// makes the same field.
  class RandomBSplineField
  {
  public:
    RandomBSplineField(Eigen::Vector3d const& lower, Eigen::Vector3d const& upper, double spacingMm, double amplitudeMm,
                       std::uint64_t seed);

    /// The displacement at `position` (same frame as `lower` and `upper`).
    Eigen::Vector3d operator()(Eigen::Vector3d const& position) const;

  private:
    Eigen::Vector3d m_origin; ///< position of control point (0, 0, 0)
    double m_spacing;
    Eigen::Vector3i m_count;
    std::vector<Eigen::Vector3d> m_displacements; ///< x fastest
  };

  /// How `warpedCopy` interpolates.
  enum class Interpolation
  {
    Trilinear,
    /// Catmull-Rom per axis: interpolating and far less blurring than trilinear, so that a warped copy loses little
    /// detail before a registration is asked to undo the warp.
    Cubic,
  };

  /// A copy of the single float frame of `source` (same grid, pose and modality) whose voxel at image position p
  /// (millimetres, see SharedImage) shows `source` at image position `imageToSource(p)`, 0 outside its voxel centres'
  /// box.
  std::unique_ptr<SharedImageSet> warpedCopy(SharedImageSet const& source,
                                             std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& imageToSource,
                                             Interpolation interpolation);

  /// The inverse of a map that is close to a rigid motion R p + t: q with map(q) = p, by the fixed-point iteration
  /// q ← q + Rᵀ (p − map(q)), which converges while the non-rigid rest changes by less than 1 mm per mm.
  Eigen::Vector3d invertNearRigid(std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& map,
                                  Eigen::Matrix3d const& rotation, Eigen::Vector3d const& translation,
                                  Eigen::Vector3d const& p);

  /// Normalised cross-correlation with a fixed volume inside its head: the voxels whose intensity exceeds a fraction
  /// of the fixed volume's largest one.
  class HeadCorrelation
  {
  public:
    /// `keep`, when given, narrows the head to the image positions (millimetres, fixed frame) it accepts.
    HeadCorrelation(SharedImageSet const& fixed, double thresholdFraction,
                    std::function<bool(Eigen::Vector3d const&)> const& keep = {});

    /// NCC of `moving` as it lies (pose and deformation sampled through, trilinear, 0 outside) on the fixed grid; NaN
    /// when it cannot be resampled.
    double of(SharedImageSet const& moving) const;
    /// NCC of values on the fixed grid (one per voxel, in the fixed frame's order).
    double ofValues(std::vector<float> const& values) const;

    std::size_t headVoxels() const { return m_head.size(); }
    /// Mean and largest |f(p)| over the head, for a field f of the fixed frame's image positions.
    std::pair<double, double> meanAndMaxOver(
        std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& field) const;

  private:
    ImageDescriptorWorld m_grid;
    std::vector<std::size_t> m_head;  ///< voxel indices
    std::vector<double> m_fixedValues; ///< at the head's voxels
  };
} // namespace Tarvonix::Benchmarks
