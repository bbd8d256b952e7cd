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
  class TARVONIX_REG_EXPORT ThinPlateSplineJacobian final : public DisplacementJacobian
  {
  public:
    ThinPlateSplineJacobian(GlTPSDeformation const& deformation, FixedPixelGrid const& grid, int threads);

    int numberOfParameters() const override { return 3 * static_cast<int>(m_points.size()); }
    void setParameters(double const* parameters) override;
    void rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out) override;
    void beginGradient() override;
    void accumulateRow(int y, int z, int block, Eigen::Vector3d const* u) override;
    void finishGradient(double* gradient) override;

  private:
    /// The gradient sums of one row block: one row per kernel weight, then the translation, then the linear part.
    using Sums = Eigen::Matrix<double, Eigen::Dynamic, 3>;

    FixedPixelGrid m_grid;
    Eigen::Vector3d m_centroid = Eigen::Vector3d::Zero();
    std::vector<Eigen::Vector3d> m_points; ///< control points relative to the centroid
    Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> m_system;
    Eigen::MatrixXd m_rightHandSide; ///< [V; 0], (n + 4) × 3
    Eigen::MatrixXd m_solution;      ///< [W; aᵀ; Aᵀ], (n + 4) × 3
    std::vector<Sums> m_blockSums; ///< per row block
  };
} // namespace Tarvonix
