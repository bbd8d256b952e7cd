// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

namespace Tarvonix
{
  class CpuDisplacementField;
  struct CpuImageChannel;

  /// The normalised cross-correlation of a fixed image with the moving image seen through a displacement field, as
  /// the GPU measure the demons log their progress with computes it: a fixed voxel enters where its deformed
  /// position reads inside the moving image (`CpuImageChannel::readInside`), and both values are finite. A voxel
  /// that is not finite, or a moving sample whose interpolation reads one, counts as outside: the interpolation
  /// multiplies every voxel it reads, zero weights included, so its result is finite exactly when they all are.
  ///
  /// Sums in double, per row and then in row order, so that the result does not depend on the threads. The values
  /// are floats: their squares and sums stay far inside the range of a double.
  struct TARVONIX_REG_EXPORT CpuCorrelation
  {
    double value = 0.0; ///< 0 when no pair entered or one side does not vary over the pairs
    double pairs = 0.0; ///< how many fixed voxels entered

    static CpuCorrelation of(CpuImageChannel const& fixed, CpuImageChannel const& moving,
                             CpuDisplacementField const& field);
  };
} // namespace Tarvonix
