// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/DisplacementJacobian.h"

#include <array>
#include <cstdint>
#include <memory>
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

    /// An element of the blends over the grid (`setParameters`, and `finishGradient`'s sums along y and z) is a
    /// blend of four control points or rows, a tenth of a light element (`ImageSampling::loopThreads`).
    static constexpr double kBlendWork = 0.1;

    /// Whether the grid of `deformation` runs along the pixel axes of `grid`.
    static bool isSeparable(FreeFormDeformation const& deformation, FixedPixelGrid const& grid);

    int numberOfParameters() const override { return 3 * static_cast<int>(m_control.size()); }
    /// Three blends of four points per pixel, and as many sums: a small part of the pass's sample.
    double workPerPixel() const override { return 0.0; }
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

  /// Any free-form grid over any fixed grid, turned or sheared against the fixed pixels. A fixed row is a straight
  /// line through the grid along which the grid coordinates advance by a constant step per pixel. The row is cut
  /// where it enters another cell of the two axes it crosses most slowly (the "slow" axes); within such a piece the
  /// slow axes' 4 × 4 taps are fixed and their B-spline weights are cubics in the pixel's distance u from the
  /// piece's start, so the blend over them of one column of control points (the points along the remaining "fast"
  /// axis) is one polynomial of degree 6 in u, made once per piece and column. A pixel then blends four such
  /// polynomials with its fast-axis weights: 4 × 7 multiply-adds instead of the 64 taps of the full blend, and no
  /// per-pixel floor or tap search. The gradient runs the same chain backwards: per piece and column the pixels'
  /// derivatives times u⁰ … u⁶, spread over the column's 16 control points when the piece ends, into one sum per
  /// row block added in block order, so the gradient does not depend on the number of threads.
  class TARVONIX_REG_EXPORT FreeFormJacobian final : public DisplacementJacobian
  {
  public:
    FreeFormJacobian(FreeFormDeformation const& deformation, FixedPixelGrid const& grid, int threads);
    ~FreeFormJacobian() override;

    int numberOfParameters() const override { return 3 * static_cast<int>(m_control.size()); }
    /// Four polynomials of degree 6 per pixel and the pieces' set-up: two and a half times the pass's own sample.
    double workPerPixel() const override { return 2.5; }
    void setParameters(double const* parameters) override;
    void rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out) override;
    void beginGradient() override;
    void accumulateRow(int y, int z, int block, Eigen::Vector3d const* u) override;
    void finishGradient(double* gradient) override;

    /// The degree in u of a column's blend over the slow axes (two cubics).
    static constexpr int kDegree = 6;
    /// Per column of control points: its polynomial's coefficients (value) or the pixels' moments (gradient),
    /// u⁰ … u⁶, three components each.
    using ColumnTerms = std::array<double, 3 * (kDegree + 1)>;

  private:
    /// Which grid axis is fast along the fixed rows and which two are slow.
    struct Axes
    {
      int fast = 0;
      std::array<int, 2> slow{1, 2};
      Eigen::Vector3i stride = Eigen::Vector3i::Zero(); ///< control point index step per grid axis
      /// Per grid axis: blended by the B-spline (more than one point); else its single tap 0 weighs 1.
      std::array<bool, 3> spline{};
      /// The bits of the slow axes in a mask of axes.
      int slowMask = 0;
    };
    struct SlowTaps;
    class RowCells;
    /// A thread's column polynomials of its current piece, and per column the piece they were made for.
    struct ValueScratch
    {
      std::vector<ColumnTerms> columns;
      std::vector<std::uint64_t> madeFor;
      std::uint64_t pieces = 0;
    };
    /// A row block's moments of its current piece, and the columns that hold some; and the pixels of the current
    /// cell not yet added to them: per pixel its derivative times each of its four fast weights, and its u.
    struct GradientScratch
    {
      std::vector<ColumnTerms> moments;
      std::vector<char> holds;
      std::vector<int> held;
      std::vector<double> pending;
      std::vector<int> pendingU;
      int pendingCount = 0;
    };

    RowCells cellsOf(int y, int z) const;
    /// The slow axes' taps of a piece that starts at grid coordinates g in `cell`.
    void slowTapsAt(Eigen::Vector3d const& g, Eigen::Vector3i const& cell, SlowTaps& taps) const;
    /// Column i's blend over the slow taps, made for the thread's current piece once.
    double const* columnOf(int i, SlowTaps const& taps, ValueScratch& scratch) const;
    /// Adds the block's pending pixels to the moments of the columns their cell reaches.
    void addPending(std::array<double*, 4> const& columns, GradientScratch& scratch) const;
    /// Adds the moments of the block's current piece to its sums through the piece's slow taps.
    void spreadMoments(SlowTaps const& taps, GradientScratch& scratch, std::vector<Eigen::Vector3d>& sums) const;

    Eigen::Vector3i m_points;
    int m_width;
    Eigen::Matrix<double, 3, 4> m_pixelToGrid;
    Axes m_axes;
    std::vector<double> m_powers; ///< u⁰ … u⁶ for u = 0 … width − 1
    std::vector<Eigen::Vector3d> m_control;
    std::vector<std::vector<Eigen::Vector3d>> m_blockSums; ///< per row block: gradient per control point
    std::vector<ValueScratch> m_valueScratch;              ///< per thread
    std::vector<GradientScratch> m_gradientScratch;        ///< per row block
  };
} // namespace Tarvonix
