// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/GlExprMask.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/ImageMath/GlExprInterface.h"
#include "TarvonixLib/ImageMath/GlExprRenderer.h"

#include "TarvonixGL/Program.h"

namespace Tarvonix::ImageMath::internal
{
  namespace
  {
    // The operands are named with the placeholder that the include machinery replaces by the emitted prefix.
    std::string const g_namingPrefix = std::string(GL::AbstractInclude::prefixPlaceholder) + "Expr";
  } // namespace

  GlExprMask::GlExprMask(GlExprInterface const& expression, ImageDescriptor const& grid)
    : GlMask(kIncludeName)
    , m_expression(expression)
    , m_grid(grid)
  {
  }

  GlExprMask::~GlExprMask() = default;

  std::optional<std::string> GlExprMask::source() const
  {
    tagAndAssignNamesHelper(m_expression, g_namingPrefix);
    std::string value = m_expression.evalString(false);
    if (m_expression.exprInterface().imgDesc().channels != 1)
      value = "(" + value + ").x";
    std::string text;
    m_expression.getUniformDefinitionList(text, {}, g_namingPrefix);
    text += "uniform vec3 " + g_namingPrefix + "Grid;\n";
    m_expression.getVariableDefinitionList(text, {}, g_namingPrefix);
    std::string const position = GlExprRenderer::kPosition;
    std::string const grid = g_namingPrefix + "Grid";
    text += "float ${prefix}Value(vec3 coord, float value)\n{\n";
    text += "  vec3 " + position + " = floor(coord * " + grid + ");\n";
    text += "  if (any(lessThan(" + position + ", vec3(0.0))) || any(greaterThanEqual(" + position + ", " + grid +
            ")))\n    return 0.0;\n";
    text += "  float v = float(" + value + ");\n";
    text += "  return isnan(v) ? 0.0 : trunc(v);\n}\n";
    return text;
  }

  int GlExprMask::setIncludeArguments(GL::Program& program, std::string const& prefix) const
  {
    // Another naming pass (a GPU assignment of the same expression) may have renamed the operands since the text
    // was made: name them as in the text again.
    tagAndAssignNamesHelper(m_expression, g_namingPrefix);
    std::string const expressionPrefix = prefix + "Expr";
    int const expression = m_expression.setArguments(program, {}, expressionPrefix) ? 1 : 0;
    program.setArgument(expressionPrefix + "Grid", Eigen::Vector3d(m_grid.width, m_grid.height, m_grid.slices));
    return expression + 1 + setTypeArguments(program, prefix, false, 0.0, 1.0);
  }
} // namespace Tarvonix::ImageMath::internal
