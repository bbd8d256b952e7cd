// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

namespace Tarvonix
{
  class SharedImage;

  /// The factor that brings the values a shader reads from an image into a range where single-precision sums of
  /// their squares and products neither overflow (values near the largest float) nor underflow (values like 1e-30):
  /// an exact power of two, so that scaling changes no mantissa, and 1 for values of an ordinary range, which keep
  /// their stored numbers. Measures whose statistic does not depend on each image's scale (correlations, LC2) multiply
  /// the values by it before any arithmetic.
  class TARVONIX_REG_EXPORT SinglePrecisionScale
  {
  public:
    /// 1 for a largest magnitude within [2^-20, 2^20], for 0 and for one that is not finite; otherwise 2^(8 - e) for
    /// the magnitude in [2^(e-1), 2^e), which brings it into [128, 256), the factor kept a normal float (2^±126 at
    /// most).
    static double forMagnitude(double largestMagnitude);
    /// `forMagnitude` of the largest finite magnitude of channel 0 of `image` as a shader reads it: the stored values
    /// of a floating-point image, in single precision; 1 for integer images (which shaders read normalised to at
    /// most 1) and for images without a CPU copy.
    static double of(SharedImage const& image);
    /// The smallest finite value of channel 0 of `image` as a shader reads it (stored values, normalised for integer
    /// images); 0 without a finite value or a CPU copy. Shaders subtract it before they scale and sum: sums of
    /// values far from zero (1e4 + v) would otherwise lose a patch's variation to single-precision rounding, and a
    /// statistic of the values less their minimum does not depend on their offset.
    static double reference(SharedImage const& image);
  };
} // namespace Tarvonix
