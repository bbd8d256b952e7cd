// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/DisplacementJacobian.h"

#include <array>
#include <vector>

namespace Tarvonix
{
  class FreeFormDeformation;

  /// The cubic B-spline taps of one grid coordinate along one axis of a control grid: the four control-point
  /// indices i − 1 … i + 2 (i = ⌊g⌋) and their weights, as `FreeFormDeformation` blends them. Taps outside the grid
  /// weigh 0 (their index is clamped into the grid, so loops need no test); an axis of one point (a planar grid's
  /// z) has the single tap 0 of weight 1.
  struct BSplineTaps
  {
    std::array<int, 4> index{0, 0, 0, 0};
    std::array<double, 4> weight{0.0, 0.0, 0.0, 0.0};

    static BSplineTaps at(double g, int points);
  };

  /// A free-form grid whose axes run along the fixed pixel axes (the usual case: the grid is fitted to the fixed
  /// image, or to a moving image of the same orientation). Its blend is separable: per fixed slice the grid's
  /// layers are blended along z once (nx × ny points), per row the result along y (nx points), per pixel along x
  /// (four points), so a pixel costs 12 multiply-adds instead of the 192 of the full blend. The gradient runs the
  /// same chain backwards: per row along x into nx sums, per slice along y, then along z into the control points,
  /// each stage in a fixed order, so the gradient does not depend on the number of threads.
  class TARVONIX_REG_EXPORT SeparableFreeFormJacobian final : public DisplacementJacobian
  {
  public:
    /// The grid's coordinate along axis a must depend on pixel axis a alone (see `isSeparable`).
    SeparableFreeFormJacobian(FreeFormDeformation const& deformation, FixedPixelGrid const& grid, int threads);

    /// Whether the grid of `deformation` runs along the pixel axes of `grid`.
    static bool isSeparable(FreeFormDeformation const& deformation, FixedPixelGrid const& grid);

    int numberOfParameters() const override { return 3 * static_cast<int>(m_control.size()); }
    void setParameters(double const* parameters) override;
    void rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out) override;
    void beginGradient() override {}
    void accumulateRow(int y, int z, int block, Eigen::Vector3d const* u) override;
    void finishGradient(double* gradient) override;

  private:
    int cell(int i, int j) const { return i + m_points.x() * j; }

    Eigen::Vector3i m_points;    ///< control points per axis
    Eigen::Vector3i m_fixedSize; ///< pixels per axis
    std::vector<BSplineTaps> m_tapsX, m_tapsY, m_tapsZ;
    std::vector<Eigen::Vector3d> m_control;    ///< displacements, x + nx (y + ny z)
    std::vector<Eigen::Vector3d> m_layers;     ///< per fixed slice: the grid blended along z (nx × ny)
    std::vector<Eigen::Vector3d> m_rowScratch; ///< per thread: a row's grid blended along y (nx)
    std::vector<Eigen::Vector3d> m_rowSums;    ///< per fixed row: the gradient blended along x (nx)
    std::vector<Eigen::Vector3d> m_sliceSums;  ///< per fixed slice: the row sums blended along y (nx × ny)
  };

  /// Any free-form grid over any fixed grid: every pixel's grid position is mapped and blended over its 4 × 4 × 4
  /// control points (4 × 4 for a planar grid), and the gradient scattered back to them into one sum per row block,
  /// added in block order.
  class TARVONIX_REG_EXPORT FreeFormJacobian final : public DisplacementJacobian
  {
  public:
    FreeFormJacobian(FreeFormDeformation const& deformation, FixedPixelGrid const& grid, int threads);

    int numberOfParameters() const override { return 3 * static_cast<int>(m_control.size()); }
    void setParameters(double const* parameters) override;
    void rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out) override;
    void beginGradient() override;
    void accumulateRow(int y, int z, int block, Eigen::Vector3d const* u) override;
    void finishGradient(double* gradient) override;

  private:
    /// The taps of pixel (x, y, z) along the three grid axes.
    void taps(int x, int y, int z, BSplineTaps& tx, BSplineTaps& ty, BSplineTaps& tz) const;

    Eigen::Vector3i m_points;
    int m_width;
    Eigen::Matrix<double, 3, 4> m_pixelToGrid;
    std::vector<Eigen::Vector3d> m_control;
    std::vector<std::vector<Eigen::Vector3d>> m_blockSums; ///< per row block: gradient per control point
  };
} // namespace Tarvonix
