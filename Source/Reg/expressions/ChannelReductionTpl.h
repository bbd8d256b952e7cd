// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ImageMathFwd.h"
#include "Reg/expressions/ImgOps.h"

#include "TarvonixLib/ImageMath/ChannelReductionBase.h"
#include "TarvonixLib/ImageMath/ChannelReductionGl.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace Tarvonix::ImageMath::internal
{
  /// Per-voxel channel sum: one channel whose value at a voxel is the operand's channels 0 to n - 1 there,
  /// combined by the operator in channel order (channel 0 first, always evaluated), n being the operand's
  /// channel count when the node was made. Every channel asked for gives that value.
  template <class Op, class Operand>
  class ChannelReductionTpl : public ExprBaseTpl<ChannelReductionTpl<Op, Operand>>,
                              public ChannelReductionBase,
                              public ChannelReductionGl
  {
    static_assert(std::is_same_v<Op, ImgOps::add>, "channels are reduced by summation only");

  public:
    static constexpr bool kHasRuntimeElement = Operand::kHasRuntimeElement;
    static constexpr bool kHasSetLeaf = Operand::kHasSetLeaf;
    static constexpr bool kIsLowered = Operand::kIsLowered;

    ChannelReductionTpl(Operand const& operand, Op const&)
      : m_operand(operand)
    {
      ImageDescriptor const d = m_operand.imgDesc();
      m_channels = std::max(d.channels, 0);
      m_addressing = d;
    }
    ChannelReductionTpl(ChannelReductionTpl const&) = default;
    ChannelReductionTpl& operator=(ChannelReductionTpl const&) = delete;

    int numImgs() const override { return m_operand.numImgs(); }
    DeviceStrategy deviceStrategy() const override
    {
      return minStrategy(m_operand.deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
    }

    GlExprInterface& operand() override { return m_operand; }
    GlExprInterface const& operand() const override { return m_operand; }
    ImgOps::BinaryImgOpGl const& op() const override { return m_op; }
    int reducedChannels() const override { return m_channels; }

    Operand const& argument() const { return m_operand; }

    /// A new sum over the lowered operand; its channel count is the lowered operand's.
    template <class T>
    auto convertToMemImgExpr() const
    {
      auto const operand = m_operand.template convertToMemImgExpr<T>();
      return ChannelReductionTpl<Op, std::remove_cvref_t<decltype(operand)>>(operand, m_op);
    }

    auto convertToSharedImgExpr(std::uint64_t i) const
    {
      auto const operand = m_operand.convertToSharedImgExpr(i);
      return ChannelReductionTpl<Op, std::remove_cvref_t<decltype(operand)>>(operand, m_op);
    }

    /// Each operand channel is evaluated at its element in the operand's own layout (n channels per voxel).
    double eval(std::uint64_t, int x, int y, int z, int) const
    {
      auto const n = static_cast<std::uint64_t>(m_channels);
      std::uint64_t const first = elementIndexOfVoxel(x, y, z) * n;
      double value = m_operand.eval(first, x, y, z, 0);
      for (std::uint64_t c = 1; c < n; ++c)
        value = Op::apply(value, m_operand.eval(first + c, x, y, z, static_cast<int>(c)));
      return value;
    }

    void checkCpuOperands(CpuGrid const& grid) const
    {
      m_operand.checkCpuOperands(grid.withChannels(std::max(m_channels, 1)));
    }

    SharedImage const* firstRuntimeImage() const { return m_operand.firstRuntimeImage(); }
    SharedImageSet const* firstImageSet() const { return m_operand.firstImageSet(); }

  private:
    std::uint64_t elementIndexOfVoxel(int x, int y, int z) const
    {
      auto const width = static_cast<std::uint64_t>(m_addressing.width);
      auto const height = static_cast<std::uint64_t>(m_addressing.height);
      return (static_cast<std::uint64_t>(z) * height + static_cast<std::uint64_t>(y)) * width +
             static_cast<std::uint64_t>(x);
    }

    Operand m_operand;
    Op m_op;
    int m_channels = 0;
    ImageDescriptor m_addressing;
  };

  /// The per-voxel sum of the channels of `operand`.
  template <class X>
  ChannelReductionTpl<ImgOps::add, X> channelSum(ExprBaseTpl<X> const& operand)
  {
    return ChannelReductionTpl<ImgOps::add, X>(operand.derived(), ImgOps::add());
  }
} // namespace Tarvonix::ImageMath::internal
