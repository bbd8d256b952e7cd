// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ElementRules.h"
#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/LaneEvaluation.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixLib/ImageMath/CastWrapperGl.h"
#include "TarvonixLib/ImageMath/UnaryWrapperBase.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Tarvonix::ImageMath::internal
{
  /// Evaluates its operand in another element type: a cast to float rounds the operand's value to the nearest
  /// float (and goes on in double), a cast to double passes it on. The descriptor stays the operand's: the cast
  /// changes values, not the reported pixel type.
  template <class Operand, class T>
  class CastWrapperTpl : public ExprBaseTpl<CastWrapperTpl<Operand, T>>, public UnaryWrapperBase, public CastWrapperGl
  {
    // The evaluation methods test only for float and pass everything else through unrounded, so
    // another type would compile and silently behave like a cast to double.
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "casts are to float or double");

  public:
    static constexpr bool kHasRuntimeElement = Operand::kHasRuntimeElement;
    static constexpr bool kHasSetLeaf = Operand::kHasSetLeaf;
    static constexpr bool kIsLowered = Operand::kIsLowered;
    // The cast works in place on the operand's output, so it can offer lanes or runs exactly when
    // the operand can.
    static constexpr bool kLaneEvaluable = LaneEvaluable<Operand>;
    static constexpr bool kRunEvaluable = RunEvaluable<Operand>;

    // The GPU base receives the cast type as a run-time value, while the CPU methods choose by `T`
    // at compile time.
    explicit CastWrapperTpl(Operand const& operand)
      : CastWrapperGl(CastWrapperGl::castType<T>())
      , m_operand(operand)
    {
    }
    CastWrapperTpl(CastWrapperTpl const&) = default;
    CastWrapperTpl& operator=(CastWrapperTpl const&) = delete;

    int numImgs() const override { return m_operand.numImgs(); }
    DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }

    GlExprInterface const& operand() const override { return m_operand; }
    GlExprInterface& operand() override { return m_operand; }

    Operand const& argument() const { return m_operand; }

    // `E` is the element type the operand is lowered for; `T` stays the cast's own. Lowering a
    // cast to double for a float image uses `E` = float and `T` = double.
    template <class E>
    auto convertToMemImgExpr() const
    {
      auto const operand = m_operand.template convertToMemImgExpr<E>();
      return CastWrapperTpl<std::remove_cvref_t<decltype(operand)>, T>(operand);
    }

    // Specialising can change the operand's type, so the cast is rebuilt around the new one.
    auto convertToSharedImgExpr(std::uint64_t i) const
    {
      auto const operand = m_operand.convertToSharedImgExpr(i);
      return CastWrapperTpl<std::remove_cvref_t<decltype(operand)>, T>(operand);
    }

    // With `T` = float, an operand value of 0.1 comes back as about 0.10000000149; with `T` =
    // double it stays 0.1. `evalLanes` and `evalRun` must round the same way, or results would
    // depend on the path taken.
    double eval(std::uint64_t index, int x, int y, int z, int c) const
    {
      double const value = m_operand.eval(index, x, y, z, c);
      if constexpr (std::is_same_v<T, float>)
        return static_cast<double>(nearestFloat(value));
      else
        return value;
    }

    template <int N>
    void evalLanes(std::uint64_t index, LaneChannels channels, double* out) const requires kLaneEvaluable
    {
      // The operand fills all N entries of `out` first; rounding then overwrites them, so no
      // second buffer is needed.
      m_operand.template evalLanes<N>(index, channels, out);
      if constexpr (std::is_same_v<T, float>)
      {
#pragma GCC unroll 16
        for (int l = 0; l < N; ++l)
          out[l] = static_cast<double>(nearestFloat(out[l]));
      }
    }

    void evalRun(VoxelRun const& run, double* out) const requires kRunEvaluable
    {
      m_operand.evalRun(run, out);
      if constexpr (std::is_same_v<T, float>)
      {
        // `run.size()` counts the elements of all the run's channels, not just its voxels, so
        // every value the operand wrote is rounded.
        std::size_t const n = run.size();
        for (std::size_t i = 0; i < n; ++i)
          out[i] = static_cast<double>(nearestFloat(out[i]));
      }
    }

    void checkCpuOperands(CpuGrid const& grid) const
    {
      // The grid is passed on unchanged because the cast reads its operand at the same index,
      // voxel and channel it is asked for.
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
    // Held by value: a copy of the cast, such as the one in a queued `SetAssignmentTask`, has its
    // own operand node.
    Operand m_operand;
  };
} // namespace Tarvonix::ImageMath::internal
