// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/LaneEvaluation.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixRegExport.h"

#include "TarvonixLib/ImageMath/OperandForwardingGl.h"
#include "TarvonixLib/ImageMath/UnaryWrapperBase.h"

#include <algorithm>
#include <cstdint>

namespace Tarvonix::ImageMath::internal
{
  /// GPU face of device-strategy caps: the operand's, unchanged.
  class TARVONIX_REG_EXPORT DeviceStrategyWrapperGl : public OperandForwardingGl
  {
  public:
    ~DeviceStrategyWrapperGl() override;

    std::string evalString(bool tag) const override;

  protected:
    DeviceStrategyWrapperGl() = default;
    DeviceStrategyWrapperGl(DeviceStrategyWrapperGl const&) = default;

    // Supplies the forwarding base with the operand, so that both constant and mutable access
    // reach the same object.
    GlExprInterface const& glOperand() const override;
    GlExprInterface& glOperand() override;

  private:
    // This class does not derive from UnaryWrapperBase itself; the concrete node brings in both
    // bases, and these helpers cross from one to the other.
    UnaryWrapperBase const& node() const;
    UnaryWrapperBase& node();
  };

  /// Caps the device strategy of its operand: reports the smaller of the operand's strategy and the stored one;
  /// value, descriptor and image count are the operand's.
  template <class Operand>
  class DeviceStrategyWrapperTpl : public ExprBaseTpl<DeviceStrategyWrapperTpl<Operand>>,
                                   public UnaryWrapperBase,
                                   public DeviceStrategyWrapperGl
  {
  public:
    // The traits are copied from the operand because the cap adds neither a leaf nor a
    // computation, so code that chooses a path by them treats the capped node like the bare
    // operand.
    static constexpr bool kHasRuntimeElement = Operand::kHasRuntimeElement;
    static constexpr bool kHasSetLeaf = Operand::kHasSetLeaf;
    static constexpr bool kIsLowered = Operand::kIsLowered;
    // These two flags also guard evalLanes and evalRun below, so the node offers a batch
    // evaluation exactly when its operand does.
    static constexpr bool kLaneEvaluable = LaneEvaluable<Operand>;
    static constexpr bool kRunEvaluable = RunEvaluable<Operand>;

    DeviceStrategyWrapperTpl(Operand const& operand, DeviceStrategy cap)
      : m_operand(operand)
      , m_cap(cap)
    {
    }
    DeviceStrategyWrapperTpl(DeviceStrategyWrapperTpl const&) = default;
    DeviceStrategyWrapperTpl& operator=(DeviceStrategyWrapperTpl const&) = delete;

    int numImgs() const override { return m_operand.numImgs(); }
    // The cap can only lower the strategy: an operand at 1 stays at 1 under a cap of 2 and drops
    // to 0 under a cap of 0.
    DeviceStrategy deviceStrategy() const override { return std::min(m_operand.deviceStrategy(), m_cap); }
    DeviceStrategy cap() const { return m_cap; }

    // Gives the GPU base access to the operand without knowing its type. The reference points into
    // this node and is valid only as long as the node is.
    GlExprInterface const& operand() const override { return m_operand; }
    GlExprInterface& operand() override { return m_operand; }

    Operand const& argument() const { return m_operand; }

    template <class T>
    auto convertToMemImgExpr() const
    {
      // Lowering can change the operand's type, so a new wrapper type is built around the result,
      // and the cap is carried over.
      auto const operand = m_operand.template convertToMemImgExpr<T>();
      return DeviceStrategyWrapperTpl<std::remove_cvref_t<decltype(operand)>>(operand, m_cap);
    }

    auto convertToSharedImgExpr(std::uint64_t i) const
    {
      // Narrows the operand to image i and caps it again; without the second wrap, a per-image
      // expression would report the operand's own strategy.
      auto const operand = m_operand.convertToSharedImgExpr(i);
      return DeviceStrategyWrapperTpl<std::remove_cvref_t<decltype(operand)>>(operand, m_cap);
    }

    // Evaluation passes straight through: the cap influences what deviceStrategy reports, not the
    // values.
    double eval(std::uint64_t index, int x, int y, int z, int c) const { return m_operand.eval(index, x, y, z, c); }
    template <int N>
    void evalLanes(std::uint64_t index, LaneChannels channels, double* out) const requires kLaneEvaluable
    {
      m_operand.template evalLanes<N>(index, channels, out);
    }
    void evalRun(VoxelRun const& run, double* out) const requires kRunEvaluable { m_operand.evalRun(run, out); }
    void checkCpuOperands(CpuGrid const& grid) const { m_operand.checkCpuOperands(grid); }
    SharedImage const* firstRuntimeImage() const { return m_operand.firstRuntimeImage(); }
    SharedImageSet const* firstImageSet() const { return m_operand.firstImageSet(); }

  private:
    // Held by value, so the node does not depend on the lifetime of the operand object it was
    // built from.
    Operand m_operand;
    DeviceStrategy m_cap;
  };

  /// `operand` with its device strategy capped at `cap`.
  template <class Operand>
  DeviceStrategyWrapperTpl<Operand> capDeviceStrategy(ExprBaseTpl<Operand> const& operand, DeviceStrategy cap)
  {
    // The derived node is passed, since the base reference alone carries no operand type to store.
    return DeviceStrategyWrapperTpl<Operand>(operand.derived(), cap);
  }
} // namespace Tarvonix::ImageMath::internal
