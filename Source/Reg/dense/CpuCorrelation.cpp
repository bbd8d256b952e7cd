// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/CpuCorrelation.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/CpuImageChannel.h"

#include <Eigen/Core>

#include <cmath>
#include <vector>

namespace Tarvonix
{
  // Correlates fixed voxels with the moving values at their deformed positions. Each row gathers
  // six sums in parallel, which are then added serially and turned into covariance and variances.
  // With no valid pair the result keeps its zero value.
  CpuCorrelation CpuCorrelation::of(CpuImageChannel const& fixed, CpuImageChannel const& moving,
                                    CpuDisplacementField const& field)
  {
    CpuFixedToMoving const toMoving(fixed, moving, field);
    Eigen::Vector3i const size = fixed.size;
    int const rows = size.y() * size.z();
    // n, Σf, Σf², Σm, Σm², Σfm per row, added in row order: the correlation does not depend on the threads.
    using Moments = Eigen::Matrix<double, 6, 1>;
    // Each iteration writes only its own entry, so the threads need no lock.
    std::vector<Moments> rowMoments(std::size_t(rows), Moments::Zero());
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(static_cast <long long>(rows) * size.x()))
    for (int row = 0; row < rows; ++row)
    {
      // With 10 rows per slice, row 23 is y = 3, z = 2.
      int const y = row % size.y();
      int const z = row / size.y();
      double rn = 0.0, rf = 0.0, rff = 0.0, rm = 0.0, rmm = 0.0, rfm = 0.0;
      for (int x = 0; x < size.x(); ++x)
      {
        float const fixedValue = fixed.at(x, y, z);
        float m = 0.0f;
        if (!std::isfinite(fixedValue) || !moving.readInside(toMoving(x, y, z), m) || !std::isfinite(m))
          continue;
        double const f = fixedValue;
        rn += 1.0;
        rf += f;
        rff += f * f;
        rm += m;
        rmm += double(m) * m;
        rfm += f * m;
      }
      rowMoments[std::size_t(row)] << rn, rf, rff, rm, rmm, rfm;
    }
    Moments total = Moments::Zero();
    for (Moments const& moments : rowMoments)
      total += moments;
    double const n = total[0], sf = total[1], sff = total[2], sm = total[3], smm = total[4], sfm = total[5];
    CpuCorrelation result;
    result.pairs = n;
    if (n < 1.0)
      return result;
    // For f = 1, 2, 3 and m = 2, 4, 6 the covariance is 28/3 - 8 = 4/3, the variances are 2/3 and
    // 8/3, and the value is 1.
    double const covariance = sfm / n - (sf / n) * (sm / n);
    double const varianceF = sff / n - (sf / n) * (sf / n);
    double const varianceM = smm / n - (sm / n) * (sm / n);
    double const denominator = std::sqrt(varianceF * varianceM);
    // If rounding makes one variance slightly negative, the root is NaN, the comparison fails and
    // the value is 0.
    result.value = denominator > 0.0 && std::isfinite(denominator) ? covariance / denominator : 0.0;
    return result;
  }
} // namespace Tarvonix
