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
    /// Magnitudes within 2^±20 keep their values: their squares summed over a patch stay far inside the float range.
    constexpr int g_ordinaryExponent = 20;
    /// Extreme magnitudes are brought into [2^(target - 1), 2^target): not to 1, since the factor itself must be a
    /// normal float (2^-126 at the least, which 2^-128 for values near the largest float would not be).
    constexpr int g_targetExponent = 8;
    /// The exponents of powers of two that are normal floats.
    constexpr int g_smallestFloatExponent = -126;
    constexpr int g_largestFloatExponent = 127;
  } // namespace

  double SinglePrecisionScale::forMagnitude(double largestMagnitude)
  {
    if (!std::isfinite(largestMagnitude) || !(largestMagnitude > 0.0))
      return 1.0;
    int exponent = 0;
    std::frexp(largestMagnitude, &exponent); // magnitude = m · 2^exponent with 0.5 ≤ m < 1
    if (exponent >= -g_ordinaryExponent && exponent <= g_ordinaryExponent)
      return 1.0;
    return std::ldexp(1.0, std::clamp(g_targetExponent - exponent, g_smallestFloatExponent, g_largestFloatExponent));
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
    return finite.finiteCount() > 0 ? finite.minimum() * GlUtils::storageToNormalizedFactor(pixels->type()) : 0.0;
  }
} // namespace Tarvonix
