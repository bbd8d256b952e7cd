// SPDX-License-Identifier: Apache-2.0
// The SSD of two float volumes written as anyone would write it by hand: the baseline of the registration benchmarks.
#pragma once

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <cstddef>

namespace Tarvonix::Bench
{
  /// The SSD value (1 − mean squared difference, as the library's float SSD) of the fixed image against the moving
  /// image, whose pixel position of fixed pixel (x, y, z) is fixedToMoving · (x, y, z, 1). Written as anyone would
  /// write it by hand: each row's start is mapped once and the position advances by one matrix column per voxel;
  /// positions beyond the last voxel centre of an axis are skipped.
  inline double handWrittenSsd(TypedImage<float> const& fixed, TypedImage<float> const& moving,
                               Eigen::Matrix4d const& fixedToMoving)
  {
    int const width = fixed.width();
    int const height = fixed.height();
    int const rows = height * fixed.slices();
    int const movingWidth = moving.width();
    int const movingHeight = moving.height();
    int const movingSlices = moving.slices();
    std::size_t const rowStride = static_cast<std::size_t>(movingWidth);
    std::size_t const sliceStride = rowStride * static_cast<std::size_t>(movingHeight);
    float const* const f = fixed.pointer();
    float const* const m = moving.pointer();
    double const stepX = fixedToMoving(0, 0);
    double const stepY = fixedToMoving(1, 0);
    double const stepZ = fixedToMoving(2, 0);

    double sum = 0.0;
    long long count = 0;
#pragma omp parallel for schedule(static) reduction(+ : sum, count)
    for (int row = 0; row < rows; ++row)
    {
      double const y = row % height;
      double const z = row / height;
      double px = fixedToMoving(0, 1) * y + fixedToMoving(0, 2) * z + fixedToMoving(0, 3);
      double py = fixedToMoving(1, 1) * y + fixedToMoving(1, 2) * z + fixedToMoving(1, 3);
      double pz = fixedToMoving(2, 1) * y + fixedToMoving(2, 2) * z + fixedToMoving(2, 3);
      float const* const fixedRow = f + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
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
        float const value = front + fz * (back - front);
        double const difference = static_cast<double>(fixedRow[x]) - static_cast<double>(value);
        sum += difference * difference;
        ++count;
      }
    }
    return count > 0 ? 1.0 - sum / static_cast<double>(count) : 0.0;
  }

} // namespace Tarvonix::Bench
