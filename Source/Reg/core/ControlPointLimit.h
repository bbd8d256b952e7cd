// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace Tarvonix
{
  /// Whether a registration run can hold the control points that its settings ask for, so that a grid or spline too
  /// large is refused with the memory it would take rather than exhausting the machine in the run.
  ///
  /// What a run holds per control point (three parameters):
  /// - free-form grid, per parameter about `freeFormBytesPerParameter`: the L-BFGS history (NLopt keeps 10 pairs of
  ///   vectors and 4 more, 24 values), the bounds, steps and tolerances of NLopt's optimiser and its local one, the
  ///   host optimiser's copies of start, bounds, steps, best, last and gradient (some 26 values together); the
  ///   gradient sums that the Jacobian of a grid not aligned with the fixed image keeps per row block (up to 64
  ///   values); and the deformation's displacements, the run's start and reset state, the regularisation gradient,
  ///   the coarse level's grid and its refinement (some 10 values): about 125 values of 8 bytes;
  /// - thin-plate spline, besides those: dense systems of (n + 4)² values for n control points, `splineSystems` of
  ///   them at once (the spline's decomposition, the Jacobian's, a coarse level's copy of the spline and the matrix
  ///   a decomposition is computed from).
  ///
  /// The limit: half the physical memory, or half the address space that the process may use when it is limited
  /// less (`ulimit -v`), since the images, their pyramid and the GL driver need the rest.
  class TARVONIX_REG_EXPORT ControlPointLimit
  {
  public:
    /// Bytes a free-form or thin-plate-spline run holds per parameter (see the class comment).
    static constexpr double freeFormBytesPerParameter = 1000.0;
    /// Dense (n + 4)² systems of 8-byte values that a thin-plate-spline run holds at once.
    static constexpr double splineSystems = 4.0;

    /// The limit of this machine and process (see the class comment).
    ControlPointLimit();
    /// A limit of `limitBytes`, described as `limitText` ("half of this machine's 16 GiB of memory").
    ControlPointLimit(double limitBytes, std::string limitText);

    /// Bytes a run of a free-form grid of `points` control points holds for them.
    static double freeFormBytes(double points);
    /// Bytes a run of a thin-plate spline of `points` control points holds for them.
    static double splineBytes(double points);
    /// Control points of a free-form grid of `subdivisions` intervals per axis (one layer when `planar`).
    static double freeFormPoints(Eigen::Vector3i const& subdivisions, bool planar);

    /// Why a free-form grid of `subdivisions` cannot run (naming the estimate, the limit and the largest grid of
    /// that shape that can); empty when it can.
    std::string refuseFreeFormGrid(Eigen::Vector3i const& subdivisions, bool planar) const;
    /// Why a thin-plate spline of `points` control points cannot run; empty when it can.
    std::string refuseSpline(double points) const;

    double limitBytes() const { return m_limitBytes; }

    /// "1.5 GiB", "731 MiB", "2.0 TiB".
    static std::string bytesText(double bytes);

  private:
    double m_limitBytes = 0.0;
    std::string m_limitText;
  };
} // namespace Tarvonix
