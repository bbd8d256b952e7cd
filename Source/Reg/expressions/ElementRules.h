// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/image/PixelType.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

/// How elements enter and leave the CPU evaluation. Every value is a double inside an expression; these
/// functions are the only conversions, and every input (NaN, infinities, values out of range) has a defined
/// result, so no conversion is undefined behaviour.
namespace Tarvonix::ImageMath::internal
{
  /// The stored element as a double, exactly: signed types as signed, unsigned ones as unsigned; half floats
  /// widen through float.
  template <typename E>
  inline double elementToDouble(E stored)
  {
    if constexpr (std::is_same_v<E, Eigen::half>)
      return static_cast<double>(static_cast<float>(stored));
    else
      return static_cast<double>(stored);
  }

  /// The float nearest to `u` (ties to even); magnitudes that round beyond the float range become infinities of
  /// their sign; NaN stays NaN (with its payload, as far as a float holds it).
  inline float nearestFloat(double u)
  {
    // Halfway between the largest float and the next power of two: from here on IEEE rounding gives infinity.
    constexpr double kFloatOverflow = 0x1.ffffffp127;
    constexpr double kMaxFloat = static_cast<double>(std::numeric_limits<float>::max());
    double const magnitude = std::fabs(u);
    // NaN converts as NaN, keeping the payload bits that a float holds.
    if (magnitude <= kMaxFloat || std::isnan(u))
      return static_cast<float>(u);
    float const limit =
        magnitude >= kFloatOverflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return u < 0.0 ? -limit : limit;
  }

  /// `u` rounded half away from zero and saturated to the signed 32-bit range; NaN gives 0.
  inline std::int32_t roundToInt32(double u)
  {
    if (std::isnan(u))
      return 0;
    double const r = std::round(u);
    if (r >= 2147483647.0)
      return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0)
      return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
  }

  /// `u` rounded half away from zero and saturated to 0 .. 4294967295; NaN gives 0.
  inline std::uint32_t roundToUInt32(double u)
  {
    if (std::isnan(u))
      return 0;
    double const r = std::round(u);
    if (r <= 0.0)
      return 0;
    if (r >= 4294967295.0)
      return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
  }

  /// The element stored for the value `u` (already mapped by the destination's shift and scale): 8- and 16-bit
  /// types keep the low bits of the rounded, 32-bit saturated value without clamping (-1 stores 255 as unsigned
  /// char); int saturates; unsigned int saturates at 0 and 4294967295; float takes the nearest float; half floats
  /// are evaluated as float and then rounded to half; double stores `u` unchanged.
  template <typename E>
  inline E storeElement(double u)
  {
    if constexpr (std::is_same_v<E, double>)
      return u;
    else if constexpr (std::is_same_v<E, float>)
      return nearestFloat(u);
    else if constexpr (std::is_same_v<E, Eigen::half>)
      return Eigen::half(nearestFloat(u));
    else if constexpr (std::is_same_v<E, unsigned int>)
      return roundToUInt32(u);
    else if constexpr (std::is_same_v<E, int>)
      return roundToInt32(u);
    else
    {
      static_assert(std::is_integral_v<E> && sizeof(E) <= 2, "unsupported element type");
      // Conversion to an unsigned type keeps the low bits; the signed types take them in two's complement.
      using Unsigned = std::make_unsigned_t<E>;
      return static_cast<E>(static_cast<Unsigned>(static_cast<std::uint32_t>(roundToInt32(u))));
    }
  }

  /// Whether stored / scale - shift is every stored element itself: scale 1 and shift +0 (a shift of -0 would turn
  /// -0 into +0).
  inline bool isIdentityMapping(double shift, double scale)
  {
    return scale == 1.0 && shift == 0.0 && !std::signbit(shift);
  }

  /// The value of a stored element: stored / scale - shift, unless the operand uses stored values.
  inline double storedToValue(double stored, bool useStoredValues, double shift, double scale)
  {
    return useStoredValues ? stored : stored / scale - shift;
  }

  /// What is stored for a value: (value + shift) * scale, unless the destination uses stored values.
  inline double valueToStored(double value, bool useStoredValues, double shift, double scale)
  {
    return useStoredValues ? value : (value + shift) * scale;
  }

  /// Calls `f(std::type_identity<T>{})` with the CPU element type that evaluates images of `type`: the eight
  /// element types, and `Eigen::half` for half floats (evaluated by the float rules, see `storeElement`).
  /// Returns false without calling `f` for a code that is no pixel type.
  template <typename F>
  bool visitEvaluationType(PixelType type, F&& f)
  {
    switch (type)
    {
    case PixelType::Byte:
      f(std::type_identity<char>{});
      return true;
    case PixelType::UnsignedByte:
      f(std::type_identity<unsigned char>{});
      return true;
    case PixelType::Short:
      f(std::type_identity<short>{});
      return true;
    case PixelType::UnsignedShort:
      f(std::type_identity<unsigned short>{});
      return true;
    case PixelType::Int:
      f(std::type_identity<int>{});
      return true;
    case PixelType::UnsignedInt:
      f(std::type_identity<unsigned int>{});
      return true;
    case PixelType::Float:
      f(std::type_identity<float>{});
      return true;
    case PixelType::Double:
      f(std::type_identity<double>{});
      return true;
    case PixelType::HalfFloat:
      f(std::type_identity<Eigen::half>{});
      return true;
    }
    return false;
  }
} // namespace Tarvonix::ImageMath::internal
