// SPDX-License-Identifier: Apache-2.0
// The NCC of two float volumes written as anyone would write it by hand: the baseline of the NCC registrations.
#pragma once

#include "OverlapRows.h"

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <cmath>

namespace Tarvonix::Bench
{
  /// The correlation coefficient of the fixed image and the moving image sampled where `handWrittenSsd` samples it
  /// (same walk, same overlap), from the five sums in double precision with OpenMP over the rows; 0 without
  /// variance. The library's NCC gives the same number (its absolute value when it is configured so).
  inline double handWrittenNcc(TypedImage<float> const& fixed, TypedImage<float> const& moving,
                               Eigen::Matrix4d const& fixedToMoving)
  {
    OverlapRows const rows(fixed, moving, fixedToMoving);
    double sf = 0.0, sm = 0.0, sff = 0.0, smm = 0.0, sfm = 0.0;
    long long count = 0;
#pragma omp parallel for schedule(static) reduction(+ : sf, sm, sff, smm, sfm, count)
    for (int row = 0; row < rows.count(); ++row)
      rows.visit(
          row, [&](int, float fixedValue, float movingValue) __attribute__((always_inline)) {
            double const f = fixedValue;
            double const m = movingValue;
            sf += f;
            sm += m;
            sff += f * f;
            smm += m * m;
            sfm += f * m;
            ++count;
          });
    if (count == 0)
      return 0.0;
    double const c = static_cast<double>(count);
    double const vf = sff - sf * sf / c;
    double const vm = smm - sm * sm / c;
    return vf > 0.0 && vm > 0.0 ? (sfm - sf * sm / c) / std::sqrt(vf * vm) : 0.0;
  }
} // namespace Tarvonix::Bench
