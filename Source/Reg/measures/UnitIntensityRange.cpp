// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/UnitIntensityRange.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace Tarvonix
{
  UnitIntensityRange::UnitIntensityRange(double minimum, double maximum)
  {
    if (!(std::isfinite(minimum) && std::isfinite(maximum) && maximum >= minimum))
      return;
    m_minimum = minimum;
    m_maximum = maximum;
    // The difference of two finite doubles may exceed the double range; its half does not.
    double const halfWidth = maximum / 2.0 - minimum / 2.0;
    m_scale = halfWidth > 0.0 ? 0.5 / halfWidth : 0.0;
  }

  UnitIntensityRange UnitIntensityRange::of(MemImage const& image, bool asFloat)
  {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    auto const take = [&](double v)
    {
      if (!std::isfinite(asFloat ? static_cast<double>(static_cast<float>(v)) : v))
        return;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    };
    std::size_t const count = static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) *
                              static_cast<std::size_t>(image.slices()) * static_cast<std::size_t>(image.channels());
    bool const typed = visitPixelType(image.type(),
                                      [&](auto tag)
                                      {
                                        using T = typename decltype(tag)::type;
                                        auto const* const typedImage = dynamic_cast<TypedImage<T> const*>(&image);
                                        if (!typedImage)
                                          return false;
                                        T const* const data = typedImage->pointer();
                                        for (std::size_t i = 0; i < count; ++i)
                                          take(static_cast<double>(data[i]));
                                        return true;
                                      });
    if (!typed)
      for (std::size_t i = 0; i < count; ++i)
        take(image.valueDouble(i));
    return hi >= lo ? UnitIntensityRange(lo, hi) : UnitIntensityRange();
  }

  double UnitIntensityRange::singlePrecisionPowerOfTwo(double magnitude)
  {
    if (!(magnitude > 0.0) || !std::isfinite(magnitude))
      return 1.0;
    int exponent = 0;
    std::frexp(magnitude, &exponent); // magnitude = m · 2^exponent with 0.5 ≤ m < 1
    return std::ldexp(1.0, std::clamp(-exponent, -126, 126));
  }

  Eigen::Vector3d UnitIntensityRange::shaderFactors(double storageFactor) const
  {
    if (isConstant() || !(storageFactor > 0.0))
      return {1.0, 0.0, 0.0};
    // t · x lies near 1 (below 4 even at the largest float, where x stops at 2^-126); the range in those units is
    // at most twice that, so y is no smaller than about 1/8, and z = minimum / (maximum − minimum) is a plain number.
    double const magnitude = std::max(std::abs(m_minimum), std::abs(m_maximum)) * storageFactor;
    double const x = singlePrecisionPowerOfTwo(magnitude);
    double const y = m_scale / (storageFactor * x);
    double const z = m_minimum * m_scale;
    return {x, y, z};
  }

  UnitIntensityRange const& KeptUnitIntensityRange::of(SharedImage const& image)
  {
    if (!m_known || m_image != &image || m_revision != image.revision())
    {
      MemImage const* const pixels = image.mem();
      // The texture holds a double image's values as floats.
      m_range = pixels ? UnitIntensityRange::of(*pixels, true) : UnitIntensityRange();
      m_image = &image;
      m_revision = image.revision();
      m_known = true;
    }
    return m_range;
  }
} // namespace Tarvonix
