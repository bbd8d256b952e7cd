// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/gl/GlMask.h"
#include "TarvonixLib/image/ImageDescriptor.h"

#include <optional>
#include <string>

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// GPU side of a mask made from an expression: a mask include whose value at a pixel is channel 0 of the
  /// expression at that voxel of the expression's grid, truncated toward zero (NaN gives 0), and 0 outside the
  /// grid, as the mask's CPU value.
  ///
  /// The expression's operands are named under the include's prefix followed by "Expr" (their uniforms and
  /// functions are emitted with the mask's text), so one mask can enter a program several times under different
  /// prefixes; the grid size is the uniform `<prefix>ExprGrid`. The expression belongs to the owner of this
  /// object and must outlive it.
  class TARVONIX_LIB_EXPORT GlExprMask : public GlMask
  {
  public:
    /// The label of the mask's text.
    static constexpr char const* kIncludeName = "TarvonixLib/ImageMath/OpenGL/ImageMathOperandMask.glh";

    GlExprMask(GlExprInterface const& expression, ImageDescriptor const& grid);
    GlExprMask(GlExprMask const&) = delete;
    GlExprMask& operator=(GlExprMask const&) = delete;
    ~GlExprMask() override;

    std::optional<std::string> source() const override;
    /// Sets the expression's arguments under `prefix` + "Expr", the grid and the three common mask uniforms (the
    /// mask's values are the expression's, not stored values: not integer, shift 0, scale 1); returns how many
    /// groups it set.
    int setIncludeArguments(GL::Program& program, std::string const& prefix) const override;

  private:
    GlExprInterface const& m_expression;
    ImageDescriptor m_grid;
  };
} // namespace Tarvonix::ImageMath::internal
