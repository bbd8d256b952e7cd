// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ConstantGlName.h"
#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/LaneEvaluation.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/ImageMath/GlExprInterface.h"
#include "TarvonixLib/image/PixelType.h"

#include <algorithm>
#include <type_traits>
#include <typeinfo>

namespace Tarvonix::ImageMath
{
  namespace internal
  {
    /// GPU face of `Scalar`: a uniform named in the naming pass, declared and set only by the constant that owns
    /// the name.
    template <class S>
    class ScalarGl : public ConstantGl
    {
    public:
      void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const override
      {
        constantName().tag(names, counters, prefix, self().valueAddress(), std::type_index(typeid(S)), "scalar",
                           typeid(typename S::ValueType).name());
      }

    protected:
      ScalarGl() = default;
      ScalarGl(ScalarGl const&) = default;

      std::string glslType() const override { return std::is_same_v<typename S::ValueType, int> ? "int" : "float"; }
      void setUniform(GL::Program& program, std::string const& uniform) const override
      {
        setConstantUniform(program, uniform, self().value());
      }

    private:
      S const& self() const { return static_cast<S const&>(*this); }
    };
  } // namespace internal

  /// One constant value for every voxel and channel (`double` or `int`). It carries no image: it reports a
  /// one-voxel descriptor, no images and strategy 2, so it never limits where or how often an expression runs.
  /// Copies keep the GLSL name, prefix and owner flag.
  template <class T>
  class Scalar : public ExprBaseTpl<Scalar<T>>, public internal::ExprInterface, public internal::ScalarGl<Scalar<T>>
  {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, int>, "scalars hold a double or an int");

  public:
    using ValueType = T;
    static constexpr bool kHasRuntimeElement = false;
    static constexpr bool kHasSetLeaf = false;
    static constexpr bool kIsLowered = true;
    static constexpr bool kLaneEvaluable = true;
    static constexpr bool kRunEvaluable = true;
    static constexpr bool kRunUniform = true;

    explicit Scalar(T value)
      : m_value(value)
    {
    }
    Scalar(Scalar const&) = default;
    Scalar& operator=(Scalar const&) = delete;

    T value() const { return m_value; }
    T const* valueAddress() const { return &m_value; }

    /// One voxel, one channel, spacing 1, shift 0, scale 1, the pixel type of T.
    ImageDescriptor imgDesc() const override
    {
      ImageDescriptor d(Utils::pixelTypeId<T>(), 1, 1, 1, 1);
      return d;
    }
    int numImgs() const override { return 0; }
    DeviceStrategy deviceStrategy() const override { return DeviceStrategy::GpuIfDestinationOnGpu; }

    template <class E>
    Scalar convertToMemImgExpr() const noexcept
    {
      return *this;
    }
    Scalar convertToSharedImgExpr(std::uint64_t) const { return *this; }

    double eval(std::uint64_t, int, int, int, int) const { return static_cast<double>(m_value); }
    template <int N>
    void evalLanes(std::uint64_t, internal::LaneChannels, double* out) const
    {
      double const value = static_cast<double>(m_value);
#pragma GCC unroll 16
      for (int l = 0; l < N; ++l)
        out[l] = value;
    }
    void evalRun(internal::VoxelRun const& run, double* out) const
    {
      std::fill_n(out, run.size(), static_cast<double>(m_value));
    }
    void evalRunUniform(internal::VoxelRun const& run, double* out) const
    {
      std::fill_n(out, run.count, static_cast<double>(m_value));
    }
    void checkCpuOperands(internal::CpuGrid const&) const {}
    SharedImage const* firstRuntimeImage() const
    {
      return nullptr;
    }
    SharedImageSet const* firstImageSet() const
    {
      return nullptr;
    }

  private:
    T m_value;
  };
} // namespace Tarvonix::ImageMath
