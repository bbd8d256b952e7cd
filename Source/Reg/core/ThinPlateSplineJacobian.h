// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/DisplacementJacobian.h"

#include <Eigen/Dense>

#include <vector>

namespace Tarvonix
{
  class GlTPSDeformation;

  /// A thin-plate spline (`GlTPSDeformation`): d(x) = Σ w_i |x − c_i| + a + A (x − m), whose weights and affine
  /// part S = [W; a; A] solve [K P; Pᵀ 0] S = [V; 0] for the control-point displacements V. The spline's system is
  /// rebuilt here from its control points, the same matrix and the same decomposition (a complete orthogonal one,
  /// giving the least-norm solution S = K⁺ [V; 0] also for degenerate point sets), so that both evaluate the same
  /// function.
  ///
  /// Gradient: per pixel with derivative u (per world millimetre), ∂V/∂w_i gathers u |x − c_i|, ∂V/∂a gathers u and
  /// ∂V/∂A gathers u (x − m)ᵀ; then ∂V/∂[V; 0] = (K⁺)ᵀ ∂V/∂S = K⁺ ∂V/∂S, the system being symmetric. The sums are
  /// kept per row block and added in block order.
  ///
  /// Every pixel meets every control point (the kernel has no bounded support), so both loops are written over
  /// arrays of coordinates that the compiler turns into vector instructions: the displacements of a row with the
  /// pixels side by side, the gradient sums of a pixel with the control points side by side. Each sum still adds
  /// its terms in the order of the plain loops (control points in order per pixel, pixels in row order per control
  /// point), so the results do not depend on the vector width.
  class TARVONIX_REG_EXPORT ThinPlateSplineJacobian final : public DisplacementJacobian
  {
  public:
    ThinPlateSplineJacobian(GlTPSDeformation const& deformation, FixedPixelGrid const& grid, int threads);

    int numberOfParameters() const override { return 3 * static_cast<int>(m_points.rows()); }
    /// Every control point at every pixel, for the displacement and again for the gradient's sums: a light element
    /// per 11 control points.
    double workPerPixel() const override { return static_cast<double>(m_points.rows()) / 11.0; }
    void setParameters(double const* parameters) override;
    void rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out) override;
    void beginGradient() override;
    void accumulateRow(int y, int z, int block, Eigen::Vector3d const* u) override;
    void finishGradient(double* gradient) override;

  private:
    /// One coordinate per column: points or pixels side by side.
    using Columns = Eigen::Array<double, Eigen::Dynamic, 3>;

    /// The gradient sums of one row block: per kernel weight (a row each), of the translation and of the linear
    /// part (column b holds ∂V/∂A(·, b)).
    struct BlockSums
    {
      Columns kernel;
      Eigen::Vector3d translation = Eigen::Vector3d::Zero();
      Eigen::Matrix3d linear = Eigen::Matrix3d::Zero();
      Eigen::ArrayXd distances; ///< working storage: one pixel's distances to the control points
    };

    /// Positions of the pixels of row (y, z) relative to the centroid, into `positions` (one row per pixel).
    void rowPositions(int y, int z, Columns& positions) const;

    FixedPixelGrid m_grid;
    Eigen::Vector3d m_centroid = Eigen::Vector3d::Zero();
    Columns m_points; ///< control points relative to the centroid
    Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> m_system;
    Eigen::MatrixXd m_rightHandSide;               ///< [V; 0], (n + 4) × 3
    Eigen::MatrixXd m_solution;                    ///< [W; aᵀ; Aᵀ], (n + 4) × 3
    Columns m_weights;                             ///< W, the kernel rows of the solution
    std::vector<Columns> m_threadPositions;        ///< per thread: a row's pixel positions
    std::vector<Columns> m_threadDisplacements;    ///< per thread: a row's displacements
    std::vector<Eigen::ArrayXd> m_threadDistances; ///< per thread: a row's distances to one control point
    std::vector<BlockSums> m_blockSums;            ///< per row block
  };
} // namespace Tarvonix
