// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ThinPlateSplineJacobian.h"

#include "TarvonixLib/deformations/GlTPSDeformation.h"

#include <algorithm>

namespace Tarvonix
{
  // Evaluates a spline's displacements row by row and turns per-pixel derivatives into a gradient
  // over the control-point displacements. The constructor decomposes the system once, and both
  // directions solve with it. `setParameters` must precede `rowDisplacements`, which reads the
  // weights it stores. A gradient is `beginGradient`, then `accumulateRow` for the rows, then
  // `finishGradient`. Rows can run in parallel as long as concurrent calls use different thread
  // numbers for displacements and different blocks for gradient sums, since those index the
  // working storage.
  ThinPlateSplineJacobian::ThinPlateSplineJacobian(GlTPSDeformation const& deformation, FixedPixelGrid const& grid,
                                                   int threads)
    : m_grid(grid)
  {
    int const n = deformation.numberOfControlPoints();
    auto const count = static_cast<Eigen::Index>(n);
    std::vector<Eigen::Vector3d> world;
    for (int i = 0; i < n; ++i)
    {
      world.push_back(deformation.controlPoint(i));
      m_centroid += world.back();
    }
    // Without control points the centroid stays zero, and the other methods return early or give
    // zero displacements.
    if (n > 0)
      m_centroid /= static_cast<double>(n);
    // The spline's own system, entry by entry as the deformation builds it.
    Eigen::MatrixXd system = Eigen::MatrixXd::Zero(count + 4, count + 4);
    // Only pairs with j < i are computed and mirrored. The diagonal keeps its zero, the distance
    // of a point to itself, and so does the 4 × 4 corner. For points (0, 0, 0) and (2, 0, 0) the
    // centroid is (1, 0, 0), and row 0 reads 0, 2, 1, -1, 0, 0.
    for (Eigen::Index i = 0; i < count; ++i)
    {
      Eigen::Vector3d const ci = world[static_cast<std::size_t>(i)];
      for (Eigen::Index j = 0; j < i; ++j)
        system(i, j) = system(j, i) = (ci - world[static_cast<std::size_t>(j)]).norm();
      system(i, count) = system(count, i) = 1.0;
      for (int a = 0; a < 3; ++a)
        system(i, count + 1 + a) = system(count + 1 + a, i) = ci[a] - m_centroid[a];
    }
    // The matrix depends on the control points but not on their displacements, so new parameters
    // cost a solve and no new decomposition.
    m_system.compute(system);
    // Pixel positions are shifted by the same centroid, which leaves the distances between pixels
    // and points unchanged.
    m_points.resize(count, 3);
    for (Eigen::Index i = 0; i < count; ++i)
      m_points.row(i) = (world[static_cast<std::size_t>(i)] - m_centroid).transpose();
    // The last four rows stay zero for good: `setParameters` writes only the first n, and the
    // zeros are the side conditions on the weights.
    m_rightHandSide = Eigen::MatrixXd::Zero(count + 4, 3);
    m_solution = Eigen::MatrixXd::Zero(count + 4, 3);
    m_weights = Columns::Zero(count, 3);

    auto const width = static_cast<Eigen::Index>(grid.size.x());
    auto const threadCount = static_cast<std::size_t>(std::max(1, threads));
    m_threadPositions.assign(threadCount, Columns::Zero(width, 3));
    m_threadDisplacements.assign(threadCount, Columns::Zero(width, 3));
    m_threadDistances.assign(threadCount, Eigen::ArrayXd::Zero(width));
    BlockSums empty;
    empty.kernel = Columns::Zero(count, 3);
    empty.distances = Eigen::ArrayXd::Zero(count);
    m_blockSums.assign(static_cast<std::size_t>(std::max(1, RowBlocks{grid.rows()}.count())), empty);
  }

  // Parameters are interleaved by point, so the y displacement of point 2 is entry 7. One solve
  // handles the three components as three columns.
  void ThinPlateSplineJacobian::setParameters(double const* parameters)
  {
    Eigen::Index const n = m_points.rows();
    if (n == 0)
      return;
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index a = 0; a < 3; ++a)
        m_rightHandSide(i, a) = parameters[3 * i + a];
    m_solution = m_system.solve(m_rightHandSide);
    m_weights = m_solution.topRows(n).array();
  }

  void ThinPlateSplineJacobian::rowPositions(int y, int z, Columns& positions) const
  {
    for (int x = 0; x < m_grid.size.x(); ++x)
      positions.row(x) = (m_grid.world(x, y, z) - m_centroid).transpose();
  }

  void ThinPlateSplineJacobian::rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out)
  {
    Eigen::Index const n = m_points.rows();
    int const width = m_grid.size.x();
    if (n == 0)
    {
      std::fill(out, out + width, Eigen::Vector3d::Zero());
      return;
    }
    Columns& positions = m_threadPositions[static_cast<std::size_t>(thread)];
    Columns& sums = m_threadDisplacements[static_cast<std::size_t>(thread)];
    rowPositions(y, z, positions);
    // Row n of the solution is the translation, and the three rows below hold the transposed
    // linear part, hence the second transpose.
    Eigen::Vector3d const translation = m_solution.row(n).transpose();
    Eigen::Matrix3d const linear = m_solution.bottomRows<3>().transpose();
    for (int x = 0; x < width; ++x)
      sums.row(x) = (translation + linear * positions.row(x).transpose().matrix()).transpose().array();
    // Control point by control point, all pixels of the row at once.
    Eigen::ArrayXd& distances = m_threadDistances[static_cast<std::size_t>(thread)];
    for (Eigen::Index i = 0; i < n; ++i)
    {
      distances = ((positions.col(0) - m_points(i, 0)).square() + (positions.col(1) - m_points(i, 1)).square() +
                   (positions.col(2) - m_points(i, 2)).square())
                      .sqrt();
      // One pass over the row for the three components.
      double const wx = m_weights(i, 0);
      double const wy = m_weights(i, 1);
      double const wz = m_weights(i, 2);
      // Eigen stores these arrays by column, so each component is contiguous over the row and
      // plain pointers can walk it.
      double const* const r = distances.data();
      double* const sx = sums.col(0).data();
      double* const sy = sums.col(1).data();
      double* const sz = sums.col(2).data();
#pragma omp simd
      for (int x = 0; x < width; ++x)
      {
        sx[x] += wx * r[x];
        sy[x] += wy * r[x];
        sz[x] += wz * r[x];
      }
    }
    for (int x = 0; x < width; ++x)
      out[x] = sums.row(x).transpose().matrix();
  }

  // Without this reset a new gradient would add to the previous one. The distances need none, as
  // `accumulateRow` overwrites them before use.
  void ThinPlateSplineJacobian::beginGradient()
  {
    for (BlockSums& sums : m_blockSums)
    {
      sums.kernel.setZero();
      sums.translation.setZero();
      sums.linear.setZero();
    }
  }

  void ThinPlateSplineJacobian::accumulateRow(int y, int z, int block, Eigen::Vector3d const* u)
  {
    BlockSums& sums = m_blockSums[static_cast<std::size_t>(block)];
    for (int x = 0; x < m_grid.size.x(); ++x)
    {
      Eigen::Vector3d const& ux = u[x];
      // A tolerance of zero skips only derivatives that are exactly zero; they add nothing to any
      // sum, and skipping them saves a pass over all control points.
      if (ux.isZero(0.0))
        continue;
      Eigen::Vector3d const p = m_grid.world(x, y, z) - m_centroid;
      // All control points at once: |p − c_i| for every i, then each weight's sum.
      sums.distances =
          ((p.x() - m_points.col(0)).square() + (p.y() - m_points.col(1)).square() + (p.z() - m_points.col(2)).square())
              .sqrt();
      for (Eigen::Index a = 0; a < 3; ++a)
        sums.kernel.col(a) += sums.distances * ux[a];
      sums.translation += ux;
      // Column b holds ∂V/∂A(·, b) = Σ u p_b.
      for (Eigen::Index b = 0; b < 3; ++b)
        sums.linear.col(b) += p[b] * ux;
    }
  }

  void ThinPlateSplineJacobian::finishGradient(double* gradient)
  {
    Eigen::Index const n = m_points.rows();
    if (n == 0)
      return;
    Eigen::MatrixXd total = Eigen::MatrixXd::Zero(n + 4, 3);
    // Adding the blocks in a fixed order keeps rounding independent of which thread finished
    // first.
    for (BlockSums const& sums : m_blockSums)
    {
      total.topRows(n) += sums.kernel.matrix();
      total.row(n) += sums.translation.transpose();
      total.bottomRows<3>() += sums.linear.transpose();
    }
    // The last four rows of the result belong to the constant zeros of the right-hand side, so
    // only the first n go into the gradient.
    Eigen::MatrixXd const chained = m_system.solve(total);
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index a = 0; a < 3; ++a)
        gradient[3 * i + a] = chained(i, a);
  }
} // namespace Tarvonix
