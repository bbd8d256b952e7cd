// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureRegistry.h"

#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/PixelType.h"
#include "TarvonixLib/image/TypedImage.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Tarvonix
{
  /// The pixel types a measure takes, and the words with which it refuses another: "LNCC on the CPU cannot take a
  /// moving image of int32; it takes int8, uint8, int16, uint16 or float".
  class TARVONIX_REG_EXPORT PixelTypeSet
  {
  public:
    PixelTypeSet(std::initializer_list<PixelType> types);

    /// The types the CPU measures take: the 8- to 32-bit integers, float and double, every type the GPU measures
    /// read (`floatSampled`) but half floats and more, so that a CPU twin never sends a run to the GPU for its type.
    /// Their kernels read `cpuKernels`; `KernelPixels` hands them a float copy of an image of another type.
    static PixelTypeSet const& cpuMeasures();
    /// The types the CPU measures' kernels are instantiated for: the 8- and 16-bit integers and float.
    static PixelTypeSet const& cpuKernels();
    /// The types of `cpuMeasures` that the GPU warp samples (`floatSampled`: not the 32-bit integers): what the CPU
    /// measures that compare an image 2 warped on the GPU beforehand take there.
    static PixelTypeSet const& prewarpedCpuMeasures();
    /// `prewarpedCpuMeasures` without the signed integer types, which the warp fills with 0 amid their values: what
    /// CPU LNCC and LC2 take as image 2.
    static PixelTypeSet const& unsignedCpuMeasures();
    /// Calls `visit(TypedImage<T> const&)` for an image of a type of `cpuKernels`; false (nothing called) for
    /// another type or an image that is not the `TypedImage` of its type.
    template <class Visit>
    static bool visitCpuMeasureImage(MemImage const& image, Visit&& visit);
    /// The types whose textures the plugin's shaders read with float samplers (every type but 32-bit integers).
    static PixelTypeSet const& floatSampled();

    bool contains(PixelType type) const;
    /// The type names in code order, the last joined by "or": "int8, uint8, int16, uint16 or float".
    std::string names() const;

    /// Empty when the set has `type`; otherwise "`measure` cannot take a `image` image of `type`; it takes ...".
    std::string refusal(std::string_view measure, std::string_view image, PixelType type) const;
    /// The refusal of image 1, else that of image 2, by their names; empty when the set has both types.
    std::string refusal(std::string_view measure, ImageDescriptor const& image1, ImageDescriptor const& image2,
                        MeasuredImageNames const& names) const;

  private:
    std::vector<PixelType> m_types;
  };

  template <class Visit>
  bool PixelTypeSet::visitCpuMeasureImage(MemImage const& image, Visit&& visit)
  {
    auto const as = [&]<class T>(std::type_identity<T>)
    {
      auto const* typed = dynamic_cast<TypedImage<T> const*>(&image);
      if (typed)
        visit(*typed);
      return typed != nullptr;
    };
    switch (image.type())
    {
    case PixelType::Byte:
      return as(std::type_identity<char>{});
    case PixelType::UnsignedByte:
      return as(std::type_identity<unsigned char>{});
    case PixelType::Short:
      return as(std::type_identity<short>{});
    case PixelType::UnsignedShort:
      return as(std::type_identity<unsigned short>{});
    case PixelType::Float:
      return as(std::type_identity<float>{});
    default:
      return false;
    }
  }
} // namespace Tarvonix
