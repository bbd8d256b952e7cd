// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <algorithm>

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
  /// `accumulateRow` exactly once for every row of the grid, then `finishGradient` on the calling thread. A model
  /// keeps everything it needs between evaluations, so that evaluations allocate nothing.
  ///
  /// The gradient is the same to the last bit whatever the number of threads: the rows are split into a fixed number
  /// of blocks of consecutive rows (`RowBlocks`), each block is accumulated by one thread at a time in row order into
  /// sums of its own, and the blocks' sums are added in block order.
  class TARVONIX_REG_EXPORT DisplacementJacobian
  {
  public:
    /// The split of a grid's rows into blocks for the gradient sums; it depends on the number of rows alone.
    struct RowBlocks
    {
      /// At most this many blocks: enough to keep the threads of a machine busy, few enough that a model may keep
      /// a sum per block of all its parameters.
      static constexpr int kMaximum = 64;
      int rows = 0;
      int count() const { return std::min(rows, kMaximum); }
      int begin(int block) const
      {
        return static_cast<int>(static_cast<long long>(rows) * block / std::max(1, count()));
      }
      int end(int block) const { return begin(block + 1); }
    };

    virtual ~DisplacementJacobian();

    /// The model of `deformation` (free-form grids and thin-plate splines) on `grid`, for up to `threads` threads;
    /// null for other kinds. It reads the deformation's geometry (grid, control points) now; the parameters come
    /// with every evaluation.
    static std::unique_ptr<DisplacementJacobian> create(ParametricDeformation const& deformation,
                                                        FixedPixelGrid const& grid, int threads);

    virtual int numberOfParameters() const = 0;
    /// The light elements (see `ImageSampling::loopThreads`) that one pixel's displacement and its share of the
    /// gradient's sums cost beyond the pass's own work, for the threads of the passes over the pixels (measured by
    /// Bench/TarvonixLoopCostBench.cpp).
    virtual double workPerPixel() const = 0;
    /// Takes the deformation's parameters (`numberOfParameters()` values, in the deformation's order).
    virtual void setParameters(double const* parameters) = 0;
    /// World displacements of the pixels x = 0 … width − 1 of row (y, z) into `out`.
    virtual void rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out) = 0;
    /// Clears the sums of a gradient.
    virtual void beginGradient() = 0;
    /// Adds the derivatives `u` of the pixels of row (y, z) (∂V/∂displacement, per world millimetre; zero for
    /// pixels that took no part) to the sums of `block`, the row's block in `RowBlocks`.
    virtual void accumulateRow(int y, int z, int block, Eigen::Vector3d const* u) = 0;
    /// ∂V/∂parameters (`numberOfParameters()` values) from the sums.
    virtual void finishGradient(double* gradient) = 0;
  };
} // namespace Tarvonix
