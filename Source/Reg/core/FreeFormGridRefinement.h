// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Tarvonix
{
  class FreeFormDeformation;

  /// Refines a free-form grid to twice as many intervals along some axes without changing the displacement it
  /// gives inside its box: the cubic B-spline subdivision rule.
  ///
  /// Along a refined axis, a grid of s intervals (control points k = 0 … s + 2, point k at grid coordinate k) becomes
  /// one of 2s intervals over the same box, whose point k' lies at the old coordinate (k' + 1) / 2. A new point on an
  /// old one (k' odd, old point u = (k' + 1) / 2) takes (c[u−1] + 6 c[u] + c[u+1]) / 8, a new point halfway between
  /// old points m and m + 1 (k' = 2m) takes (c[m] + c[m+1]) / 2, old points outside the grid counting as zero. This
  /// is the identity β(x) = Σ_j w_j β(2x − j) of the centred cubic B-spline, so the refined grid is exact wherever the
  /// finer grid has every point the identity needs: from one old interval inside the grid's first point to one old
  /// interval inside its last, which is the fitted box (the grid reaches one interval beyond it on each side). Beyond
  /// the box the refined field is the old one cut to the finer grid's support. Axes are refined one after another
  /// (the rule is separable); a planar grid keeps its single layer.
  class TARVONIX_REG_EXPORT FreeFormGridRefinement
  {
  public:
    /// Whether a grid of `from` intervals per axis becomes one of `to` by this refinement: every axis keeps its
    /// count or doubles it (z is ignored for a planar grid).
    static bool isExact(Eigen::Vector3i const& from, Eigen::Vector3i const& to, bool planar);

    /// The parameters (displacements, x + nx·(y + ny·z), three per point) of `grid` refined to `subdivisions`
    /// intervals over the same box; none, with an error line, when `grid` has no control points or the refinement
    /// is not exact (see `isExact`).
    static std::optional<std::vector<double>> refinedParameters(FreeFormDeformation const& grid,
                                                                Eigen::Vector3i const& subdivisions);

    /// Gives `grid` `subdivisions` intervals over the same box with its displacement kept (see the class comment);
    /// false, with `grid` unchanged, when `refinedParameters` has none.
    static bool refine(FreeFormDeformation& grid, Eigen::Vector3i const& subdivisions);
  };
} // namespace Tarvonix
