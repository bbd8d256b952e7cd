// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SinglePrecisionScale.h"

#include "Reg/measures/FiniteVoxels.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/MemImage.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    /// The exponents of powers of two that are normal floats.
    constexpr int g_smallestFloatExponent = -126;
    constexpr int g_largestFloatExponent = 127;
  } // namespace

  double SinglePrecisionScale::forMagnitude(double magnitude, Target const& target)
  {
    // Written as a negated comparison to cover zero and negative values; infinities and
    // not-a-number fail the first test.
    if (!std::isfinite(magnitude) || !(magnitude > 0.0))
      return 1.0;
    if (magnitude >= target.keptFrom && magnitude <= target.keptTo)
      return 1.0;
    int exponent = 0;
    std::frexp(magnitude, &exponent); // magnitude = m · 2^exponent with 0.5 ≤ m < 1
    // The scaled magnitude lands in the half-open range from 2^(target.exponent - 1) to
    // 2^target.exponent. For a target exponent of 0, 1000 has exponent 10, the factor is 2^-10 and
    // the result about 0.977.
    int const factorExponent = target.exponent - exponent;
    if (!target.normalFloat)
      return std::ldexp(1.0, factorExponent);
    // Extreme magnitudes may then miss the target: 1e-300 with target exponent 0 asks for 2^996
    // and gets 2^127.
    return std::ldexp(1.0, std::clamp(factorExponent, g_smallestFloatExponent, g_largestFloatExponent));
  }

  double SinglePrecisionScale::of(SharedImage const& image)
  {
    PixelType const type = image.descriptor().pixelType;
    bool const floatingPoint = type == PixelType::Float || type == PixelType::Double || type == PixelType::HalfFloat;
    MemImage const* const pixels = floatingPoint && image.isMemCurrent() ? image.mem() : nullptr;
    return pixels ? forMagnitude(FiniteVoxels::of(*pixels, true).largestMagnitude()) : 1.0;
  }

  double SinglePrecisionScale::reference(SharedImage const& image)
  {
    MemImage const* const pixels = image.mem();
    if (!pixels)
      return 0.0;
    FiniteVoxels const finite = FiniteVoxels::of(*pixels, true);
    // Without a finite value there is no usable minimum, so the reference falls back to 0.
    return finite.finiteCount() > 0 ? finite.minimum() * GlUtils::storageToNormalizedFactor(pixels->type()) : 0.0;
  }
} // namespace Tarvonix
