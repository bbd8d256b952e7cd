// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/FreeFormJacobian.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    /// The fixed pixel → grid index mapping of a deformation's grid (affine rows 0 to 2).
    Eigen::Matrix<double, 3, 4> pixelToGrid(FreeFormDeformation const& deformation, FixedPixelGrid const& grid)
    {
      // The same inverse as the deformation's own world → grid matrix, so that both place a pixel alike.
      Eigen::Matrix4d const worldToGrid = deformation.gridToWorld().inverse();
      return (worldToGrid * grid.pixelToWorld).topRows<3>();
    }

    bool isLarge(long long work)
    {
      return work >= ImageSampling::kParallelElements;
    }
  } // namespace

  BSplineTaps BSplineTaps::at(double g, int points)
  {
    BSplineTaps taps;
    if (points == 1)
    {
      taps.weight[0] = 1.0;
      return taps;
    }
    // Far outside the grid every tap misses it (and the floor below must stay in int range).
    if (!std::isfinite(g) || std::abs(g) > 1e9 || points < 1)
      return taps;
    double const base = std::floor(g);
    double const t = g - base;
    double const s = 1.0 - t;
    double const t2 = t * t;
    double const t3 = t2 * t;
    std::array<double, 4> const w = {s * s * s / 6.0, (3.0 * t3 - 6.0 * t2 + 4.0) / 6.0,
                                     (-3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0) / 6.0, t3 / 6.0};
    int const first = static_cast<int>(base) - 1;
    for (std::size_t k = 0; k < 4; ++k)
    {
      int const index = first + static_cast<int>(k);
      bool const inside = index >= 0 && index < points;
      taps.index[k] = std::clamp(index, 0, points - 1);
      taps.weight[k] = inside ? w[k] : 0.0;
    }
    return taps;
  }

  // Separable grids.

  bool SeparableFreeFormJacobian::isSeparable(FreeFormDeformation const& deformation, FixedPixelGrid const& grid)
  {
    Eigen::Vector3i const points = deformation.gridSize();
    if ((points.array() < 1).any() || (grid.size.array() < 1).any())
      return false;
    Eigen::RowVector4d const affineRow(0.0, 0.0, 0.0, 1.0);
    if (grid.pixelToWorld.row(3) != affineRow || deformation.gridToWorld().row(3) != affineRow)
      return false;
    Eigen::Matrix<double, 3, 4> const a = pixelToGrid(deformation, grid);
    int const gridAxes = points.z() == 1 ? 2 : 3;
    for (int axis = 0; axis < gridAxes; ++axis)
      for (int pixelAxis = 0; pixelAxis < 3; ++pixelAxis)
      {
        // An axis of one pixel stays at 0; over any other the grid coordinate may drift by a billionth of a cell.
        if (pixelAxis == axis || grid.size[pixelAxis] == 1)
          continue;
        if (std::abs(a(axis, pixelAxis)) * grid.size[pixelAxis] > 1e-9)
          return false;
      }
    return true;
  }

  SeparableFreeFormJacobian::SeparableFreeFormJacobian(FreeFormDeformation const& deformation,
                                                       FixedPixelGrid const& grid, int threads)
    : m_points(deformation.gridSize())
    , m_fixedSize(grid.size)
  {
    Eigen::Matrix<double, 3, 4> const a = pixelToGrid(deformation, grid);
    auto const table = [&](int axis)
    {
      std::vector<BSplineTaps> taps(static_cast<std::size_t>(m_fixedSize[axis]));
      for (int c = 0; c < m_fixedSize[axis]; ++c)
        taps[static_cast<std::size_t>(c)] = BSplineTaps::at(a(axis, axis) * c + a(axis, 3), m_points[axis]);
      return taps;
    };
    m_tapsX = table(0);
    m_tapsY = table(1);
    m_tapsZ = table(2);
    auto const cells = static_cast<std::size_t>(m_points.x()) * static_cast<std::size_t>(m_points.y());
    auto const slices = static_cast<std::size_t>(m_fixedSize.z());
    m_control.assign(static_cast<std::size_t>(m_points.prod()), Eigen::Vector3d::Zero());
    m_layers.assign(cells * slices, Eigen::Vector3d::Zero());
    m_rowScratch.assign(static_cast<std::size_t>(std::max(1, threads)) * static_cast<std::size_t>(m_points.x()),
                        Eigen::Vector3d::Zero());
    m_rowSums.assign(static_cast<std::size_t>(grid.rows()) * static_cast<std::size_t>(m_points.x()),
                     Eigen::Vector3d::Zero());
    m_sliceSums.assign(cells * slices, Eigen::Vector3d::Zero());
  }

  void SeparableFreeFormJacobian::setParameters(double const* parameters)
  {
    for (std::size_t i = 0; i < m_control.size(); ++i)
      m_control[i] = Eigen::Vector3d(parameters[3 * i], parameters[3 * i + 1], parameters[3 * i + 2]);
    int const nx = m_points.x();
    int const ny = m_points.y();
    auto const cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    int const slices = m_fixedSize.z();
#pragma omp parallel for schedule(static) if (isLarge(static_cast <long long>(cells) * slices * 4))
    for (int z = 0; z < slices; ++z)
    {
      BSplineTaps const& tz = m_tapsZ[static_cast<std::size_t>(z)];
      Eigen::Vector3d* const layer = m_layers.data() + static_cast<std::size_t>(z) * cells;
      for (std::size_t c = 0; c < cells; ++c)
      {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (std::size_t n = 0; n < 4; ++n)
          sum += tz.weight[n] * m_control[c + cells * static_cast<std::size_t>(tz.index[n])];
        layer[c] = sum;
      }
    }
  }

  void SeparableFreeFormJacobian::rowDisplacements(int y, int z, int thread, Eigen::Vector3d* out)
  {
    int const nx = m_points.x();
    auto const cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(m_points.y());
    Eigen::Vector3d const* const layer = m_layers.data() + static_cast<std::size_t>(z) * cells;
    Eigen::Vector3d* const row = m_rowScratch.data() + static_cast<std::size_t>(thread) * static_cast<std::size_t>(nx);
    BSplineTaps const& ty = m_tapsY[static_cast<std::size_t>(y)];
    for (int i = 0; i < nx; ++i)
    {
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      for (std::size_t m = 0; m < 4; ++m)
        sum += ty.weight[m] * layer[cell(i, ty.index[m])];
      row[i] = sum;
    }
    for (int x = 0; x < m_fixedSize.x(); ++x)
    {
      BSplineTaps const& tx = m_tapsX[static_cast<std::size_t>(x)];
      out[x] = tx.weight[0] * row[tx.index[0]] + tx.weight[1] * row[tx.index[1]] + tx.weight[2] * row[tx.index[2]] +
               tx.weight[3] * row[tx.index[3]];
    }
  }

  void SeparableFreeFormJacobian::accumulateRow(int y, int z, int /*block*/, Eigen::Vector3d const* u)
  {
    int const nx = m_points.x();
    auto const rowIndex =
        static_cast<std::size_t>(z) * static_cast<std::size_t>(m_fixedSize.y()) + static_cast<std::size_t>(y);
    Eigen::Vector3d* const sums = m_rowSums.data() + rowIndex * static_cast<std::size_t>(nx);
    std::fill(sums, sums + nx, Eigen::Vector3d::Zero());
    for (int x = 0; x < m_fixedSize.x(); ++x)
    {
      BSplineTaps const& tx = m_tapsX[static_cast<std::size_t>(x)];
      Eigen::Vector3d const& ux = u[x];
      for (std::size_t l = 0; l < 4; ++l)
        sums[tx.index[l]] += tx.weight[l] * ux;
    }
  }

  void SeparableFreeFormJacobian::finishGradient(double* gradient)
  {
    int const nx = m_points.x();
    int const ny = m_points.y();
    int const height = m_fixedSize.y();
    int const slices = m_fixedSize.z();
    auto const cells = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);

    // Along y, per fixed slice.
#pragma omp parallel for schedule(static) if (isLarge(static_cast <long long>(height) * slices * nx * 4))
    for (int z = 0; z < slices; ++z)
    {
      Eigen::Vector3d* const slice = m_sliceSums.data() + static_cast<std::size_t>(z) * cells;
      std::fill(slice, slice + cells, Eigen::Vector3d::Zero());
      for (int y = 0; y < height; ++y)
      {
        BSplineTaps const& ty = m_tapsY[static_cast<std::size_t>(y)];
        Eigen::Vector3d const* const sums =
            m_rowSums.data() +
            (static_cast<std::size_t>(z) * static_cast<std::size_t>(height) + static_cast<std::size_t>(y)) *
                static_cast<std::size_t>(nx);
        for (std::size_t m = 0; m < 4; ++m)
        {
          double const w = ty.weight[m];
          if (w == 0.0)
            continue;
          Eigen::Vector3d* const target = slice + static_cast<std::size_t>(cell(0, ty.index[m]));
          for (int i = 0; i < nx; ++i)
            target[i] += w * sums[i];
        }
      }
    }

    // Along z into the control points, each (x, y) column of the grid on its own.
    std::fill(gradient, gradient + 3 * m_control.size(), 0.0);
    auto const cellCount = static_cast<long long>(cells);
#pragma omp parallel for schedule(static) if (isLarge(cellCount * slices * 4))
    for (long long c = 0; c < cellCount; ++c)
    {
      for (int z = 0; z < slices; ++z)
      {
        BSplineTaps const& tz = m_tapsZ[static_cast<std::size_t>(z)];
        Eigen::Vector3d const& b = m_sliceSums[static_cast<std::size_t>(z) * cells + static_cast<std::size_t>(c)];
        for (std::size_t n = 0; n < 4; ++n)
        {
          if (tz.weight[n] == 0.0)
            continue;
          double* const g =
              gradient + 3 * (static_cast<std::size_t>(c) + cells * static_cast<std::size_t>(tz.index[n]));
          g[0] += tz.weight[n] * b.x();
          g[1] += tz.weight[n] * b.y();
          g[2] += tz.weight[n] * b.z();
        }
      }
    }
  }

  // Any grid.

  FreeFormJacobian::FreeFormJacobian(FreeFormDeformation const& deformation, FixedPixelGrid const& grid,
                                     int /*threads*/)
    : m_points(deformation.gridSize())
    , m_width(grid.size.x())
    , m_pixelToGrid(pixelToGrid(deformation, grid))
  {
    m_control.assign(static_cast<std::size_t>(std::max(0, m_points.prod())), Eigen::Vector3d::Zero());
    m_blockSums.assign(static_cast<std::size_t>(std::max(1, RowBlocks{grid.rows()}.count())),
                       std::vector<Eigen::Vector3d>(m_control.size(), Eigen::Vector3d::Zero()));
  }

  void FreeFormJacobian::setParameters(double const* parameters)
  {
    for (std::size_t i = 0; i < m_control.size(); ++i)
      m_control[i] = Eigen::Vector3d(parameters[3 * i], parameters[3 * i + 1], parameters[3 * i + 2]);
  }

  void FreeFormJacobian::taps(int x, int y, int z, BSplineTaps& tx, BSplineTaps& ty, BSplineTaps& tz) const
  {
    Eigen::Vector3d const g = m_pixelToGrid.leftCols<3>() * Eigen::Vector3d(x, y, z) + m_pixelToGrid.col(3);
    tx = BSplineTaps::at(g.x(), m_points.x());
    ty = BSplineTaps::at(g.y(), m_points.y());
    tz = BSplineTaps::at(g.z(), m_points.z());
  }

  void FreeFormJacobian::rowDisplacements(int y, int z, int /*thread*/, Eigen::Vector3d* out)
  {
    int const nx = m_points.x();
    int const nxy = nx * m_points.y();
    for (int x = 0; x < m_width; ++x)
    {
      BSplineTaps tx, ty, tz;
      taps(x, y, z, tx, ty, tz);
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      for (std::size_t n = 0; n < 4; ++n)
      {
        if (tz.weight[n] == 0.0)
          continue;
        for (std::size_t m = 0; m < 4; ++m)
        {
          double const wyz = ty.weight[m] * tz.weight[n];
          if (wyz == 0.0)
            continue;
          int const row = nx * ty.index[m] + nxy * tz.index[n];
          Eigen::Vector3d rowSum = Eigen::Vector3d::Zero();
          for (std::size_t l = 0; l < 4; ++l)
            rowSum += tx.weight[l] * m_control[static_cast<std::size_t>(row + tx.index[l])];
          sum += wyz * rowSum;
        }
      }
      out[x] = sum;
    }
  }

  void FreeFormJacobian::beginGradient()
  {
    for (std::vector<Eigen::Vector3d>& sums : m_blockSums)
      std::fill(sums.begin(), sums.end(), Eigen::Vector3d::Zero());
  }

  void FreeFormJacobian::accumulateRow(int y, int z, int block, Eigen::Vector3d const* u)
  {
    std::vector<Eigen::Vector3d>& sums = m_blockSums[static_cast<std::size_t>(block)];
    int const nx = m_points.x();
    int const nxy = nx * m_points.y();
    for (int x = 0; x < m_width; ++x)
    {
      if (u[x].isZero(0.0))
        continue;
      BSplineTaps tx, ty, tz;
      taps(x, y, z, tx, ty, tz);
      for (std::size_t n = 0; n < 4; ++n)
        for (std::size_t m = 0; m < 4; ++m)
        {
          double const wyz = ty.weight[m] * tz.weight[n];
          if (wyz == 0.0)
            continue;
          int const row = nx * ty.index[m] + nxy * tz.index[n];
          for (std::size_t l = 0; l < 4; ++l)
            sums[static_cast<std::size_t>(row + tx.index[l])] += (wyz * tx.weight[l]) * u[x];
        }
    }
  }

  void FreeFormJacobian::finishGradient(double* gradient)
  {
    std::fill(gradient, gradient + 3 * m_control.size(), 0.0);
    for (std::vector<Eigen::Vector3d> const& sums : m_blockSums)
      for (std::size_t i = 0; i < sums.size(); ++i)
        for (int a = 0; a < 3; ++a)
          gradient[3 * i + static_cast<std::size_t>(a)] += sums[i][a];
  }
} // namespace Tarvonix
