// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ImgOps.h"
#include "Reg/expressions/LaneEvaluation.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixLib/ImageMath/BinaryOpBase.h"
#include "TarvonixLib/ImageMath/BinaryOpGl.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace Tarvonix::ImageMath::internal
{
  /// Element-wise binary operator node: holds copies of both operands and the operator tag; its value at an
  /// element is the tag's rule on the operands' values there.
  ///
  /// Result pixel type, fixed when the node is built: unsigned byte for comparisons; otherwise, when an operand
  /// has a leaf whose element type is decided at evaluation, the left operand's pixel type at that moment
  /// (even when that leaf is on the right); otherwise double. A copy is built from the source's operands, so it
  /// derives its pixel type again from the images as they are then.
  template <class Op, class Lhs, class Rhs>
  class BinaryOpTpl : public ExprBaseTpl<BinaryOpTpl<Op, Lhs, Rhs>>, public BinaryOpBase, public BinaryOpGl
  {
  public:
    static constexpr bool kHasRuntimeElement = Lhs::kHasRuntimeElement || Rhs::kHasRuntimeElement;
    static constexpr bool kHasSetLeaf = Lhs::kHasSetLeaf || Rhs::kHasSetLeaf;
    static constexpr bool kIsLowered = Lhs::kIsLowered && Rhs::kIsLowered;
    static constexpr bool kLaneEvaluable = LaneEvaluable<Lhs> && LaneEvaluable<Rhs>;
    static constexpr bool kRunEvaluable = RunEvaluable<Lhs> && RunEvaluable<Rhs>;

    BinaryOpTpl(Lhs const& lhs, Rhs const& rhs, Op const&)
      : BinaryOpBase(resultPixelTypeFor(lhs))
      , m_lhs(lhs)
      , m_rhs(rhs)
    {
    }
    BinaryOpTpl(BinaryOpTpl const& other)
      : BinaryOpTpl(other.m_lhs, other.m_rhs, other.m_op)
    {
    }
    BinaryOpTpl& operator=(BinaryOpTpl const&) = delete;

    /// The larger image count of the operands.
    int numImgs() const override { return std::max(m_lhs.numImgs(), m_rhs.numImgs()); }
    /// The smaller strategy of the operands.
    DeviceStrategy deviceStrategy() const override
    {
      return minStrategy(m_lhs.deviceStrategy(), m_rhs.deviceStrategy());
    }

    GlExprInterface& lhs() override { return m_lhs; }
    GlExprInterface const& lhs() const override { return m_lhs; }
    GlExprInterface& rhs() override { return m_rhs; }
    GlExprInterface const& rhs() const override { return m_rhs; }
    ImgOps::BinaryImgOpGl const& op() const override { return m_op; }

    Lhs const& left() const { return m_lhs; }
    Rhs const& right() const { return m_rhs; }

    template <class T>
    auto convertToMemImgExpr() const
    {
      auto const lhs = m_lhs.template convertToMemImgExpr<T>();
      auto const rhs = m_rhs.template convertToMemImgExpr<T>();
      return BinaryOpTpl<Op, std::remove_cvref_t<decltype(lhs)>, std::remove_cvref_t<decltype(rhs)>>(lhs, rhs, m_op);
    }

    auto convertToSharedImgExpr(std::uint64_t i) const
    {
      auto const lhs = m_lhs.convertToSharedImgExpr(i);
      auto const rhs = m_rhs.convertToSharedImgExpr(i);
      return BinaryOpTpl<Op, std::remove_cvref_t<decltype(lhs)>, std::remove_cvref_t<decltype(rhs)>>(lhs, rhs, m_op);
    }

    double eval(std::uint64_t index, int x, int y, int z, int c) const
    {
      double const a = m_lhs.eval(index, x, y, z, c);
      double const b = m_rhs.eval(index, x, y, z, c);
      return Op::apply(a, b);
    }

    template <int N>
    void evalLanes(std::uint64_t index, LaneChannels channels, double* out) const requires kLaneEvaluable
    {
      double a[N];
      double b[N];
      m_lhs.template evalLanes<N>(index, channels, a);
      m_rhs.template evalLanes<N>(index, channels, b);
#pragma GCC unroll 16
      for (int l = 0; l < N; ++l)
        out[l] = Op::apply(a[l], b[l]);
    }

    /// Both operands over the run, then the rule element by element; a right operand that is the same in every
    /// channel is evaluated once per voxel and applied to each channel.
    void evalRun(VoxelRun const& run, double* out) const requires kRunEvaluable
    {
      if (run.channels <= 0 || run.count <= 0)
        return; // nothing to write; returning here also lets the compiler see that `b` is filled before it is read
      alignas(64) double b[kRunElements];
      m_lhs.evalRun(run, out);
      if constexpr (RunUniform<Rhs>)
      {
        m_rhs.evalRunUniform(run, b);
        auto const count = static_cast<std::size_t>(run.count);
        for (int c = 0; c < run.channels; ++c)
          applyInPlace(out + static_cast<std::size_t>(c) * count, b, count);
      }
      else
      {
        m_rhs.evalRun(run, b);
        applyInPlace(out, b, run.size());
      }
    }

    void checkCpuOperands(CpuGrid const& grid) const
    {
      m_lhs.checkCpuOperands(grid);
      m_rhs.checkCpuOperands(grid);
    }

    SharedImage const* firstRuntimeImage() const
    {
      if (SharedImage const* image = m_lhs.firstRuntimeImage())
        return image;
      return m_rhs.firstRuntimeImage();
    }

    SharedImageSet const* firstImageSet() const
    {
      if (SharedImageSet const* set = m_lhs.firstImageSet())
        return set;
      return m_rhs.firstImageSet();
    }

  private:
    // a[i] = Op::apply(a[i], b[i]) for i < n, by the tag's array kernel when it has one.
    static void applyInPlace(double* a, double const* b, std::size_t n)
    {
      if constexpr (requires { Op::applyInPlace(a, b, n); })
        Op::applyInPlace(a, b, n);
      else
      {
#pragma omp simd
        for (std::size_t i = 0; i < n; ++i)
          a[i] = Op::apply(a[i], b[i]);
      }
    }

    static PixelType resultPixelTypeFor(Lhs const& lhs)
    {
      if constexpr (ImgOps::isComparison<Op>)
        return PixelType::UnsignedByte;
      else if constexpr (kHasRuntimeElement)
        return lhs.imgDesc().pixelType;
      else
        return Utils::pixelTypeId<double>();
    }

    Lhs m_lhs;
    Rhs m_rhs;
    Op m_op;
  };
} // namespace Tarvonix::ImageMath::internal
