// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ImageMathFwd.h"

#include "TarvonixLib/image/ImageDescriptor.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tarvonix::ImageMath
{
  /// Typed front end of every expression node (`Derived` is the node class). It holds nothing; it builds larger
  /// trees (the operators and functions of `Operators.h`) and starts evaluations. Every operation copies the
  /// expression into what it builds and leaves it unchanged, except the compound assignments, which write into
  /// the image of the leaf they are called on.
  ///
  /// The definitions are in `ExprBaseTplImpl.h`; include `Reg/expressions/ImageMath.h` to use expressions.
  template <class Derived>
  class ExprBaseTpl
  {
  public:
    Derived const& derived() const { return static_cast<Derived const&>(*this); }
    Derived& derived() { return static_cast<Derived&>(*this); }

    /// a = a + e, evaluated into the image of this leaf (which is an operand of the sum).
    template <class E>
    Derived& operator+=(ExprBaseTpl<E> const& expression);
    /// a = a * e.
    template <class E>
    Derived& operator*=(ExprBaseTpl<E> const& expression);
    /// Adds `values[c]` to channel c of every voxel.
    Derived& operator+=(Eigen::Vector3d const& values);
    /// Multiplies every element by `factor`.
    Derived& operator*=(double factor);

    /// Channel c divided by `divisors[c]` (the length is not checked against the channels).
    auto operator/(Eigen::VectorXd divisors) const;

    /// min(max(a, lo), hi): the lower bound is applied first, so lo > hi gives hi. Bounds are `Scalar<int>` or
    /// `Scalar<double>` by their type; they compare with values (stored / scale - shift).
    template <class Lo, class Hi>
    auto clamp(Lo lo, Hi hi) const;

    /// Per-channel sums over every voxel of every image of the expression (of every selected image of a set,
    /// all of them when nothing is selected), in double and the same for any number of threads. Empty for an
    /// empty set, and for one image when the CPU has to sum but finds no CPU copy of a known pixel type, or none
    /// of the element type an operand reads (an image of a set in that case adds nothing). Throws
    /// `ExpressionError` for operands that do not lie on the expression's grid.
    Eigen::VectorXd sum() const;
    /// As `sum`; `positions` is handed to the GPU reduction.
    template <class Op>
    Eigen::VectorXd reduce(std::vector<Eigen::Vector4i>* positions) const;
    /// Per-channel means: the sums times 1 / (images * slices * height * width), the dimensions of the
    /// expression's descriptor standing for every image. Empty for an expression without images (an empty set).
    Eigen::VectorXd mean() const;

    /// A new image set, owned by the caller, with one image of element type T per image of the expression, each
    /// laid out like the expression for that image (with shift 0 and scale 1 when `resetShiftScale`), holding the
    /// expression's values. The images are made by `internal::emptyImage`: on the GPU when the expression may be
    /// evaluated there.
    template <class T>
    std::unique_ptr<SharedImageSet> evaluateIntoImage(bool resetShiftScale) const;

    /// The expression, whose voxels lie on `operandGrid`, seen on `resultGrid`: at each result voxel the value at
    /// the nearest operand voxel to the same world position (clamped to the operand grid). Only `Flag` = false
    /// exists.
    template <bool Flag>
    auto resample(ImageDescriptorWorld const& operandGrid, ImageDescriptorWorld const& resultGrid) const;

    /// A host mask whose value at a voxel is the expression's channel 0 there, truncated toward zero (see
    /// `OperandMask`). It keeps the CPU copies it reads alive, and `owners` (for instance the images of the
    /// expression, when the caller's references may go first).
    auto toMask(std::vector<std::shared_ptr<void const>> owners = {}) const;

  protected:
    ExprBaseTpl() = default;
    ExprBaseTpl(ExprBaseTpl const&) = default;
    ExprBaseTpl& operator=(ExprBaseTpl const&) = default;
  };
} // namespace Tarvonix::ImageMath
