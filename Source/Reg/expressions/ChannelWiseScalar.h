// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ConstantGlName.h"
#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/LaneEvaluation.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/ImageMath/GlExprInterface.h"
#include "TarvonixLib/image/PixelType.h"

#include <Eigen/Core>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <typeinfo>

namespace Tarvonix::ImageMath
{
  namespace internal
  {
    /// GPU face of `ChannelWiseScalar`: a float or vector uniform named like a scalar's, with the stem
    /// "channelWiseScalar"; all per-channel constants share one name counter.
    template <class C>
    class ChannelWiseScalarGl : public ConstantGl
    {
    public:
      void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const override
      {
        constantName().tag(names, counters, prefix, self().values().data(),
                           std::type_index(typeid(ChannelWiseScalar<double, -1>)), "channelWiseScalar",
                           typeid(double).name());
      }

    protected:
      ChannelWiseScalarGl() = default;
      ChannelWiseScalarGl(ChannelWiseScalarGl const&) = default;

      std::string glslType() const override { return channelWiseGlslType(static_cast<int>(self().values().size())); }
      void setUniform(GL::Program& program, std::string const& uniform) const override
      {
        setChannelWiseUniform(program, uniform, self().values().data(), static_cast<int>(self().values().size()));
      }

    private:
      C const& self() const { return static_cast<C const&>(*this); }
    };
  } // namespace internal

  /// One constant per channel: channel c of every voxel reads value c. N is 3 or 4, or -1 for a length chosen at
  /// run time. Copies own their values and keep the GLSL name, prefix and owner flag.
  template <class T, int N>
  class ChannelWiseScalar : public ExprBaseTpl<ChannelWiseScalar<T, N>>,
                            public internal::ExprInterface,
                            public internal::ChannelWiseScalarGl<ChannelWiseScalar<T, N>>
  {
    static_assert(std::is_same_v<T, double>, "per-channel constants hold doubles");
    static_assert(N == 3 || N == 4 || N == -1, "per-channel constants have 3, 4 or a run-time number of values");

  public:
    using Values = Eigen::Matrix<double, N, 1>;
    static constexpr bool kHasRuntimeElement = false;
    static constexpr bool kHasSetLeaf = false;
    static constexpr bool kIsLowered = true;
    static constexpr bool kLaneEvaluable = true;
    static constexpr bool kRunEvaluable = true;

    explicit ChannelWiseScalar(Values values)
      : m_values(std::move(values))
    {
    }
    ChannelWiseScalar(ChannelWiseScalar const&) = default;
    ChannelWiseScalar& operator=(ChannelWiseScalar const&) = delete;

    Values const& values() const { return m_values; }

    /// One voxel of pixel type double with one channel per value, spacing 1, shift 0, scale 1.
    ImageDescriptor imgDesc() const override
    {
      return ImageDescriptor(Utils::pixelTypeId<double>(), 1, 1, 1, static_cast<int>(m_values.size()));
    }
    int numImgs() const override { return 0; }
    DeviceStrategy deviceStrategy() const override { return DeviceStrategy::GpuIfDestinationOnGpu; }

    template <class E>
    ChannelWiseScalar convertToMemImgExpr() const noexcept
    {
      return *this;
    }
    ChannelWiseScalar convertToSharedImgExpr(std::uint64_t) const { return *this; }

    double eval(std::uint64_t, int, int, int, int c) const { return m_values[c]; }
    template <int Lanes>
    void evalLanes(std::uint64_t, internal::LaneChannels channels, double* out) const
    {
      int c = channels.first;
      for (int l = 0; l < Lanes; ++l)
      {
        out[l] = m_values[c];
        if (++c == channels.count)
          c = 0;
      }
    }
    void evalRun(internal::VoxelRun const& run, double* out) const
    {
      for (int c = 0; c < run.channels; ++c)
        std::fill_n(out + static_cast<std::size_t>(c) * static_cast<std::size_t>(run.count), run.count, m_values[c]);
    }
    /// Every channel read must have a value.
    void checkCpuOperands(internal::CpuGrid const& grid) const
    {
      if (grid.channels > m_values.size())
        throw ExpressionError(fmt::format("A per-channel constant of {} values cannot serve {} channels",
                                          m_values.size(), grid.channels));
    }
    SharedImage const* firstRuntimeImage() const { return nullptr; }
    SharedImageSet const* firstImageSet() const { return nullptr; }

  private:
    Values m_values;
  };
} // namespace Tarvonix::ImageMath
