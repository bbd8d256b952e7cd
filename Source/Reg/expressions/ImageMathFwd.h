// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace Tarvonix
{
  class SharedImage;
  class SharedImageSet;
  template <typename T>
  class TypedImage;
} // namespace Tarvonix

/// Element-wise image expressions.
///
/// An expression is a tree of node values built by the operators of `ExprBaseTpl`; building computes nothing.
/// It is evaluated when it is assigned to an image leaf (`Array`), summed, or evaluated into new images. Every
/// node class derives from three faces: the typed front end `ExprBaseTpl<Self>`, the CPU face
/// `internal::ExprInterface` (descriptor, image count, device strategy) and the GPU face
/// `internal::GlExprInterface` (GLSL text).
///
/// Besides the two faces, every node class offers these members, which the assignment, lowering and evaluation
/// templates use (leaves over typed images and lowered trees need only the CPU ones):
/// - `static constexpr bool kHasRuntimeElement`: whether a leaf below has its element type decided at
///   evaluation (an untyped leaf over an image or image set);
/// - `static constexpr bool kHasSetLeaf`: whether a leaf below is an image-set leaf;
/// - `static constexpr bool kIsLowered`: whether every leaf below reads typed CPU images (or is a constant), so
///   that the tree is evaluated as it is, without lowering;
/// - `convertToMemImgExpr<T>() const noexcept`: the same tree over the images' typed CPU copies, for the element
///   type T of the untyped leaves;
/// - `convertToSharedImgExpr(std::uint64_t i) const`: the tree for image i of every image set below;
/// - `double eval(std::uint64_t index, int x, int y, int z, int c) const` (lowered trees): the value at one
///   element of the destination, given its linear index and position;
/// - `void checkCpuOperands(internal::CpuGrid const&) const` (lowered trees): throws `ExpressionError` when an
///   operand cannot be read on the CPU for a destination of that grid; it is the start of every CPU evaluation
///   (nodes with per-evaluation state reset it there);
/// - optionally `static constexpr bool kLaneEvaluable` with `evalLanes` (lowered trees that read only the
///   running index): the values of a block of consecutive elements (see `LaneEvaluation.h`);
/// - optionally `static constexpr bool kRunEvaluable` with `evalRun` (lowered trees): the values of every channel
///   of a run of voxels along a row, and `kRunUniform` with `evalRunUniform` for nodes whose channels are all
///   the same (see `RunEvaluation.h`);
/// - `SharedImage const* firstRuntimeImage() const`: the image of the first untyped image leaf, or null;
/// - `SharedImageSet const* firstImageSet() const`: the set of the first image-set leaf, or null.
namespace Tarvonix::ImageMath
{
  template <class Derived>
  class ExprBaseTpl;
  template <class Image, class Element = void, bool IsBlock = false>
  class Array;
  template <class T>
  class Scalar;
  template <class T, int N>
  class ChannelWiseScalar;
  template <class Img>
  class Coordinates;
  template <class... A>
  auto combineChannels(A const&... arguments);

  namespace ImgOps
  {
    struct add;
    struct minus;
    struct mult;
    struct divide;
    struct divideIfNotZero;
    struct min;
    struct max;
    struct lessEqual;
    struct greater;
    struct sqrt;
    struct exp;
    struct unaryMinus;
  } // namespace ImgOps

  namespace internal
  {
    template <class Op, class Lhs, class Rhs>
    class BinaryOpTpl;
    template <class Op, class Operand>
    class UnaryOpTpl;
    template <class Operand, class T>
    class CastWrapperTpl;
    template <class Operand>
    class DeviceStrategyWrapperTpl;
    template <class Op, class Operand>
    class ReductionWrapperTpl;
    template <class Operand>
    class ChannelSwizzleViewTpl;
    template <class Operand>
    class BroadcastChannelsTpl;
    template <class Op, class Operand>
    class ChannelReductionTpl;
    template <class... Operands>
    class CombineChannelsTpl;
    template <class Operand, bool Flag = false>
    class ResampleTpl;

    /// The grid and channel count at which a lowered node is evaluated on the CPU, and the element data of the
    /// destination being written (null for sums), which operands that read other voxels than the one being
    /// written must not read: other threads write those voxels meanwhile.
    struct CpuGrid
    {
      int width = 0;
      int height = 0;
      int slices = 0;
      int channels = 0;
      void const* destination = nullptr;

      /// The same grid, evaluated with `n` channels.
      CpuGrid withChannels(int n) const
      {
        CpuGrid grid = *this;
        grid.channels = n;
        return grid;
      }
    };

    template <class Leaf, class X>
    void assignToSharedImage(Leaf& destination, X const& expression);
    template <class Leaf, class X>
    void assignToImageSet(Leaf& destination, X const& expression);
    template <class Leaf, class X>
    void assignTyped(Leaf& destination, X const& expression);
  } // namespace internal
} // namespace Tarvonix::ImageMath
