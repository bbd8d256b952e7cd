// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/BinaryOpTpl.h"
#include "Reg/expressions/CastWrapperTpl.h"
#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ImgOps.h"
#include "Reg/expressions/Scalar.h"
#include "Reg/expressions/UnaryOpTpl.h"

#include <concepts>
#include <type_traits>

/// The operators and functions that build expression trees. They copy their operands into the new node and
/// evaluate nothing. A number next to an expression becomes a constant on the side where it is written: a
/// floating-point number a `Scalar<double>`, an int a `Scalar<int>`.
namespace Tarvonix::ImageMath
{
  namespace internal
  {
    template <class A>
    concept Expression = std::is_base_of_v<ExprBaseTpl<A>, A>;

    template <class A>
    concept Number = std::floating_point<A> || std::same_as<A, int>;

    template <class A, class B>
    concept BinaryOperands = (Expression<A> && (Expression<B> || Number<B>)) || (Number<A> && Expression<B>);

    template <class A>
    decltype(auto) asOperand(A const& a)
    {
      if constexpr (Expression<A>)
        return static_cast<A const&>(a);
      else if constexpr (std::floating_point<A>)
        return Scalar<double>(static_cast<double>(a));
      else
        return Scalar<int>(a);
    }

    template <class A>
    using OperandOf = std::remove_cvref_t<decltype(asOperand(std::declval<A const&>()))>;

    template <class Op, class A, class B>
    BinaryOpTpl<Op, OperandOf<A>, OperandOf<B>> binary(A const& a, B const& b)
    {
      return BinaryOpTpl<Op, OperandOf<A>, OperandOf<B>>(asOperand(a), asOperand(b), Op());
    }
  } // namespace internal

  template <class A, class B>
  requires internal::BinaryOperands<A, B>
  auto operator+(A const& a, B const& b)
  {
    return internal::binary<ImgOps::add>(a, b);
  }

  template <class A, class B>
  requires internal::BinaryOperands<A, B>
  auto operator-(A const& a, B const& b)
  {
    return internal::binary<ImgOps::minus>(a, b);
  }

  template <class A, class B>
  requires internal::BinaryOperands<A, B>
  auto operator*(A const& a, B const& b)
  {
    return internal::binary<ImgOps::mult>(a, b);
  }

  template <class A, class B>
  requires internal::BinaryOperands<A, B>
  auto operator/(A const& a, B const& b)
  {
    return internal::binary<ImgOps::divide>(a, b);
  }

  /// 1 where a > b, else 0 (a node of pixel type unsigned byte).
  template <class A, class B>
  requires internal::BinaryOperands<A, B>
  auto operator>(A const& a, B const& b)
  {
    return internal::binary<ImgOps::greater>(a, b);
  }

  /// 1 where a <= b, else 0 (a node of pixel type unsigned byte).
  template <class A, class B>
  requires internal::BinaryOperands<A, B>
  auto operator<=(A const& a, B const& b)
  {
    return internal::binary<ImgOps::lessEqual>(a, b);
  }

  template <class A, class B>
  requires internal::BinaryOperands<A, B>
  auto min(A const& a, B const& b)
  {
    return internal::binary<ImgOps::min>(a, b);
  }

  template <class A, class B>
  requires internal::BinaryOperands<A, B>
  auto max(A const& a, B const& b)
  {
    return internal::binary<ImgOps::max>(a, b);
  }

  /// a / b, and 0 where b is zero.
  template <class A, class B>
  requires internal::BinaryOperands<A, B>
  auto divideIfNotZero(A const& a, B const& b)
  {
    return internal::binary<ImgOps::divideIfNotZero>(a, b);
  }

  template <class X>
  auto operator-(ExprBaseTpl<X> const& x)
  {
    return internal::UnaryOpTpl<ImgOps::unaryMinus, X>(x.derived(), ImgOps::unaryMinus());
  }

  template <class X>
  auto sqrt(ExprBaseTpl<X> const& x)
  {
    return internal::UnaryOpTpl<ImgOps::sqrt, X>(x.derived(), ImgOps::sqrt());
  }

  template <class X>
  auto exp(ExprBaseTpl<X> const& x)
  {
    return internal::UnaryOpTpl<ImgOps::exp, X>(x.derived(), ImgOps::exp());
  }

  /// The expression evaluated in T (float or double): a cast to float rounds every value to the nearest float.
  template <class T, class X>
  auto castTo(ExprBaseTpl<X> const& x)
  {
    return internal::CastWrapperTpl<X, T>(x.derived());
  }
} // namespace Tarvonix::ImageMath
