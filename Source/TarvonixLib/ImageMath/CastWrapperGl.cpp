// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/CastWrapperGl.h"

#include "TarvonixLib/ImageMath/UnaryWrapperBase.h"

namespace Tarvonix::ImageMath::internal
{
  // Writes a cast as its operand's text in parentheses, leaving the value unchanged. The operand
  // is reached by casting across to the node's UnaryWrapperBase face, which throws std::bad_cast
  // if the object lacks it.
  CastWrapperGl::~CastWrapperGl() = default;

  UnaryWrapperBase const& CastWrapperGl::node() const
  {
    return dynamic_cast<UnaryWrapperBase const&>(*this);
  }

  UnaryWrapperBase& CastWrapperGl::node()
  {
    return dynamic_cast<UnaryWrapperBase&>(*this);
  }

  std::string CastWrapperGl::evalString(bool tag) const
  {
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    std::string const operand = node().operand().evalString(false);
    std::string text;
    text.reserve(operand.size() + 2);
    // The parentheses keep an operand such as a + b together when the surrounding text multiplies
    // it.
    text.append("(").append(operand).append(")");
    return text;
  }

  GlExprInterface const& CastWrapperGl::glOperand() const
  {
    return node().operand();
  }

  GlExprInterface& CastWrapperGl::glOperand()
  {
    return node().operand();
  }
} // namespace Tarvonix::ImageMath::internal
