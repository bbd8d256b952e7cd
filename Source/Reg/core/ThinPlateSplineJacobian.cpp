// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ThinPlateSplineJacobian.h"

#include "TarvonixLib/deformations/GlTPSDeformation.h"

#include <algorithm>

namespace Tarvonix
{
  ThinPlateSplineJacobian::ThinPlateSplineJacobian(GlTPSDeformation const& deformation, FixedPixelGrid const& grid,
                                                   int /*threads*/)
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
    if (n > 0)
      m_centroid /= static_cast<double>(n);
    // The spline's own system, entry by entry as the deformation builds it.
    Eigen::MatrixXd system = Eigen::MatrixXd::Zero(count + 4, count + 4);
    for (Eigen::Index i = 0; i < count; ++i)
    {
      Eigen::Vector3d const ci = world[static_cast<std::size_t>(i)];
      for (Eigen::Index j = 0; j < i; ++j)
        system(i, j) = system(j, i) = (ci - world[static_cast<std::size_t>(j)]).norm();
      system(i, count) = system(count, i) = 1.0;
      for (int a = 0; a < 3; ++a)
        system(i, count + 1 + a) = system(count + 1 + a, i) = ci[a] - m_centroid[a];
    }
    m_system.compute(system);
    for (Eigen::Vector3d const& p : world)
      m_points.push_back(p - m_centroid);
    m_rightHandSide = Eigen::MatrixXd::Zero(count + 4, 3);
    m_solution = Eigen::MatrixXd::Zero(count + 4, 3);
    m_blockSums.assign(static_cast<std::size_t>(std::max(1, RowBlocks{grid.rows()}.count())),
                       Sums::Zero(count + 4, 3));
  }

  void ThinPlateSplineJacobian::setParameters(double const* parameters)
  {
    auto const n = static_cast<Eigen::Index>(m_points.size());
    if (n == 0)
      return;
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index a = 0; a < 3; ++a)
        m_rightHandSide(i, a) = parameters[3 * i + a];
    m_solution = m_system.solve(m_rightHandSide);
  }

  void ThinPlateSplineJacobian::rowDisplacements(int y, int z, int /*thread*/, Eigen::Vector3d* out)
  {
    auto const n = static_cast<Eigen::Index>(m_points.size());
    int const width = m_grid.size.x();
    if (n == 0)
    {
      std::fill(out, out + width, Eigen::Vector3d::Zero());
      return;
    }
    Eigen::Vector3d const translation = m_solution.row(n).transpose();
    Eigen::Matrix3d const linear = m_solution.bottomRows<3>().transpose();
    for (int x = 0; x < width; ++x)
    {
      Eigen::Vector3d const p = m_grid.world(x, y, z) - m_centroid;
      Eigen::Vector3d sum = translation + linear * p;
      for (Eigen::Index i = 0; i < n; ++i)
        sum += m_solution.row(i).transpose() * (p - m_points[static_cast<std::size_t>(i)]).norm();
      out[x] = sum;
    }
  }

  void ThinPlateSplineJacobian::beginGradient()
  {
    for (Sums& sums : m_blockSums)
      sums.setZero();
  }

  void ThinPlateSplineJacobian::accumulateRow(int y, int z, int block, Eigen::Vector3d const* u)
  {
    auto const n = static_cast<Eigen::Index>(m_points.size());
    Sums& sums = m_blockSums[static_cast<std::size_t>(block)];
    for (int x = 0; x < m_grid.size.x(); ++x)
    {
      Eigen::Vector3d const& ux = u[x];
      if (ux.isZero(0.0))
        continue;
      Eigen::Vector3d const p = m_grid.world(x, y, z) - m_centroid;
      for (Eigen::Index i = 0; i < n; ++i)
        sums.row(i) += (p - m_points[static_cast<std::size_t>(i)]).norm() * ux.transpose();
      sums.row(n) += ux.transpose();
      // Row n + 1 + b holds column b of the linear part: ∂V/∂A(a, b) = Σ u_a p_b.
      for (Eigen::Index b = 0; b < 3; ++b)
        sums.row(n + 1 + b) += p[b] * ux.transpose();
    }
  }

  void ThinPlateSplineJacobian::finishGradient(double* gradient)
  {
    auto const n = static_cast<Eigen::Index>(m_points.size());
    if (n == 0)
      return;
    Sums total = Sums::Zero(n + 4, 3);
    for (Sums const& sums : m_blockSums)
      total += sums;
    Eigen::MatrixXd const chained = m_system.solve(Eigen::MatrixXd(total));
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index a = 0; a < 3; ++a)
        gradient[3 * i + a] = chained(i, a);
  }
} // namespace Tarvonix
