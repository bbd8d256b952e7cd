// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/MaskLookup.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/IntensityMask.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <typeinfo>

namespace Tarvonix
{
  namespace
  {
    /// The excluded value of an intensity mask as it compares intensities: the value stored in the mask's pixel
    /// type (rounded and clamped for integer types). Confirmed by asking the mask, so that the direct comparison
    /// cannot disagree with it; nothing when the mask does not confirm it (such as a value that is not a number).
    std::optional<float> excludedIntensity(IntensityMask const& mask)
    {
      double const value = mask.value();
      float const candidate =
          visitPixelType(mask.type(),
                         [value](auto tag) -> float
                         {
                           using T = typename decltype(tag)::type;
                           if constexpr (std::is_integral_v<T>)
                           {
                             constexpr auto lo = static_cast<double>(std::numeric_limits<T>::lowest());
                             constexpr auto hi = static_cast<double>(std::numeric_limits<T>::max());
                             return static_cast<float>(static_cast<T>(std::clamp(std::round(value), lo, hi)));
                           }
                           else
                             return static_cast<float>(static_cast<T>(value));
                         });
      if (mask.maskValue(Eigen::Vector3i::Zero(), candidate) != 0.0f)
        return std::nullopt;
      return candidate;
    }
  } // namespace

  MaskLookup::MaskLookup(Mask const* mask, Eigen::Vector3i const& imageSize)
    : m_mask(mask)
  {
    if (!mask)
      return;
    // The first call on this thread: an explicit mask fetches its CPU copy here, not in a worker.
    mask->maskValue(Eigen::Vector3i::Zero(), 0.0f);
    m_kind = Kind::Virtual;
    if (typeid(*mask) == typeid(ExplicitMask))
    {
      TypedImage<unsigned char> const* pixels = static_cast<ExplicitMask const*>(mask)->maskImageTyped();
      if (pixels && pixels->descriptor().size() == imageSize)
      {
        m_kind = Kind::Pixels;
        m_pixels = pixels->pointer();
        m_width = pixels->width();
        m_height = pixels->height();
      }
    }
    else if (typeid(*mask) == typeid(IntensityMask))
    {
      if (std::optional<float> const excluded = excludedIntensity(static_cast<IntensityMask const&>(*mask)))
      {
        m_kind = Kind::Intensity;
        m_excluded = *excluded;
      }
    }
  }
} // namespace Tarvonix
