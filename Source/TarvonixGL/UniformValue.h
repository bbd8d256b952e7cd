// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <Eigen/Core>

#include <array>
#include <type_traits>
#include <vector>

namespace Tarvonix::GL
{
  /// A value for a uniform as a flat list of numbers: scalars give one, Eigen vectors and
  /// matrices their coefficients in column-major order (GL's order), lists and arrays their
  /// elements one after the other. Every number a uniform can hold (float, 32-bit integers,
  /// double) converts to double and back without loss, so one representation serves all
  /// uniform types; the program converts to the type the shader declares.
  struct UniformValue
  {
    std::vector<double> components;

    UniformValue() = default;

    template <typename T>
    static UniformValue of(T const& value)
    {
      UniformValue v;
      append(v.components, value);
      return v;
    }

    template <typename T>
    static std::enable_if_t<std::is_arithmetic_v<T>> append(std::vector<double>& out, T value)
    {
      out.push_back(static_cast<double>(value));
    }

    template <typename Derived>
    static void append(std::vector<double>& out, Eigen::MatrixBase<Derived> const& m)
    {
      for (Eigen::Index c = 0; c < m.cols(); ++c)
        for (Eigen::Index r = 0; r < m.rows(); ++r)
          out.push_back(static_cast<double>(m(r, c)));
    }

    template <typename T, typename Allocator>
    static void append(std::vector<double>& out, std::vector<T, Allocator> const& values)
    {
      for (auto const& v : values)
        append(out, v);
    }

    template <typename T, std::size_t N>
    static void append(std::vector<double>& out, std::array<T, N> const& values)
    {
      for (auto const& v : values)
        append(out, v);
    }

    static void append(std::vector<double>& out, std::vector<bool> const& values)
    {
      for (bool const v : values)
        out.push_back(v ? 1.0 : 0.0);
    }
  };
} // namespace Tarvonix::GL
