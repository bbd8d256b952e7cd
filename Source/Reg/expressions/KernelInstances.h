// SPDX-License-Identifier: Apache-2.0
#pragma once

// The typed kernels of the expressions that this system evaluates on the CPU, compiled once in the
// KernelInstances*.cpp files for every element type: a user that assigns one of these expressions links the
// loop instead of compiling it. Include through ImageMath.h.

#include "Reg/expressions/Array.h"
#include "Reg/expressions/BinaryOpTpl.h"
#include "Reg/expressions/BroadcastChannelsTpl.h"
#include "Reg/expressions/CastWrapperTpl.h"
#include "Reg/expressions/ChannelReductionTpl.h"
#include "Reg/expressions/ChannelSwizzleViewTpl.h"
#include "Reg/expressions/ChannelWiseScalar.h"
#include "Reg/expressions/CombineChannelsTpl.h"
#include "Reg/expressions/Coordinates.h"
#include "Reg/expressions/DeviceStrategyWrapperTpl.h"
#include "Reg/expressions/ImgOps.h"
#include "Reg/expressions/ResampleTpl.h"
#include "Reg/expressions/Scalar.h"
#include "Reg/expressions/SliceLoop.h"
#include "Reg/expressions/UnaryOpTpl.h"

#include <Eigen/Core>

/// The lowered (typed) forms of the expressions, by family, for destination element type T.
namespace Tarvonix::ImageMath::internal::kernels
{
  template <class T>
  using Image = Array<TypedImage<T>, T, false>;
  template <class T>
  using BlockImage = Array<TypedImage<T>, T, true>;
  template <class T>
  using TypedCoordinates = Coordinates<TypedImage<T> const>;
  using Constant = Scalar<double>;
  using IntConstant = Scalar<int>;
  template <class Op, class A, class B>
  using Binary = BinaryOpTpl<Op, A, B>;
  template <class A>
  using Scaled = Binary<ImgOps::mult, Constant, A>;

  // A constant into every element; an image into another of its type.
  template <class T>
  using ConstantFill = Constant;
  template <class T>
  using ImageCopy = Image<T>;

  // Image with image.
  template <class T>
  using ImageSum = Binary<ImgOps::add, Image<T>, Image<T>>;
  template <class T>
  using ImageMinimum = Binary<ImgOps::min, Image<T>, Image<T>>;
  using FloatByByteProduct = Binary<ImgOps::mult, Image<float>, CastWrapperTpl<Image<unsigned char>, float>>;
  using FloatProduct = Binary<ImgOps::mult, Image<float>, Image<float>>;

  // Weighted sums: a + s b, s1 a + s2 b, s1 a + (s2 b) c.
  template <class T>
  using ScaledIncrement = Binary<ImgOps::add, Image<T>, Scaled<Image<T>>>;
  template <class T>
  using WeightedSum = Binary<ImgOps::add, Scaled<Image<T>>, Scaled<Image<T>>>;
  template <class T>
  using WeightedProductSum = Binary<ImgOps::add, Scaled<Image<T>>, Binary<ImgOps::mult, Scaled<Image<T>>, Image<T>>>;

  // (s1 a) / (sqrt(s2 b) + s3) and exp(-a / min(max(b, lo), hi)).
  template <class T>
  using SquareRootQuotient = Binary<ImgOps::divide, Scaled<Image<T>>,
                                    Binary<ImgOps::add, UnaryOpTpl<ImgOps::sqrt, Scaled<Image<T>>>, Constant>>;
  template <class T>
  using ClampedExponential =
      UnaryOpTpl<ImgOps::exp, Binary<ImgOps::divide, UnaryOpTpl<ImgOps::unaryMinus, Image<T>>,
                                     Binary<ImgOps::min, Binary<ImgOps::max, Image<T>, Constant>, Constant>>>;

  // An image resampled onto the destination's grid, alone or plus a constant.
  template <class T>
  using Resampled = DeviceStrategyWrapperTpl<ResampleTpl<Image<T>, false>>;
  template <class T>
  using ResampledPlusConstant = Binary<ImgOps::add, Resampled<T>, Constant>;

  // Coordinates, channel views and broadcasts.
  template <class T>
  using AffineCoordinateMap = ChannelSwizzleViewTpl<
      ChannelReductionTpl<ImgOps::add, Binary<ImgOps::mult, ChannelWiseScalar<double, 4>,
                                              CombineChannelsTpl<TypedCoordinates<T>, Constant>>>>;
  template <class T>
  using CoordinateColumnUpdate =
      Binary<ImgOps::add, Image<T>,
             Binary<ImgOps::mult, BroadcastChannelsTpl<ChannelSwizzleViewTpl<TypedCoordinates<T>>>,
                    ChannelWiseScalar<double, 3>>>;
  template <class T>
  using BroadcastProduct = Binary<ImgOps::mult, Image<T>, BroadcastChannelsTpl<Image<T>>>;
  template <class T>
  using BroadcastSafeQuotient = Binary<ImgOps::divideIfNotZero, Image<T>, BroadcastChannelsTpl<Image<T>>>;

  // Sum of forward differences of block views, each divided by a constant.
  template <class T>
  using BlockDifferenceTerm =
      Binary<ImgOps::divide, ChannelSwizzleViewTpl<Binary<ImgOps::minus, BlockImage<T>, BlockImage<T>>>, Constant>;
  template <class T>
  using BlockDifferenceSum =
      Binary<ImgOps::add, Binary<ImgOps::add, BlockDifferenceTerm<T>, BlockDifferenceTerm<T>>, BlockDifferenceTerm<T>>;

  // Image with constants.
  template <class T>
  using ScaledImage = Binary<ImgOps::mult, Image<T>, Constant>;
  template <class T>
  using IntegerDivisorQuotient = Binary<ImgOps::divide, Image<T>, IntConstant>;
  template <class T>
  using ChannelWiseQuotient = Binary<ImgOps::divide, Image<T>, ChannelWiseScalar<double, -1>>;
  template <class T>
  using ChannelWiseOffset = Binary<ImgOps::add, Image<T>, ChannelWiseScalar<double, 3>>;
  using IntegerThresholdMask = Binary<ImgOps::lessEqual, Image<float>, IntConstant>;
  template <class T>
  using ClampedImage = Binary<ImgOps::min, Binary<ImgOps::max, Image<T>, Constant>, Constant>;
} // namespace Tarvonix::ImageMath::internal::kernels

// APPLY(T, X) for every family X of destination element type T that exists for all element types: those that read
// only the running index, and those that read other elements (views, broadcasts, resampling, blocks).
#define TARVONIX_KERNEL_POINTWISE_FAMILIES(APPLY, T)                                                                   \
  APPLY(T, kernels::ConstantFill<T>)                                                                                   \
  APPLY(T, kernels::ImageCopy<T>)                                                                                      \
  APPLY(T, kernels::ImageSum<T>)                                                                                       \
  APPLY(T, kernels::ImageMinimum<T>)                                                                                   \
  APPLY(T, kernels::ScaledIncrement<T>)                                                                                \
  APPLY(T, kernels::WeightedSum<T>)                                                                                    \
  APPLY(T, kernels::WeightedProductSum<T>)                                                                             \
  APPLY(T, kernels::SquareRootQuotient<T>)                                                                             \
  APPLY(T, kernels::ClampedExponential<T>)                                                                             \
  APPLY(T, kernels::ScaledImage<T>)                                                                                    \
  APPLY(T, kernels::IntegerDivisorQuotient<T>)                                                                         \
  APPLY(T, kernels::ChannelWiseQuotient<T>)                                                                            \
  APPLY(T, kernels::ChannelWiseOffset<T>)                                                                              \
  APPLY(T, kernels::ClampedImage<T>)
#define TARVONIX_KERNEL_VIEW_FAMILIES(APPLY, T)                                                                        \
  APPLY(T, kernels::Resampled<T>)                                                                                      \
  APPLY(T, kernels::ResampledPlusConstant<T>)                                                                          \
  APPLY(T, kernels::AffineCoordinateMap<T>)                                                                            \
  APPLY(T, kernels::CoordinateColumnUpdate<T>)                                                                         \
  APPLY(T, kernels::BroadcastProduct<T>)                                                                               \
  APPLY(T, kernels::BroadcastSafeQuotient<T>)                                                                          \
  APPLY(T, kernels::BlockDifferenceSum<T>)

// APPLY(T) for every element type of the CPU evaluation (half floats evaluated by the float rules).
#define TARVONIX_KERNEL_ELEMENT_TYPES(APPLY)                                                                           \
  APPLY(char)                                                                                                          \
  APPLY(unsigned char)                                                                                                 \
  APPLY(short)                                                                                                         \
  APPLY(unsigned short)                                                                                                \
  APPLY(int)                                                                                                           \
  APPLY(unsigned int)                                                                                                  \
  APPLY(float)                                                                                                         \
  APPLY(double)                                                                                                        \
  APPLY(Eigen::half)

#define TARVONIX_KERNEL_DECLARATION(T, X)                                                                              \
  extern template void runSliceLoop<T, X>(X const&, T*, ImageDescriptor const&, bool);
#define TARVONIX_KERNEL_DECLARATIONS(T)                                                                                \
  TARVONIX_KERNEL_POINTWISE_FAMILIES(TARVONIX_KERNEL_DECLARATION, T)                                                   \
  TARVONIX_KERNEL_VIEW_FAMILIES(TARVONIX_KERNEL_DECLARATION, T)

namespace Tarvonix::ImageMath::internal
{
  TARVONIX_KERNEL_ELEMENT_TYPES(TARVONIX_KERNEL_DECLARATIONS)
  TARVONIX_KERNEL_DECLARATION(float, kernels::FloatByByteProduct)
  TARVONIX_KERNEL_DECLARATION(float, kernels::FloatProduct)
  TARVONIX_KERNEL_DECLARATION(unsigned char, kernels::IntegerThresholdMask)
} // namespace Tarvonix::ImageMath::internal

#undef TARVONIX_KERNEL_DECLARATIONS
#undef TARVONIX_KERNEL_DECLARATION
