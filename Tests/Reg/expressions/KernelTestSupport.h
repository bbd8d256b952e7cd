// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "ExpressionTestSupport.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace Tarvonix::ImageMath::Testing
{
  inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  inline constexpr double kInf = std::numeric_limits<double>::infinity();

  /// The typed leaf of the lowered expressions.
  template <class T>
  using Leaf = Array<TypedImage<T>, T, false>;

  /// Calls `f(T())` for every element type of the typed kernels.
  template <class F>
  void forEachElementType(F&& f)
  {
    f(char());
    f(static_cast<unsigned char>(0));
    f(short());
    f(static_cast<unsigned short>(0));
    f(int());
    f(0u);
    f(0.0f);
    f(0.0);
  }

  /// A readable name of element type T.
  template <class T>
  std::string elementName()
  {
    return std::string(pixelTypeName(Utils::pixelTypeId<T>()));
  }

  /// Equal values, with NaN equal to NaN (whatever its payload) and +0 different from -0.
  template <class T>
  bool sameElement(T a, T b)
  {
    if constexpr (std::is_floating_point_v<T>)
    {
      if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
      return a == b && std::signbit(a) == std::signbit(b);
    }
    else
      return a == b;
  }

  /// Same value, sign of zero and NaN-ness.
  inline ::testing::AssertionResult sameDouble(double actual, double expected)
  {
    if (sameElement(actual, expected))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual << ", expected " << expected;
  }

  /// Index of the first element in which two images of one type differ (by `sameElement`), or -1.
  template <class T>
  std::int64_t firstDifference(TypedImage<T> const& a, TypedImage<T> const& b)
  {
    std::size_t const n = a.descriptor().numberOfElements();
    if (n != b.descriptor().numberOfElements())
      return 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!sameElement(a.pointer()[i], b.pointer()[i]))
        return static_cast<std::int64_t>(i);
    return -1;
  }

  /// A one-row typed image holding `values` (converted to T), with the given shift and scale.
  template <class T>
  std::unique_ptr<TypedImage<T>> rowImage(std::vector<double> const& values, double shift = 0.0, double scale = 1.0)
  {
    auto image = std::make_unique<TypedImage<T>>(static_cast<int>(values.size()), 1, 1, 1);
    for (std::size_t i = 0; i < values.size(); ++i)
      image->setValue(static_cast<T>(values[i]), static_cast<int>(i), 0);
    image->setShiftAndScale(shift, scale);
    return image;
  }

  /// The double values of a typed image's elements.
  template <class T>
  std::vector<double> elementValues(TypedImage<T> const& image)
  {
    std::vector<double> values;
    for (std::size_t i = 0; i < image.descriptor().numberOfElements(); ++i)
      values.push_back(static_cast<double>(image.pointer()[i]));
    return values;
  }
} // namespace Tarvonix::ImageMath::Testing
