// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/ImageMathFwd.h"
#include "Reg/expressions/RunEvaluation.h"
#include "Reg/expressions/Scalar.h"

#include "TarvonixLib/ImageMath/CombineChannelsBase.h"
#include "TarvonixLib/ImageMath/CombineChannelsGl.h"
#include "TarvonixLib/ImageMath/ImageMathTypes.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tarvonix::ImageMath::internal
{
  /// Channel combination: the channels of operand 0, then those of operand 1, and so on, at the same voxel.
  /// Each operand contributes as many channels as its descriptor reported when the node was made (a constant
  /// one).
  template <class... Operands>
  class CombineChannelsTpl : public ExprBaseTpl<CombineChannelsTpl<Operands...>>,
                             public CombineChannelsBase,
                             public CombineChannelsGl
  {
    static_assert(sizeof...(Operands) > 0, "a combination has operands");
    using Indices = std::index_sequence_for<Operands...>;

  public:
    static constexpr bool kHasRuntimeElement = (Operands::kHasRuntimeElement || ...);
    static constexpr bool kHasSetLeaf = (Operands::kHasSetLeaf || ...);
    static constexpr bool kIsLowered = (Operands::kIsLowered && ...);
    static constexpr bool kRunEvaluable = (RunEvaluable<Operands> && ...);

    explicit CombineChannelsTpl(Operands const&... operands)
      : m_operands(operands...)
      , m_counts(channelCounts(Indices()))
      , m_total(totalChannelsOf(m_counts))
      , m_map(computeChannelMap(m_counts))
      , m_offsets(computeChannelOffsets(m_counts))
    {
    }
    CombineChannelsTpl(CombineChannelsTpl const&) = default;
    CombineChannelsTpl& operator=(CombineChannelsTpl const&) = delete;

    /// For each output channel, the operand that supplies it.
    static std::vector<int> computeChannelMap(std::vector<int> counts)
    {
      std::vector<int> map;
      map.reserve(static_cast<std::size_t>(totalChannelsOf(counts)));
      for (std::size_t i = 0; i < counts.size(); ++i)
        map.insert(map.end(), static_cast<std::size_t>(std::max(counts[i], 0)), static_cast<int>(i));
      return map;
    }

    /// For each output channel, its channel within the operand that supplies it.
    static std::vector<int> computeChannelOffsets(std::vector<int> counts)
    {
      std::vector<int> offsets;
      offsets.reserve(static_cast<std::size_t>(totalChannelsOf(counts)));
      for (int count : counts)
        for (int j = 0; j < count; ++j)
          offsets.push_back(j);
      return offsets;
    }

    /// The operands' descriptors combined with their channels concatenated.
    ImageDescriptor imgDesc() const override
    {
      ImageDescriptor d = std::apply(
          [](auto const&... op) { return combineImageDescriptors({op.imgDesc()...}, true, std::nullopt); }, m_operands);
      d.channels = m_total;
      return d;
    }
    int numImgs() const override
    {
      return std::apply([](auto const&... op) { return std::max({op.numImgs()...}); }, m_operands);
    }
    DeviceStrategy deviceStrategy() const override
    {
      return std::apply([](auto const&... op) { return std::min({op.deviceStrategy()...}); }, m_operands);
    }

    std::vector<GlExprInterface*> operands() override
    {
      return std::apply([](auto&... op) { return std::vector<GlExprInterface*>{&op...}; }, m_operands);
    }
    std::vector<GlExprInterface const*> operands() const override
    {
      return std::apply([](auto const&... op) { return std::vector<GlExprInterface const*>{&op...}; }, m_operands);
    }
    int totalChannels() const override { return m_total; }

    std::tuple<Operands...> const& arguments() const { return m_operands; }
    std::vector<int> const& channelCounts() const { return m_counts; }
    std::vector<int> const& channelMap() const { return m_map; }
    std::vector<int> const& channelOffsets() const { return m_offsets; }

    template <class T>
    auto convertToMemImgExpr() const
    {
      return std::apply([](auto const&... op)
                        { return ImageMath::combineChannels(op.template convertToMemImgExpr<T>()...); },
                        m_operands);
    }

    auto convertToSharedImgExpr(std::uint64_t i) const
    {
      return std::apply([i](auto const&... op) { return ImageMath::combineChannels(op.convertToSharedImgExpr(i)...); },
                        m_operands);
    }

    /// Output channel c is channel `offsets[c]` of operand `map[c]`, evaluated at the voxel's element in that
    /// operand's layout; the voxel is the element index divided by the combination's channel count.
    double eval(std::uint64_t index, int x, int y, int z, int c) const
    {
      auto const channel = static_cast<std::size_t>(c);
      int const op = m_map[channel];
      int const offset = m_offsets[channel];
      // A shift for the usual power-of-two channel counts: a 64-bit division per element costs more than the rest.
      std::uint64_t const voxel = m_totalShift >= 0 ? index >> m_totalShift
                                  : m_total > 0     ? index / static_cast<std::uint64_t>(m_total)
                                                    : 0;
      std::uint64_t const operandIndex = voxel * static_cast<std::uint64_t>(m_counts[static_cast<std::size_t>(op)]) +
                                         static_cast<std::uint64_t>(offset);
      return evalOperand(op, operandIndex, x, y, z, offset, Indices());
    }

    /// Each operand evaluated straight into the planes of its channels, over the voxels `eval` would give it (the
    /// run's, when the run is read in the combination's own layout, as it always is within a checked tree; any
    /// other layout is evaluated element by element).
    void evalRun(VoxelRun const& run, double* out) const requires kRunEvaluable
    {
      if (run.stride != m_total)
      {
        evalRunByElements(*this, run, out);
        return;
      }
      evalOperandRuns(run, out, Indices());
    }

    void checkCpuOperands(CpuGrid const& grid) const
    {
      if (grid.channels > m_total)
        throw ExpressionError(
            fmt::format("A combination of {} channels cannot serve {} channels", m_total, grid.channels));
      checkOperands(grid, Indices());
    }

    SharedImage const* firstRuntimeImage() const
    {
      return std::apply(
          [](auto const&... op)
          {
            SharedImage const* found = nullptr;
            ((found = found ? found : op.firstRuntimeImage()), ...);
            return found;
          },
          m_operands);
    }

    SharedImageSet const* firstImageSet() const
    {
      return std::apply(
          [](auto const&... op)
          {
            SharedImageSet const* found = nullptr;
            ((found = found ? found : op.firstImageSet()), ...);
            return found;
          },
          m_operands);
    }

  private:
    // Not named `sum`: that would hide the front end's sum of the node.
    static int totalChannelsOf(std::vector<int> const& counts)
    {
      int total = 0;
      for (int count : counts)
        total += std::max(count, 0);
      return total;
    }

    template <std::size_t... I>
    std::vector<int> channelCounts(std::index_sequence<I...>) const
    {
      return {std::max(std::get<I>(m_operands).imgDesc().channels, 0)...};
    }

    template <std::size_t... I>
    double evalOperand(int op, std::uint64_t index, int x, int y, int z, int c, std::index_sequence<I...>) const
    {
      double value = 0.0;
      (void)((op == static_cast<int>(I) ? (value = std::get<I>(m_operands).eval(index, x, y, z, c), true) : false) ||
             ...);
      return value;
    }

    template <std::size_t... I>
    void evalOperandRuns(VoxelRun const& run, double* out, std::index_sequence<I...>) const
    {
      int first = 0;
      ((evalOperandRun<I>(run, first, out), first += m_counts[I]), ...);
    }

    // Operand I supplies the channels from `first` on; only those the run asks for are evaluated.
    template <std::size_t I>
    void evalOperandRun(VoxelRun const& run, int first, double* out) const
    {
      int const channels = std::min(m_counts[I], run.channels - first);
      if (channels <= 0)
        return;
      std::get<I>(m_operands)
          .evalRun(run.inLayout(run.voxel, channels, m_counts[I]),
                   out + static_cast<std::size_t>(first) * static_cast<std::size_t>(run.count));
    }

    template <std::size_t... I>
    void checkOperands(CpuGrid const& grid, std::index_sequence<I...>) const
    {
      (std::get<I>(m_operands).checkCpuOperands(grid.withChannels(m_counts[I])), ...);
    }

    std::tuple<Operands...> m_operands;
    std::vector<int> m_counts;
    int m_total;
    // log2 of the total channel count when it is a power of two, else -1.
    int m_totalShift = m_total > 0 && (m_total & (m_total - 1)) == 0 ? std::countr_zero(static_cast<unsigned>(m_total))
                                                                     : -1;
    std::vector<int> m_map;
    std::vector<int> m_offsets;
  };

  /// Turns a number into a `Scalar<double>` and keeps an expression as it is.
  template <class A>
  auto combineOperand(A const& a)
  {
    if constexpr (std::is_arithmetic_v<A>)
      return Scalar<double>(static_cast<double>(a));
    else
      return a;
  }
} // namespace Tarvonix::ImageMath::internal

namespace Tarvonix::ImageMath
{
  /// The channels of the arguments one after the other; numbers become `Scalar<double>` constants.
  template <class... A>
  auto combineChannels(A const&... arguments)
  {
    return internal::CombineChannelsTpl<std::remove_cvref_t<decltype(internal::combineOperand(arguments))>...>(
        internal::combineOperand(arguments)...);
  }
} // namespace Tarvonix::ImageMath
