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

    /// The smallest Jacobian determinant of p ↦ p + d(p) on a lattice `stepMm` apart over `lower`..`upper` (central
    /// differences): at or below 0 the field folds space, so no registration can undo it.
    double smallestJacobianDeterminant(Eigen::Vector3d const& lower, Eigen::Vector3d const& upper, double stepMm) const;

  private:
    Eigen::Vector3d m_origin; ///< position of control point (0, 0, 0)
    double m_spacing;
    Eigen::Vector3i m_count;
    std::vector<Eigen::Vector3d> m_displacements; ///< x fastest
  };

  /// How a measurement samples a volume between its voxels: trilinearly (a little blur, as registrations sample while
  /// they run) or through cubic B-splines (as sharp as the voxels show the anatomy, as a result is resampled for
  /// viewing; the peer writes its results so).
  enum class Sampling
  {
    Trilinear,
    CubicBSpline,
  };

  /// The values of `warped`, a `warpedCopy` through `imageToSource`, taken back onto its grid through the exact
  /// inverse of that mapping (per voxel x the image position p with imageToSource(p) = x, found by steps
  /// p += `inverseLinear` (x − imageToSource(p)) from p = x), trilinear, 0 outside: what a registration that found
  /// the true mapping shows. `shown` receives per voxel whether p lies inside the box of `warped`, i.e. whether the
  /// warped volume shows that voxel at all. `sampling` replaces the trilinear interpolation.
  std::vector<float> unwarpedValues(SharedImageSet const& warped,
                                    std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& imageToSource,
                                    Eigen::Matrix3d const& inverseLinear, std::vector<bool>& shown,
                                    Sampling sampling = Sampling::Trilinear);

  /// A copy of the single float frame of `source` (same grid, pose and modality) whose voxel at image position p
  /// (millimetres, see SharedImage) shows `source` at image position `imageToSource(p)`, trilinear, 0 outside.
  std::unique_ptr<SharedImageSet> warpedCopy(SharedImageSet const& source,
                                             std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& imageToSource);

  /// Per voxel of the single frame of `volume` (x fastest) whether its value exceeds `threshold`.
  std::vector<bool> voxelsAbove(SharedImageSet const& volume, double threshold);

  /// Normalised cross-correlation with a fixed volume inside its head: the voxels whose intensity exceeds a fraction
  /// of the fixed volume's largest one.
  class HeadCorrelation
  {
  public:
    /// The head: the voxels of `fixed` above `thresholdFraction` of its largest value, and of those only the ones
    /// `shown` marks when it is not empty (one flag per voxel).
    HeadCorrelation(SharedImageSet const& fixed, double thresholdFraction, std::vector<bool> const& shown = {});
    /// Any other part of the fixed volume: the voxels `region` marks (e.g. a brain mask's), and of those only the ones
    /// `shown` marks when it is not empty (one flag per voxel each).
    HeadCorrelation(SharedImageSet const& fixed, std::vector<bool> const& region, std::vector<bool> const& shown);

    /// NCC of `moving` as it lies (pose and deformation sampled through, trilinear, 0 outside) on the fixed grid; NaN
    /// when it cannot be resampled.
    double of(SharedImageSet const& moving) const;
    /// The same, sampled as `sampling` says.
    double of(SharedImageSet const& moving, Sampling sampling) const;
    /// NCC of values on the fixed grid (one per voxel, in the fixed frame's order).
    double ofValues(std::vector<float> const& values) const;

    std::size_t headVoxels() const { return m_head.size(); }
    /// Mean and largest |f(p)| over the head, for a field f of the fixed frame's image positions.
    std::pair<double, double> meanAndMaxOver(
        std::function<Eigen::Vector3d(Eigen::Vector3d const&)> const& field) const;

  private:
    /// Keeps the fixed values at `voxels`, centred.
    void keep(float const* fixedValues, std::vector<std::size_t> voxels);

    ImageDescriptorWorld m_grid;
    std::vector<std::size_t> m_head;  ///< voxel indices
    std::vector<double> m_fixedValues; ///< at the head's voxels
  };
} // namespace Tarvonix::Benchmarks
