// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/IntensityMask.h"

#include "TarvonixLib/gl/GlUtils.h"

#include "TarvonixGL/Program.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Masks out one intensity by comparing in the units the image stores. The constructor passes
    // the requested value through storedAs once, and both the CPU test and the shader compare
    // against that result. The shader gets sampled values instead of stored ones, so
    // setIncludeArguments also supplies the conversion back to the stored scale.
    float storedAs(PixelType type, double value)
    {
      return visitPixelType(type,
                            [value](auto tag) -> float
                            {
                              using T = typename decltype(tag)::type;
                              if constexpr (std::is_integral_v<T>)
                              {
                                double const lo = static_cast<double>(std::numeric_limits<T>::lowest());
                                double const hi = static_cast<double>(std::numeric_limits<T>::max());
                                // Clamping has to come before the cast, which would be undefined
                                // for a value out of range: for unsigned 8-bit, 2.6 becomes 3 and
                                // 300 becomes 255.
                                return static_cast<float>(static_cast<T>(std::clamp(std::round(value), lo, hi)));
                              }
                              else
                                return static_cast<float>(static_cast<T>(value));
                            });
    }
  } // namespace

  IntensityMask::IntensityMask(Image::Type type, double value)
    : GlMask("TarvonixLib/IntensityMask.glh")
    , m_type(type)
    , m_value(value)
    , m_excluded(storedAs(type, value))
  {
  }

  float IntensityMask::maskValue(Eigen::Vector3i const&, float intensity) const
  {
    return intensity == m_excluded ? 0.0f : 1.0f;
  }

  std::optional<std::string> IntensityMask::source() const
  {
    return std::string(R"(uniform float ${prefix}Excluded;
float ${prefix}Value(vec3 coord, float value)
{
  return ${prefix}StoredValue(value) == ${prefix}Excluded ? 0.0 : 1.0;
}
)");
  }

  int IntensityMask::setIncludeArguments(GL::Program& program, std::string const& prefix) const
  {
    program.setArgument(prefix + "Excluded", m_excluded);
    // The scale undoes the normalisation: with a factor of 1/255, a sampled 0.2 becomes 0.2 * 255
    // = 51.
    return 1 + setTypeArguments(program, prefix, isIntegerPixelType(m_type), 0.0,
                                1.0 / GlUtils::storageToNormalizedFactor(m_type));
  }
} // namespace Tarvonix
