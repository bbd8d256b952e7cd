// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/PixelTypeSet.h"

#include "Reg/core/GpuSampling.h"

#include <fmt/format.h>

#include <algorithm>

namespace Tarvonix
{
  // Keeps lists of pixel types and words the refusal of a type outside them. The shared sets are
  // function-local statics, built on the first call and handed out by reference, and two of them
  // are filtered from a longer list by what the GPU samples as float. `refusal` asks `contains`
  // first and, on a miss, puts the list from `names` into its message, so an empty string means
  // the type is accepted.
  PixelTypeSet::PixelTypeSet(std::initializer_list<PixelType> types)
    : m_types(types)
  {
  }

  PixelTypeSet const& PixelTypeSet::cpuMeasures()
  {
    static PixelTypeSet const types{PixelType::Byte,        PixelType::UnsignedByte, PixelType::Short,
                                    PixelType::UnsignedShort, PixelType::Int,          PixelType::UnsignedInt,
                                    PixelType::Float,         PixelType::Double};
    return types;
  }

  PixelTypeSet const& PixelTypeSet::cpuKernels()
  {
    static PixelTypeSet const types{PixelType::Byte, PixelType::UnsignedByte, PixelType::Short,
                                    PixelType::UnsignedShort, PixelType::Float};
    return types;
  }

  PixelTypeSet const& PixelTypeSet::unsignedCpuMeasures()
  {
    static PixelTypeSet const types{PixelType::UnsignedByte, PixelType::UnsignedShort, PixelType::Float,
                                    PixelType::Double};
    return types;
  }

  PixelTypeSet const& PixelTypeSet::prewarpedCpuMeasures()
  {
    // The lambda runs once, on the first call, and calls `cpuMeasures` itself, so that set exists
    // before it is filtered whatever is asked for first.
    static PixelTypeSet const types = []
    {
      // Without a default constructor, the empty braces call the list constructor with no types.
      PixelTypeSet set{};
      for (PixelType type : cpuMeasures().m_types)
        if (GpuSampling::isFloatSampled(type))
          set.m_types.push_back(type);
      return set;
    }();
    return types;
  }

  PixelTypeSet const& PixelTypeSet::floatSampled()
  {
    static PixelTypeSet const types = []
    {
      PixelTypeSet set{};
      for (PixelType type : kAllPixelTypes)
        if (GpuSampling::isFloatSampled(type))
          set.m_types.push_back(type);
      return set;
    }();
    return types;
  }

  bool PixelTypeSet::contains(PixelType type) const
  {
    return std::find(m_types.begin(), m_types.end(), type) != m_types.end();
  }

  std::string PixelTypeSet::names() const
  {
    std::string text;
    for (std::size_t i = 0; i < m_types.size(); ++i)
    {
      // With three types, the second follows ", " and the third " or "; a single type gets no
      // separator.
      if (i > 0)
        text += i + 1 == m_types.size() ? " or " : ", ";
      text += pixelTypeName(m_types[i]);
    }
    return text;
  }

  std::string PixelTypeSet::refusal(std::string_view measure, std::string_view image, PixelType type) const
  {
    if (contains(type))
      return {};
    return fmt::format("{} cannot take a {} image of {}; it takes {}", measure, image, pixelTypeName(type), names());
  }

  std::string PixelTypeSet::refusal(std::string_view measure, ImageDescriptor const& image1,
                                    ImageDescriptor const& image2, MeasuredImageNames const& names) const
  {
    std::string reason = refusal(measure, names.image1, image1.pixelType);
    // Image 2 is checked only once image 1 passes, so the text names one image even when both are
    // refused.
    return reason.empty() ? refusal(measure, names.image2, image2.pixelType) : reason;
  }
} // namespace Tarvonix
