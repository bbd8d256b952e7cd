// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace Tarvonix
{
  /// Element type of an image. The codes equal the OpenGL type enumerators, so they can be handed
  /// to GL calls unchanged and are stable in files.
  enum class PixelType : int
  {
    Byte = 5120,          ///< signed 8-bit (`char`)
    UnsignedByte = 5121,  ///< `unsigned char`
    Short = 5122,         ///< `short`
    UnsignedShort = 5123, ///< `unsigned short`
    Int = 5124,           ///< `int`
    UnsignedInt = 5125,   ///< `unsigned int`
    Float = 5126,         ///< `float`
    Double = 5130,        ///< `double`
    HalfFloat = 5131,     ///< `Eigen::half`
  };

  /// The nine pixel types in code order, for tables and loops.
  inline constexpr PixelType kAllPixelTypes[] = {
      PixelType::Byte,        PixelType::UnsignedByte, PixelType::Short,  PixelType::UnsignedShort, PixelType::Int,
      PixelType::UnsignedInt, PixelType::Float,        PixelType::Double, PixelType::HalfFloat};

  /// Bytes of one element of the type (one channel of one pixel).
  TARVONIX_LIB_EXPORT std::size_t pixelTypeSize(PixelType type);
  /// Lower-case name ("uint8", "float", ...), used in files and messages.
  TARVONIX_LIB_EXPORT std::string_view pixelTypeName(PixelType type);
  /// The type with the given code, or nothing for a code that is not a pixel type.
  TARVONIX_LIB_EXPORT std::optional<PixelType> pixelTypeFromCode(int code);
  TARVONIX_LIB_EXPORT std::optional<PixelType> pixelTypeFromName(std::string_view name);
  TARVONIX_LIB_EXPORT bool isIntegerPixelType(PixelType type);

  namespace Utils
  {
    template <typename T>
    struct PixelTypeOf;
    template <>
    struct PixelTypeOf<char> : std::integral_constant<PixelType, PixelType::Byte>
    {
    };
    template <>
    struct PixelTypeOf<signed char> : std::integral_constant<PixelType, PixelType::Byte>
    {
    };
    template <>
    struct PixelTypeOf<unsigned char> : std::integral_constant<PixelType, PixelType::UnsignedByte>
    {
    };
    template <>
    struct PixelTypeOf<short> : std::integral_constant<PixelType, PixelType::Short>
    {
    };
    template <>
    struct PixelTypeOf<unsigned short> : std::integral_constant<PixelType, PixelType::UnsignedShort>
    {
    };
    template <>
    struct PixelTypeOf<int> : std::integral_constant<PixelType, PixelType::Int>
    {
    };
    template <>
    struct PixelTypeOf<unsigned int> : std::integral_constant<PixelType, PixelType::UnsignedInt>
    {
    };
    template <>
    struct PixelTypeOf<float> : std::integral_constant<PixelType, PixelType::Float>
    {
    };
    template <>
    struct PixelTypeOf<double> : std::integral_constant<PixelType, PixelType::Double>
    {
    };
    template <>
    struct PixelTypeOf<Eigen::half> : std::integral_constant<PixelType, PixelType::HalfFloat>
    {
    };

    /// Code of an element type.
    template <typename T>
    constexpr PixelType pixelTypeId()
    {
      return PixelTypeOf<std::remove_cv_t<T>>::value;
    }
  } // namespace Utils

  /// Calls `f(std::type_identity<T>{})` for the element type T that `type` names and returns what `f`
  /// returns. Every pixel type is handled, so callers need no default branch:
  ///   visitPixelType(type, [&](auto tag) { using T = typename decltype(tag)::type; ... });
  template <typename F>
  decltype(auto) visitPixelType(PixelType type, F&& f)
  {
    switch (type)
    {
    case PixelType::Byte:
      return f(std::type_identity<char>{});
    case PixelType::UnsignedByte:
      return f(std::type_identity<unsigned char>{});
    case PixelType::Short:
      return f(std::type_identity<short>{});
    case PixelType::UnsignedShort:
      return f(std::type_identity<unsigned short>{});
    case PixelType::Int:
      return f(std::type_identity<int>{});
    case PixelType::UnsignedInt:
      return f(std::type_identity<unsigned int>{});
    case PixelType::Float:
      return f(std::type_identity<float>{});
    case PixelType::Double:
      return f(std::type_identity<double>{});
    case PixelType::HalfFloat:
      break;
    }
    return f(std::type_identity<Eigen::half>{});
  }
} // namespace Tarvonix
