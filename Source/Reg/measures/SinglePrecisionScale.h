// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

namespace Tarvonix
{
  class SharedImage;

  /// Where `SinglePrecisionScale::forMagnitude` brings a magnitude.
  struct PowerOfTwoTarget
  {
    /// The scaled magnitude lies in [2^(exponent − 1), 2^exponent).
    int exponent = 0;
    /// Magnitudes in [keptFrom, keptTo] keep their values (factor 1); none by default.
    double keptFrom = 1.0;
    double keptTo = 0.0;
    /// Whether the factor itself stays a normal float (2^-126 … 2^127), for a shader that multiplies by it: a
    /// subnormal factor would be flushed to 0 by a GPU.
    bool normalFloat = false;
  };

  /// How the measures (and the dense iterations that share their kernels) bring values into a range: by an exact
  /// power of two, so that scaling changes no mantissa and a statistic that does not depend on the scale (a
  /// correlation, LC2, mutual information) comes out the same, and one that does (SAD, SSD) is undone exactly. The
  /// one place to pick such a factor; a new measure gets scale-freedom by asking it for its target.
  class TARVONIX_REG_EXPORT SinglePrecisionScale
  {
  public:
    using Target = PowerOfTwoTarget;

    /// Into [0.5, 1), any magnitude: values whose squares and products neither overflow nor underflow, in double
    /// precision too (a double image's 1e300), for a copy made in double precision.
    static constexpr Target kUnit{};
    /// Into [0.5, 1) by a factor a shader can hold.
    static constexpr Target kUnitForShaders{0, 1.0, 0.0, true};
    /// The patch measures' shaders: magnitudes within [2^-21, 2^20] keep their stored numbers, since their squares
    /// summed over a patch stay far inside the float range; others are brought into [128, 256), not to 1, since
    /// the factor must be a normal float (2^-128 for values near the largest float would not be).
    static constexpr Target kPatchSums{8, 0x1p-21, 0x1p20, true};

    /// The exact power of two that brings `magnitude` to `target`; 1 for 0, for a magnitude that is not finite and
    /// for one that `target` keeps. With `Target::normalFloat` the factor is limited to 2^-126 … 2^127, so that
    /// a magnitude below the normal floats gets the largest normal factor there is.
    static double forMagnitude(double magnitude, Target const& target);
    /// `forMagnitude(largestMagnitude, kPatchSums)`.
    static double forMagnitude(double largestMagnitude) { return forMagnitude(largestMagnitude, kPatchSums); }
    /// `forMagnitude` (`kPatchSums`) of the largest finite magnitude of channel 0 of `image` as a shader reads it:
    /// the stored values of a floating-point image, in single precision; 1 for integer images (which shaders read
    /// normalised to at most 1) and for images without a CPU copy.
    static double of(SharedImage const& image);
    /// The smallest finite value of channel 0 of `image` as a shader reads it (stored values, normalised for integer
    /// images); 0 without a finite value or a CPU copy. Shaders subtract it before they scale and sum: sums of
    /// values far from zero (1e4 + v) would otherwise lose a patch's variation to single-precision rounding, and a
    /// statistic of the values less their minimum does not depend on their offset.
    static double reference(SharedImage const& image);
  };
} // namespace Tarvonix
