// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <memory>
#include <vector>

namespace Tarvonix
{
  template <typename T>
  class TypedImage;

  /// Functions on the similarity bands of the image-based gating. A band of n frames and width w is a one-channel
  /// float image of n columns and w rows: the backward band holds at (i, j) the similarity of frame i with frame
  /// i − j − 1, the forward band that of frame i with frame i + j + 1; 0 where the other frame does not exist.

  /// The forward band of a backward band: out(x, y) = backward(x + y + 1, y) where that column exists, else 0.
  TARVONIX_REG_EXPORT std::unique_ptr<TypedImage<float>>
  computeInverseSimilarityBand(TypedImage<float> const* backward);

  /// Per column, the mean of the positive values in rows s … min(height, maxRows) − 1, s = 1 when `skipFirstRow`
  /// else 0; NaN where there is none.
  TARVONIX_REG_EXPORT std::vector<double> integrateSimilarityBand(TypedImage<float> const* band, int maxRows,
                                                                  bool skipFirstRow);

  /// The normalised cross-correlation of `kernel` with a window of its size sliding along the columns of `image`:
  /// one value per column, comparing the first min(rows − 1, kernel height) rows over the image pixels that are
  /// positive. With `centered` the value at x belongs to the window centred on x, otherwise to the kernel-wide
  /// window just before x (the first values then stay 0). 0 where there is no spread.
  TARVONIX_REG_EXPORT std::vector<double> kernelLNCC(TypedImage<float> const& image, TypedImage<float> const& kernel,
                                                     int rows, bool centered);
  /// The same sliding along the rows of `image` (one value per row) over the first min(rows − 1, kernel width)
  /// columns; for square kernels.
  TARVONIX_REG_EXPORT std::vector<double> verticalKernelLNCC(TypedImage<float> const& image,
                                                             TypedImage<float> const& kernel, int rows, bool centered);
} // namespace Tarvonix
