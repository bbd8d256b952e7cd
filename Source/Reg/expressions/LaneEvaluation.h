// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ElementRules.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/// Evaluation of a block of consecutive elements at once (the lane path of the CPU loop), for expressions whose
/// every node reads only the element at the running index: image leaves over whole typed images, constants,
/// per-channel constants and the element-wise operators, casts and caps over them. Such a node declares
/// `kLaneEvaluable` and offers `evalLanes`, which computes, lane by lane, exactly the double operations of `eval`
/// for elements `index` to `index + kLanes - 1`; flags are tested once per block instead of once per element.
///
/// Because every lane reads only its own element, a block reads everything it needs before any of its elements
/// is stored, also when the destination is an operand; no element of another block is read.
namespace Tarvonix::ImageMath::internal
{
  /// Elements per block: 8 doubles, which SSE2 registers still hold.
  inline constexpr int kLanes = 8;

  /// Channel of the block's first element within its voxel, and the destination's channel count; lane l has
  /// channel (first + l) mod count.
  struct LaneChannels
  {
    int first = 0;
    int count = 1;
  };

  /// Whether `X` evaluates blocks of elements (`X::kLaneEvaluable`).
  template <class X>
  concept LaneEvaluable = requires
  {
    {
      X::kLaneEvaluable
      } -> std::convertible_to<bool>;
  }
  &&X::kLaneEvaluable;

  /// Stores a block of values by the store rules of `storeElement` after (value + shift) * scale unless `raw`.
  /// Float elements are converted two lanes at a time.
  template <class T>
  [[gnu::always_inline]] inline void storeLanes(double const* values, T* out, bool raw, double shift, double scale)
  {
    double stored[kLanes];
    if (raw)
    {
#pragma GCC unroll 16
      for (int l = 0; l < kLanes; ++l)
        stored[l] = values[l];
    }
    else
    {
#pragma GCC unroll 16
      for (int l = 0; l < kLanes; ++l)
        stored[l] = (values[l] + shift) * scale;
    }
    if constexpr (std::is_same_v<T, double>)
    {
#pragma GCC unroll 16
      for (int l = 0; l < kLanes; ++l)
        out[l] = stored[l];
    }
    else if constexpr (std::is_same_v<T, float>)
    {
#if defined(__SSE2__)
      // The SSE2 conversion rounds to nearest (ties to even) and overflows to infinity, as `nearestFloat` does,
      // without testing each lane.
#pragma GCC unroll 16
      for (int l = 0; l < kLanes; l += 4)
      {
        // Lanes are paired in registers: loading pairs written lane by lane would stall store forwarding.
        __m128 const low = _mm_cvtpd_ps(_mm_set_pd(stored[l + 1], stored[l]));
        __m128 const high = _mm_cvtpd_ps(_mm_set_pd(stored[l + 3], stored[l + 2]));
        _mm_storeu_ps(out + l, _mm_movelh_ps(low, high));
      }
#else
      for (int l = 0; l < kLanes; ++l)
        out[l] = nearestFloat(stored[l]);
#endif
    }
    else
      for (int l = 0; l < kLanes; ++l)
        out[l] = storeElement<T>(stored[l]);
  }
} // namespace Tarvonix::ImageMath::internal
