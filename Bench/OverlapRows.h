// SPDX-License-Identifier: Apache-2.0
// The row walk of the hand-written pixel-wise baselines (SSD, NCC).
#pragma once

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <cstddef>

namespace Tarvonix::Bench
{
  /// The fixed rows of two float volumes and the moving samples along them, walked as anyone would write it by hand:
  /// each row's start is mapped once and the position advances by one matrix column per voxel (fixedToMoving maps
  /// fixed pixel (x, y, z) to a moving pixel position); positions beyond the last voxel centre of an axis are skipped.
  class OverlapRows
  {
  public:
    OverlapRows(TypedImage<float> const& fixed, TypedImage<float> const& moving, Eigen::Matrix4d const& fixedToMoving)
      : m_fixed(fixed)
      , m_moving(moving)
      , m_map(fixedToMoving)
    {
    }

    /// Rows of the fixed volume: row r is (y, z) = (r mod height, r / height).
    int count() const { return m_fixed.height() * m_fixed.slices(); }

    /// Calls `visit(x, fixedValue, movingSample)` (the two values as floats) for the voxels of fixed row `row` inside
    /// the overlap, in x order. Always inlined, with everything it reads copied into locals first: it is the body of
    /// the loops.
    template <class Visit>
    [[gnu::always_inline]] void visit(int row, Visit&& visit) const
    {
      int const width = m_fixed.width();
      int const height = m_fixed.height();
      int const movingWidth = m_moving.width();
      int const movingHeight = m_moving.height();
      int const movingSlices = m_moving.slices();
      std::size_t const rowStride = static_cast<std::size_t>(movingWidth);
      std::size_t const sliceStride = rowStride * static_cast<std::size_t>(movingHeight);
      float const* const m = m_moving.pointer();
      double const stepX = m_map(0, 0);
      double const stepY = m_map(1, 0);
      double const stepZ = m_map(2, 0);
      double const y = row % height;
      double const z = row / height;
      double px = m_map(0, 1) * y + m_map(0, 2) * z + m_map(0, 3);
      double py = m_map(1, 1) * y + m_map(1, 2) * z + m_map(1, 3);
      double pz = m_map(2, 1) * y + m_map(2, 2) * z + m_map(2, 3);
      float const* const fixedRow = m_fixed.pointer() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
      for (int x = 0; x < width; ++x, px += stepX, py += stepY, pz += stepZ)
      {
        // The library's overlap rule: integer parts truncated toward zero, so a position up to one voxel before
        // the first centre extrapolates from the first two voxels.
        if (!(px > -1.0 && py > -1.0 && pz > -1.0 && px < movingWidth - 1 && py < movingHeight - 1 &&
              pz < movingSlices - 1))
          continue;
        auto const ix = static_cast<int>(px);
        auto const iy = static_cast<int>(py);
        auto const iz = static_cast<int>(pz);
        auto const fx = static_cast<float>(px - ix);
        auto const fy = static_cast<float>(py - iy);
        auto const fz = static_cast<float>(pz - iz);
        float const* const c = m + static_cast<std::size_t>(iz) * sliceStride +
                               static_cast<std::size_t>(iy) * rowStride + static_cast<std::size_t>(ix);
        float const* const n = c + sliceStride;
        float const front =
            (c[0] + fx * (c[1] - c[0])) * (1.0f - fy) + (c[rowStride] + fx * (c[rowStride + 1] - c[rowStride])) * fy;
        float const back =
            (n[0] + fx * (n[1] - n[0])) * (1.0f - fy) + (n[rowStride] + fx * (n[rowStride + 1] - n[rowStride])) * fy;
        visit(x, fixedRow[x], front + fz * (back - front));
      }
    }

  private:
    TypedImage<float> const& m_fixed;
    TypedImage<float> const& m_moving;
    Eigen::Matrix4d m_map;
  };
} // namespace Tarvonix::Bench
