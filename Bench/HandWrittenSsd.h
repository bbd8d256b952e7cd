// SPDX-License-Identifier: Apache-2.0
// The SSD of two float volumes written as anyone would write it by hand: the baseline of the registration benchmarks.
#pragma once

#include "OverlapRows.h"

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

namespace Tarvonix::Bench
{
  /// The SSD value (1 − mean squared difference, as the library's float SSD) of the fixed image against the moving
  /// image, whose pixel position of fixed pixel (x, y, z) is fixedToMoving · (x, y, z, 1), walked by OverlapRows with
  /// OpenMP over the rows.
  inline double handWrittenSsd(TypedImage<float> const& fixed, TypedImage<float> const& moving,
                               Eigen::Matrix4d const& fixedToMoving)
  {
    OverlapRows const rows(fixed, moving, fixedToMoving);
    double sum = 0.0;
    long long count = 0;
#pragma omp parallel for schedule(static) reduction(+ : sum, count)
    for (int row = 0; row < rows.count(); ++row)
      rows.visit(
          row, [&](int, float f, float m) __attribute__((always_inline)) {
            double const difference = static_cast<double>(f) - static_cast<double>(m);
            sum += difference * difference;
            ++count;
          });
    return count > 0 ? 1.0 - sum / static_cast<double>(count) : 0.0;
  }

} // namespace Tarvonix::Bench
