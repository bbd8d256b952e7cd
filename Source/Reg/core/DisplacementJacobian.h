// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <memory>

namespace Tarvonix
{
  class ParametricDeformation;

  /// The pixel grid a displacement model is evaluated on: the fixed image's size and its pixel → world matrix.
  struct FixedPixelGrid
  {
    Eigen::Vector3i size = Eigen::Vector3i::Zero();
    Eigen::Matrix4d pixelToWorld = Eigen::Matrix4d::Identity();

    int rows() const { return size.y() * size.z(); }
    /// World position of pixel (x, y, z).
    Eigen::Vector3d world(int x, int y, int z) const
    {
      return pixelToWorld.topLeftCorner<3, 3>() * Eigen::Vector3d(x, y, z) + pixelToWorld.topRightCorner<3, 1>();
    }
  };

  /// The moving deformation's side of the analytic gradient of a registration: the world displacement of every
  /// fixed pixel for the current parameters, and the chain rule from per-pixel derivatives with respect to the
  /// displacement to derivatives with respect to the parameters. The deformation's displacement is linear in its
  /// parameters for the kinds served here, so the chain needs no second evaluation.
  ///
  /// Use per evaluation: `setParameters` on the calling thread; then `rowDisplacements` for any rows, from any
  /// threads (each passing its OpenMP thread number, below `threads`); for a gradient `beginGradient`, then
  /// `accumulateRow` exactly once for every row of the grid (from any threads), then `finishGradient` on the calling
  /// thread. A model keeps everything it needs between evaluations, so that evaluations allocate nothing.
  class TARVONIX_REG_EXPORT DisplacementJacobian
  {
  public:
    virtual ~DisplacementJacobian();

    /// The model of `deformation` (free-form grids and thin-plate splines) on `grid`, for up to `threads` threads;
    /// null for other kinds. It reads the deformation's geometry (grid, control points) now; the parameters come
    /// with every evaluation.
    static std::unique_ptr<DisplacementJacobian> create(ParametricDeformation const& deformation,
                                                        FixedPixelGrid const& grid, int threads);

    virtual int numberOfParameters() const = 0;
    /// Takes the deformation's parameters (`numberOfParameters()` values, in the deformation's order).
    virtual void setParameters(double const* parameters) = 0;
    /// World displacements of the pixels x = 0 … width − 1 of row (y, z) into `out`.
    virtual void rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out) = 0;
    /// Clears the sums of a gradient.
    virtual void beginGradient() = 0;
    /// Adds the derivatives `u` of the pixels of row (y, z) (∂V/∂displacement, per world millimetre; zero for
    /// pixels that took no part) to the sums.
    virtual void accumulateRow(int y, int z, int thread, Eigen::Vector3d const* u) = 0;
    /// ∂V/∂parameters (`numberOfParameters()` values) from the sums.
    virtual void finishGradient(double* gradient) = 0;
  };
} // namespace Tarvonix
