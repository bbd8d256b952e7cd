// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/ImageMath/ImgOpGl.h"

#include <cmath>
#include <cstddef>
#include <string>

/// Operator tags of image expressions. A tag holds no data: its CPU rule is a static function that the nodes
/// call inline for every element (in double, every comparison ordered, so NaN never compares true), and its GPU
/// face builds the GLSL text of the operation from the operands' texts, which it inserts unchanged.
///
/// The four arithmetic tags also apply their rule to whole arrays (`applyInPlace`: a[i] = apply(a[i], b[i]) for
/// i < n, the same bits), in kernels built with wider vectors for processors that have them.
namespace Tarvonix::ImageMath::ImgOps
{
  namespace detail
  {
    /// `open + a + middle + b + close`, built in one string reserved for `a`, `b` and `extra` more characters.
    inline std::string join(std::string const& a, std::string const& b, char const* open, char const* middle,
                            char const* close, std::size_t extra)
    {
      std::string text;
      text.reserve(a.size() + b.size() + extra);
      text.append(open).append(a).append(middle).append(b).append(close);
      return text;
    }
  } // namespace detail

  struct TARVONIX_REG_EXPORT add final : BinaryImgOpGl
  {
    static void applyInPlace(double* a, double const* b, std::size_t n);
    static double apply(double a, double b) { return a + b; }
    std::string evalString(std::string const& a, std::string const& b) const override;
  };

  struct TARVONIX_REG_EXPORT minus final : BinaryImgOpGl
  {
    static void applyInPlace(double* a, double const* b, std::size_t n);
    static double apply(double a, double b) { return a - b; }
    std::string evalString(std::string const& a, std::string const& b) const override;
  };

  struct TARVONIX_REG_EXPORT mult final : BinaryImgOpGl
  {
    static void applyInPlace(double* a, double const* b, std::size_t n);
    static double apply(double a, double b) { return a * b; }
    std::string evalString(std::string const& a, std::string const& b) const override;
  };

  /// IEEE division: a zero divisor gives an infinity or NaN.
  struct TARVONIX_REG_EXPORT divide final : BinaryImgOpGl
  {
    static void applyInPlace(double* a, double const* b, std::size_t n);
    static double apply(double a, double b) { return a / b; }
    std::string evalString(std::string const& a, std::string const& b) const override;
  };

  /// +0 when the divisor is zero (of either sign), else the quotient; a NaN divisor gives NaN. On the GPU too the
  /// test is made per channel.
  struct TARVONIX_REG_EXPORT divideIfNotZero final : BinaryImgOpGl
  {
    static double apply(double a, double b) { return b == 0.0 ? 0.0 : a / b; }
    std::string evalString(std::string const& a, std::string const& b) const override;
  };

  /// b when b < a, else a: equal operands and a NaN b give a, a NaN a gives NaN.
  struct TARVONIX_REG_EXPORT min final : BinaryImgOpGl
  {
    static double apply(double a, double b) { return b < a ? b : a; }
    std::string evalString(std::string const& a, std::string const& b) const override;
  };

  /// b when a < b, else a: equal operands and a NaN b give a, a NaN a gives NaN.
  struct TARVONIX_REG_EXPORT max final : BinaryImgOpGl
  {
    static double apply(double a, double b) { return a < b ? b : a; }
    std::string evalString(std::string const& a, std::string const& b) const override;
  };

  /// 1 when a <= b, else 0 (also for NaN).
  struct TARVONIX_REG_EXPORT lessEqual final : BinaryImgOpGl
  {
    static double apply(double a, double b) { return a <= b ? 1.0 : 0.0; }
    std::string evalString(std::string const& a, std::string const& b) const override;
    bool comparison() const override { return true; }
  };

  /// 1 when a > b, else 0 (also for NaN).
  struct TARVONIX_REG_EXPORT greater final : BinaryImgOpGl
  {
    static double apply(double a, double b) { return a > b ? 1.0 : 0.0; }
    std::string evalString(std::string const& a, std::string const& b) const override;
    bool comparison() const override { return true; }
  };

  /// Square root; negative values give NaN, -0 stays -0.
  struct TARVONIX_REG_EXPORT sqrt final : UnaryImgOpGl
  {
    static double apply(double a) { return std::sqrt(a); }
    std::string evalString(std::string const& a) const override;
  };

  /// The C library's exponential.
  struct TARVONIX_REG_EXPORT exp final : UnaryImgOpGl
  {
    static double apply(double a) { return std::exp(a); }
    std::string evalString(std::string const& a) const override;
  };

  /// The sign flipped: +0 gives -0.
  struct TARVONIX_REG_EXPORT unaryMinus final : UnaryImgOpGl
  {
    static double apply(double a) { return -a; }
    std::string evalString(std::string const& a) const override;
  };

  /// Whether a binary tag compares (its result is 1 or 0 and its node reports unsigned bytes).
  template <class Op>
  inline constexpr bool isComparison = false;
  template <>
  inline constexpr bool isComparison<lessEqual> = true;
  template <>
  inline constexpr bool isComparison<greater> = true;
} // namespace Tarvonix::ImageMath::ImgOps
