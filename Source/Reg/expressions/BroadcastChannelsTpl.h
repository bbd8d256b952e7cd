// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ImageMathFwd.h"
#include "Reg/expressions/OperandAddressing.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixLib/ImageMath/ChannelSwizzleViewBase.h"
#include "TarvonixLib/ImageMath/ChannelSwizzleViewGl.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Tarvonix::ImageMath::internal
{
  /// Channel broadcast: each of its n channels is channel 0 of the operand at the same voxel, so that a
  /// one-channel operand (an image, a constant, one channel picked by a view) meets an n-channel one channel by
  /// channel.
  ///
  /// The evaluation loops compute the channels of a voxel one after another on one thread, so the node keeps,
  /// per OpenMP thread, the last voxel it evaluated and the operand's value there: the operand is read once per
  /// voxel, before any channel of that voxel is stored. The cache is the node's only changing state; every CPU
  /// evaluation starts with it empty (`checkCpuOperands` empties it and sizes it for the team that follows).
  template <class Operand>
  class BroadcastChannelsTpl : public ExprBaseTpl<BroadcastChannelsTpl<Operand>>,
                               public ChannelSwizzleViewBase,
                               public ChannelSwizzleViewGl
  {
  public:
    static constexpr bool kHasRuntimeElement = Operand::kHasRuntimeElement;
    static constexpr bool kHasSetLeaf = Operand::kHasSetLeaf;
    static constexpr bool kIsLowered = Operand::kIsLowered;
    static constexpr bool kRunEvaluable = RunEvaluable<Operand>;
    static constexpr bool kRunUniform = kRunEvaluable;

    /// Throws `std::length_error` for a negative `n`.
    BroadcastChannelsTpl(Operand const& operand, int n)
      : ChannelSwizzleViewBase(ChannelIndices(checkedCount(n), 0))
      , m_operand(operand)
      , m_operandDesc(m_operand.imgDesc())
      , m_cache(cacheSlots())
    {
    }
    /// Copies the cache with its slots' contents.
    BroadcastChannelsTpl(BroadcastChannelsTpl const&) = default;
    BroadcastChannelsTpl& operator=(BroadcastChannelsTpl const&) = delete;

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
    ImageDescriptor const& operandDescriptor() const { return m_operandDesc; }
    int channels() const { return static_cast<int>(channelIndices().size()); }

    /// A new broadcast (with an empty cache) over the lowered operand.
    template <class T>
    auto convertToMemImgExpr() const
    {
      auto const operand = m_operand.template convertToMemImgExpr<T>();
      return BroadcastChannelsTpl<std::remove_cvref_t<decltype(operand)>>(operand, channels());
    }

    auto convertToSharedImgExpr(std::uint64_t i) const
    {
      auto const operand = m_operand.convertToSharedImgExpr(i);
      return BroadcastChannelsTpl<std::remove_cvref_t<decltype(operand)>>(operand, channels());
    }

    /// Channel 0 of the operand at the voxel, taken from this thread's cache when the voxel is the one the thread
    /// evaluated last. The voxel's key is the element index of its channel 0.
    double eval(std::uint64_t index, int x, int y, int z, int c) const
    {
      auto const key = static_cast<std::int64_t>(index - static_cast<std::uint64_t>(c));
      int const thread = omp_get_thread_num();
      if (thread < 0 || static_cast<std::size_t>(thread) >= m_cache.size())
        return operandValue(x, y, z); // a thread beyond the slots made for the team: no cache
      CacheSlot& slot = m_cache[static_cast<std::size_t>(thread)];
      if (slot.key != key)
      {
        slot.value = operandValue(x, y, z);
        slot.key = key;
      }
      return slot.value;
    }

    /// Channel 0 of the operand, read once per voxel of the run (no cache needed), in every channel.
    void evalRun(VoxelRun const& run, double* out) const requires kRunEvaluable
    {
      if (run.channels <= 0)
        return;
      evalRunUniform(run, out);
      auto const count = static_cast<std::size_t>(run.count);
      for (int c = 1; c < run.channels; ++c)
        std::copy_n(out, count, out + static_cast<std::size_t>(c) * count);
    }

    /// Channel 0 of the operand at the run's voxels, once.
    void evalRunUniform(VoxelRun const& run, double* out) const requires kRunEvaluable
    {
      m_operand.evalRun(run.inLayout(voxelIndexIn(m_operandDesc, run.x, run.y, run.z), 1, m_operandDesc.channels), out);
    }

    /// Empties the cache, with one slot per thread the next team may have, and refuses an operand that cannot
    /// be read at the grid's voxels.
    void checkCpuOperands(CpuGrid const& grid) const
    {
      m_cache.assign(cacheSlots(), CacheSlot{});
      if constexpr (isTypedImageLeaf<Operand>)
        checkAddressedLeaf(m_operand, m_operandDesc, grid.withChannels(1));
      else
        m_operand.checkCpuOperands(grid.withChannels(1));
    }

    SharedImage const* firstRuntimeImage() const { return m_operand.firstRuntimeImage(); }
    SharedImageSet const* firstImageSet() const { return m_operand.firstImageSet(); }

    /// The cache slot of `thread` (key -1: empty); for tests.
    std::pair<std::int64_t, double> cacheSlot(int thread) const
    {
      CacheSlot const& slot = m_cache.at(static_cast<std::size_t>(thread));
      return {slot.key, slot.value};
    }
    std::size_t cacheSize() const { return m_cache.size(); }

  private:
    // One cache line per slot, so that threads do not share lines they write for every voxel.
    struct alignas(64) CacheSlot
    {
      std::int64_t key = -1;
      double value = 0.0;
    };

    static std::size_t checkedCount(int n)
    {
      if (n < 0)
        throw std::length_error("A channel broadcast needs a channel count of at least 0");
      return static_cast<std::size_t>(n);
    }

    static std::size_t cacheSlots() { return static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)); }

    double operandValue(int x, int y, int z) const
    {
      return m_operand.eval(elementIndexIn(m_operandDesc, x, y, z, 0), x, y, z, 0);
    }

    Operand m_operand;
    ImageDescriptor m_operandDesc;
    mutable std::vector<CacheSlot> m_cache;
  };

  /// Channel 0 of `operand` repeated over `n` channels.
  template <class X>
  BroadcastChannelsTpl<X> broadcast(ExprBaseTpl<X> const& operand, int n)
  {
    return BroadcastChannelsTpl<X>(operand.derived(), n);
  }
} // namespace Tarvonix::ImageMath::internal
