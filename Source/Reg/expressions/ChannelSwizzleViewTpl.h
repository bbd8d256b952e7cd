// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ArraySupport.h"
#include "Reg/expressions/ChannelWriteMask.h"
#include "Reg/expressions/ElementRules.h"
#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/ImageMathFwd.h"
#include "Reg/expressions/OperandAddressing.h"
#include "Reg/expressions/RunEvaluation.h"
#include "Reg/expressions/SliceLoop.h"

#include "TarvonixLib/ImageMath/ChannelSwizzleViewBase.h"
#include "TarvonixLib/ImageMath/ChannelSwizzleViewGl.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/data/SharedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Tarvonix::ImageMath::internal
{
  /// Whether a channel view over X can be assigned to: X is a whole-image leaf over a host image or a typed image.
  template <class X>
  inline constexpr bool isAssignableViewOperand = false;
  template <>
  inline constexpr bool isAssignableViewOperand<Array<SharedImage, void, false>> = true;
  template <class E>
  inline constexpr bool isAssignableViewOperand<Array<TypedImage<E>, E, false>> = true;

  /// Channel view: output channel j is operand channel `indices[j]` at the same voxel; channels may be chosen,
  /// reordered or repeated. It keeps the operand's descriptor from when it was made, through which it addresses
  /// an image operand's elements.
  ///
  /// A view over a whole-image leaf is also a destination: assigning to it writes the expression's channel j
  /// into image channel `indices[j]` and leaves the image's other channels as they are.
  template <class Operand>
  class ChannelSwizzleViewTpl : public ExprBaseTpl<ChannelSwizzleViewTpl<Operand>>,
                                public ChannelSwizzleViewBase,
                                public ChannelSwizzleViewGl
  {
    static constexpr bool kAssignable = isAssignableViewOperand<Operand>;

  public:
    static constexpr bool kHasRuntimeElement = Operand::kHasRuntimeElement;
    static constexpr bool kHasSetLeaf = Operand::kHasSetLeaf;
    static constexpr bool kIsLowered = Operand::kIsLowered;
    static constexpr bool kRunEvaluable = RunEvaluable<Operand>;

    ChannelSwizzleViewTpl(Operand const& operand, ChannelIndices const& indices)
      : ChannelSwizzleViewBase(indices)
      , m_operand(operand)
      , m_operandDesc(m_operand.imgDesc())
    {
    }
    ChannelSwizzleViewTpl(ChannelSwizzleViewTpl const&) = default;

    /// Evaluates `other` into the viewed channels.
    ChannelSwizzleViewTpl& operator=(ChannelSwizzleViewTpl const& other) requires kAssignable { return assign(other); }
    ChannelSwizzleViewTpl& operator=(ChannelSwizzleViewTpl const&) requires(!kAssignable) = delete;

    /// Evaluates `expression` into the viewed channels of the image: expression channel j goes to image channel
    /// `indices[j]` (a repeated index keeps the later channel); the other channels keep their values.
    ///
    /// Over a host image the GPU is offered the work first, when this view and the expression allow it: the
    /// expression is permuted to image channels and offered for the whole image under a write mask of the
    /// viewed channels. When the GPU declines, the CPU writes the viewed channels of the CPU copy only (brought
    /// up to date first) by its pixel type, and marks the copy modified.
    template <class X>
    ChannelSwizzleViewTpl& operator=(ExprBaseTpl<X> const& expression) requires kAssignable
    {
      return assign(expression.derived());
    }

    int numImgs() const override { return m_operand.numImgs(); }
    /// The operand's strategy, CPU only beyond 4 channels.
    DeviceStrategy deviceStrategy() const override
    {
      DeviceStrategy const limit =
          channelIndices().size() <= 4 ? DeviceStrategy::GpuIfDestinationOnGpu : DeviceStrategy::CpuOnly;
      return minStrategy(m_operand.deviceStrategy(), limit);
    }

    GlExprInterface& operand() override { return m_operand; }
    GlExprInterface const& operand() const override { return m_operand; }

    Operand const& argument() const { return m_operand; }
    /// The operand's descriptor when the view was made.
    ImageDescriptor const& operandDescriptor() const { return m_operandDesc; }

    template <class T>
    auto convertToMemImgExpr() const
    {
      auto const operand = m_operand.template convertToMemImgExpr<T>();
      return ChannelSwizzleViewTpl<std::remove_cvref_t<decltype(operand)>>(operand, channelIndices());
    }

    auto convertToSharedImgExpr(std::uint64_t i) const
    {
      auto const operand = m_operand.convertToSharedImgExpr(i);
      return ChannelSwizzleViewTpl<std::remove_cvref_t<decltype(operand)>>(operand, channelIndices());
    }

    /// The operand at the same voxel and channel `indices[c]`, addressed in the operand's own layout.
    double eval(std::uint64_t, int x, int y, int z, int c) const
    {
      std::size_t const k = channelIndices()[static_cast<std::size_t>(c)];
      return m_operand.eval(elementIndexIn(m_operandDesc, x, y, z, k), x, y, z, static_cast<int>(k));
    }

    /// The operand's channels up to the highest one shown, evaluated in parts of the run that fit a buffer, and
    /// each shown channel copied to its place. Element by element when even one voxel of them would not fit.
    void evalRun(VoxelRun const& run, double* out) const requires kRunEvaluable
    {
      if (run.channels <= 0)
        return;
      ChannelIndices const& indices = channelIndices();
      std::size_t highest = 0;
      for (int j = 0; j < run.channels; ++j)
        highest = std::max(highest, indices[static_cast<std::size_t>(j)]);
      if (highest >= static_cast<std::size_t>(kRunElements))
      {
        evalRunByElements(*this, run, out);
        return;
      }
      int const read = static_cast<int>(highest) + 1;
      VoxelRun const operandRun =
          run.inLayout(voxelIndexIn(m_operandDesc, run.x, run.y, run.z), read, m_operandDesc.channels);
      int const step = runVoxelsFor(read);
      alignas(64) double values[kRunElements];
      for (int first = 0; first < run.count; first += step)
      {
        VoxelRun const part = operandRun.part(first, std::min(step, run.count - first));
        m_operand.evalRun(part, values);
        auto const count = static_cast<std::size_t>(part.count);
        for (int j = 0; j < run.channels; ++j)
          std::copy_n(values + indices[static_cast<std::size_t>(j)] * count, count,
                      out + static_cast<std::size_t>(j) * static_cast<std::size_t>(run.count) +
                          static_cast<std::size_t>(first));
      }
    }

    /// Refuses a view that is asked for more channels than it has, an index beyond the operand's channels (but
    /// for coordinates, which have a value in every channel) and an operand that cannot be read at the grid's
    /// voxels.
    void checkCpuOperands(CpuGrid const& grid) const
    {
      ChannelIndices const& indices = channelIndices();
      if (grid.channels > static_cast<int>(indices.size()))
        throw ExpressionError(
            fmt::format("A channel view of {} channels cannot serve {} channels", indices.size(), grid.channels));
      if constexpr (!isCoordinates<Operand>)
        for (std::size_t k : indices)
          if (k >= static_cast<std::size_t>(std::max(m_operandDesc.channels, 0)))
            throw ExpressionError(fmt::format("A channel view cannot show channel {} of an operand with {} channels", k,
                                              m_operandDesc.channels));
      if constexpr (isTypedImageLeaf<Operand>)
        checkAddressedLeaf(m_operand, m_operandDesc, grid);
      else
        m_operand.checkCpuOperands(grid.withChannels(m_operandDesc.channels));
    }

    SharedImage const* firstRuntimeImage() const { return m_operand.firstRuntimeImage(); }
    SharedImageSet const* firstImageSet() const { return m_operand.firstImageSet(); }

  private:
    template <class X>
    ChannelSwizzleViewTpl& assign(X const& expression)
    {
      if constexpr (LeafKind<typename Operand::Image>::typed)
        assignTypedView(expression);
      else
        assignSharedView(expression);
      return *this;
    }

    template <class X>
    void assignSharedView(X const& expression)
    {
      SharedImage& image = *m_operand.image();
      ChannelIndices const& indices = channelIndices();
      if (deviceStrategy() != DeviceStrategy::CpuOnly && offerToGpu(expression, image, indices))
        return;
      std::shared_ptr<MemImage> const mem = cpuCopyForWriting(image);
      if (!mem)
        return;
      visitEvaluationType(mem->descriptor().pixelType,
                          [&](auto tag)
                          {
                            using T = typename decltype(tag)::type;
                            auto const typedExpression = expression.template convertToMemImgExpr<T>();
                            auto const typedLeaf = m_operand.template convertToMemImgExpr<T>();
                            ChannelSwizzleViewTpl<std::remove_cvref_t<decltype(typedLeaf)>> typedView(typedLeaf,
                                                                                                      indices);
                            typedView = typedExpression;
                          });
      image.setDirtyMem();
    }

    // The whole image is offered the expression permuted to image channels, under a write mask of the viewed
    // channels. A declined offer writes nothing, so the CPU then writes the viewed channels alone: handing the
    // permuted expression to the image leaf's own assignment would let its CPU evaluation, which no mask limits,
    // overwrite the other channels.
    template <class X>
    bool offerToGpu(X const& expression, SharedImage const& image, ChannelIndices const& indices)
    {
      DeviceStrategy const strategy = expression.deviceStrategy();
      if (strategy != DeviceStrategy::Gpu && !(strategy == DeviceStrategy::GpuIfDestinationOnGpu && image.hasGl()))
        return false;
      std::array<bool, 4> writable{};
      ChannelIndices inverse(4, 0);
      for (std::size_t i = 0; i < indices.size(); ++i)
      {
        if (indices[i] >= 4)
          return false; // not a channel of a GPU image: the CPU refuses it
        writable[indices[i]] = true;
        inverse[indices[i]] = i;
      }
      ChannelSwizzleViewTpl<X> const permuted(expression, inverse);
      ChannelWriteMask const mask(writable);
      return m_operand.assignGl(permuted);
    }

    template <class X>
    void assignTypedView(X const& expression)
    {
      auto* const image = m_operand.image();
      if (!image)
        throw ExpressionError(m_operand.cpuCopyError(true));
      ImageDescriptor const& d = image->descriptor();
      ChannelIndices const& indices = channelIndices();
      for (std::size_t k : indices)
        if (k >= static_cast<std::size_t>(std::max(d.channels, 0)))
          throw ExpressionError(
              fmt::format("A channel view cannot write channel {} of an image with {} channels", k, d.channels));
      expression.checkCpuOperands(
          CpuGrid{d.width, d.height, d.slices, static_cast<int>(indices.size()), image->pointer()});
      runChannelViewLoop(expression, image->pointer(), d, indices, m_operand.useStoredValues());
    }

    Operand m_operand;
    ImageDescriptor m_operandDesc;
  };

  /// The channels `indices` of `operand`, in that order.
  template <class X>
  ChannelSwizzleViewTpl<X> swizzle(ExprBaseTpl<X> const& operand, ChannelSwizzleViewBase::ChannelIndices indices)
  {
    return ChannelSwizzleViewTpl<X>(operand.derived(), indices);
  }
} // namespace Tarvonix::ImageMath::internal
