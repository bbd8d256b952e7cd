// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/Array.h"
#include "Reg/expressions/BinaryOpTpl.h"
#include "Reg/expressions/ChannelWiseScalar.h"
#include "Reg/expressions/EmptyImage.h"
#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ImgOps.h"
#include "Reg/expressions/OperandMask.h"
#include "Reg/expressions/ReductionWrapperTpl.h"
#include "Reg/expressions/ResampleTpl.h"
#include "Reg/expressions/Scalar.h"

#include "TarvonixLib/data/Selection.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <type_traits>

namespace Tarvonix::ImageMath
{
  namespace internal
  {
    // Implements the front end of expression nodes by wrapping copies of the expression in larger
    // nodes. Division, clamp and resample return such a node, while the compound assignments and
    // evaluateIntoImage assign an expression to a destination, which starts the evaluation. sum
    // and mean both end in reduce, which picks the reduction path from the node's compile-time
    // traits.
    template <class N>
    auto boundScalar(N value)
    {
      // Only int itself selects the integer scalar. A float bound is widened to double, and other
      // integer types such as long fail the assertion.
      if constexpr (std::is_same_v<N, int>)
        return Scalar<int>(value);
      else
      {
        static_assert(std::is_floating_point_v<N>, "clamp bounds are ints or floating-point numbers");
        return Scalar<double>(static_cast<double>(value));
      }
    }
  } // namespace internal

  template <class Derived>
  template <class E>
  Derived& ExprBaseTpl<Derived>::operator+=(ExprBaseTpl<E> const& expression)
  {
    // The leaf is both the left operand, copied into the sum, and the destination, so Derived
    // needs an assignment operator that accepts expressions.
    return derived() = internal::BinaryOpTpl<ImgOps::add, Derived, E>(derived(), expression.derived(), ImgOps::add());
  }

  template <class Derived>
  template <class E>
  Derived& ExprBaseTpl<Derived>::operator*=(ExprBaseTpl<E> const& expression)
  {
    return derived() = internal::BinaryOpTpl<ImgOps::mult, Derived, E>(derived(), expression.derived(), ImgOps::mult());
  }

  template <class Derived>
  Derived& ExprBaseTpl<Derived>::operator+=(Eigen::Vector3d const& values)
  {
    // Turns the vector into a per-channel constant and goes through the expression overload above.
    return *this += ChannelWiseScalar<double, 3>(values);
  }

  template <class Derived>
  Derived& ExprBaseTpl<Derived>::operator*=(double factor)
  {
    return *this *= Scalar<double>(factor);
  }

  template <class Derived>
  auto ExprBaseTpl<Derived>::operator/(Eigen::VectorXd divisors) const
  {
    // The length parameter is -1 instead of a fixed size because the number of divisors is known
    // only at run time.
    return internal::BinaryOpTpl<ImgOps::divide, Derived, ChannelWiseScalar<double, -1>>(
        derived(), ChannelWiseScalar<double, -1>(std::move(divisors)), ImgOps::divide());
  }

  template <class Derived>
  template <class Lo, class Hi>
  auto ExprBaseTpl<Derived>::clamp(Lo lo, Hi hi) const
  {
    auto const lower = internal::boundScalar(lo);
    auto const upper = internal::boundScalar(hi);
    using Lower = std::remove_cvref_t<decltype(lower)>;
    using Upper = std::remove_cvref_t<decltype(upper)>;
    using Inner = internal::BinaryOpTpl<ImgOps::max, Derived, Lower>;
    // The lower bound sits in the inner node and is applied first: for value 5, lo 10 and hi 3,
    // max gives 10 and min then gives 3.
    return internal::BinaryOpTpl<ImgOps::min, Inner, Upper>(Inner(derived(), lower, ImgOps::max()), upper,
                                                            ImgOps::min());
  }

  template <class Derived>
  Eigen::VectorXd ExprBaseTpl<Derived>::sum() const
  {
    return reduce<ImgOps::add>(nullptr);
  }

  template <class Derived>
  template <class Op>
  Eigen::VectorXd ExprBaseTpl<Derived>::reduce(std::vector<Eigen::Vector4i>* positions) const
  {
    // The default Selection selects nothing, which for a set means that all its images are
    // reduced.
    internal::ReductionWrapperTpl<Op, Derived> const unit(derived(), Op(), Selection());
    // The set test comes first, so an expression with a set leaf takes the set path even if it is
    // also lowered.
    if constexpr (Derived::kHasSetLeaf)
      return unit.evalImplSharedImageSet(positions);
    else if constexpr (Derived::kIsLowered)
      return unit.evalImplTypedImage(positions); // typed CPU images: nothing for the GPU to read
    else
      return unit.evalImplSharedImage(positions);
  }

  template <class Derived>
  Eigen::VectorXd ExprBaseTpl<Derived>::mean() const
  {
    int const images = derived().numImgs();
    // Returns before the descriptor is read and before the factor would divide by zero images.
    if (images <= 0)
      return {};
    ImageDescriptor const d = derived().imgDesc();
    Eigen::VectorXd const sums = sum();
    // The reciprocal of the voxel count, multiplied in this order, then applied to every channel.
    double const factor =
        1.0 / (((static_cast<double>(images) * static_cast<double>(d.slices)) * static_cast<double>(d.height)) *
               static_cast<double>(d.width));
    // For 2 images of 4 slices, 10 rows and 5 columns the factor is 1 / 400, so a channel sum of
    // 800 gives a mean of 2. An empty sum stays empty.
    return sums * factor;
  }

  template <class Derived>
  template <class T>
  std::unique_ptr<SharedImageSet> ExprBaseTpl<Derived>::evaluateIntoImage(bool resetShiftScale) const
  {
    // The images must exist before the assignment below, which fills them but does not create
    // them; where they are made also steers the path that the assignment takes.
    auto result = internal::emptyImage<SharedImageSet, T>(*this, derived(), resetShiftScale);
    Array<SharedImageSet, T, false> destination(*result, false, MagFilter::Nearest, Wrap::ClampToEdge,
                                                BorderColor::Zero());
    // Runs the evaluation; up to here the contents of the new images are undefined.
    destination = derived();
    return result;
  }

  template <class Derived>
  template <bool Flag>
  auto ExprBaseTpl<Derived>::resample(ImageDescriptorWorld const& operandGrid,
                                      ImageDescriptorWorld const& resultGrid) const
  {
    return internal::ResampleTpl<Derived, Flag>(derived(), operandGrid, resultGrid);
  }

  template <class Derived>
  auto ExprBaseTpl<Derived>::toMask(std::vector<std::shared_ptr<void const>> owners) const
  {
    // The mask receives its own copy of the expression and takes over the owners list, so it can
    // outlive this node.
    return std::make_shared<OperandMask<Derived>>(derived(), std::move(owners));
  }
} // namespace Tarvonix::ImageMath
