// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ImgOps.h"
#include "Reg/expressions/LaneEvaluation.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixRegExport.h"

#include "TarvonixLib/ImageMath/OperandForwardingGl.h"
#include "TarvonixLib/ImageMath/UnaryOpBase.h"

#include <cstddef>
#include <cstdint>

namespace Tarvonix::ImageMath::internal
{
  /// GPU face of unary operator nodes: the tag's text over the operand's text; everything else is the operand's.
  class TARVONIX_REG_EXPORT UnaryOpGl : public OperandForwardingGl
  {
  public:
    ~UnaryOpGl() override;

    std::string evalString(bool tag) const override;

  protected:
    UnaryOpGl() = default;
    UnaryOpGl(UnaryOpGl const&) = default;

    GlExprInterface const& glOperand() const override;
    GlExprInterface& glOperand() override;

  private:
    UnaryOpBase const& node() const;
    UnaryOpBase& node();
  };

  /// Element-wise unary operator node (`sqrt`, `exp`, `unaryMinus`). Its result pixel type is fixed when it is
  /// built: the operand's pixel type when a leaf below has its element type decided at evaluation, else double.
  /// Copies keep the stored pixel type.
  template <class Op, class Operand>
  class UnaryOpTpl : public ExprBaseTpl<UnaryOpTpl<Op, Operand>>, public UnaryOpBase, public UnaryOpGl
  {
  public:
    static constexpr bool kHasRuntimeElement = Operand::kHasRuntimeElement;
    static constexpr bool kHasSetLeaf = Operand::kHasSetLeaf;
    static constexpr bool kIsLowered = Operand::kIsLowered;
    static constexpr bool kLaneEvaluable = LaneEvaluable<Operand>;
    static constexpr bool kRunEvaluable = RunEvaluable<Operand>;

    UnaryOpTpl(Operand const& operand, Op const&)
      : UnaryOpBase(resultPixelTypeFor(operand))
      , m_operand(operand)
    {
    }
    UnaryOpTpl(UnaryOpTpl const&) = default;
    UnaryOpTpl& operator=(UnaryOpTpl const&) = delete;

    int numImgs() const override { return m_operand.numImgs(); }
    DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }

    GlExprInterface const& operand() const override { return m_operand; }
    GlExprInterface& operand() override { return m_operand; }
    ImgOps::UnaryImgOpGl const& op() const override { return m_op; }

    Operand const& argument() const { return m_operand; }

    template <class T>
    auto convertToMemImgExpr() const
    {
      auto const operand = m_operand.template convertToMemImgExpr<T>();
      return UnaryOpTpl<Op, std::remove_cvref_t<decltype(operand)>>(operand, m_op);
    }

    auto convertToSharedImgExpr(std::uint64_t i) const
    {
      auto const operand = m_operand.convertToSharedImgExpr(i);
      return UnaryOpTpl<Op, std::remove_cvref_t<decltype(operand)>>(operand, m_op);
    }

    double eval(std::uint64_t index, int x, int y, int z, int c) const
    {
      return Op::apply(m_operand.eval(index, x, y, z, c));
    }

    /// The function applies lane by lane through the same scalar call (the C library's `exp` included).
    template <int N>
    void evalLanes(std::uint64_t index, LaneChannels channels, double* out) const requires kLaneEvaluable
    {
      m_operand.template evalLanes<N>(index, channels, out);
#pragma GCC unroll 16
      for (int l = 0; l < N; ++l)
        out[l] = Op::apply(out[l]);
    }

    void evalRun(VoxelRun const& run, double* out) const requires kRunEvaluable
    {
      m_operand.evalRun(run, out);
      std::size_t const n = run.size();
#pragma omp simd
      for (std::size_t i = 0; i < n; ++i)
        out[i] = Op::apply(out[i]);
    }

    void checkCpuOperands(CpuGrid const& grid) const
    {
      m_operand.checkCpuOperands(grid);
    }
    SharedImage const* firstRuntimeImage() const
    {
      return m_operand.firstRuntimeImage();
    }
    SharedImageSet const* firstImageSet() const
    {
      return m_operand.firstImageSet();
    }

  private:
    static PixelType resultPixelTypeFor(Operand const& operand)
    {
      if constexpr (kHasRuntimeElement)
        return operand.imgDesc().pixelType;
      else
        return Utils::pixelTypeId<double>();
    }

    Operand m_operand;
    Op m_op;
  };
} // namespace Tarvonix::ImageMath::internal
