// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <optional>

namespace Tarvonix
{
  class SharedImage;

  /// Least-squares projection of displacement fields on one grid onto affine functions of world position: each
  /// component u_k is replaced by A(k, 0) x + A(k, 1) y + A(k, 2) z + A(k, 3), the affine function that fits it best
  /// over all voxels. The normal matrix M = Σ p pᵀ (p = (x, y, z, 1)) depends only on the grid and is computed once;
  /// `makeAffine` then costs one reduction and one assignment per component, both with the expression engine (GPU
  /// for GPU images).
  ///
  /// Positions are taken relative to the grid's centre: float sums of coordinates a few hundred millimetres from the
  /// origin would otherwise lose the small terms of M. A field of one slice is planar: it is fitted in (x, y, 1) only
  /// and keeps its third channel, whatever height its plane lies at. A grid whose voxels do not span their axes (a
  /// single row) makes M singular; the rank-revealing inverse reports it through `isSolvable`, and such a field is
  /// left unchanged.
  class TARVONIX_REG_EXPORT AffineFieldProjection
  {
  public:
    /// The normal matrix of the grid of `field` (2 or 3 channels; one slice makes it planar).
    explicit AffineFieldProjection(SharedImage const& field);

    /// Whether the grid determines an affine fit; false for a degenerate grid.
    bool isSolvable() const { return m_inverse.has_value(); }

    /// Replaces the fitted components of `field` (a field on the grid given to the constructor) by their affine fit
    /// and returns the fit A in world coordinates (rows x, y and, in 3-D, z; others those of the identity). Nothing,
    /// and `field` unchanged, when the grid is degenerate.
    std::optional<Eigen::Matrix4d> makeAffine(SharedImage& field) const;

  private:
    bool m_planar = false;
    Eigen::Vector3d m_centre = Eigen::Vector3d::Zero(); ///< world position of the grid's centre
    Eigen::Matrix4d m_centredToWorld = Eigen::Matrix4d::Identity();
    std::optional<Eigen::Matrix4d> m_inverse; ///< inverse normal matrix in centred coordinates
  };
} // namespace Tarvonix
