// SPDX-License-Identifier: Apache-2.0
#include "Reg/expressions/UnaryOpTpl.h"

namespace Tarvonix::ImageMath::internal
{
  // Nests shader text recursively: the operand's text is passed into the operator's. UnaryOpGl
  // stores no operand, so node() casts across to the UnaryOpBase sibling of the complete node.
  UnaryOpGl::~UnaryOpGl() = default;

  UnaryOpBase const& UnaryOpGl::node() const
  {
    return dynamic_cast<UnaryOpBase const&>(*this);
  }

  UnaryOpBase& UnaryOpGl::node()
  {
    return dynamic_cast<UnaryOpBase&>(*this);
  }

  std::string UnaryOpGl::evalString(bool tag) const
  {
    // Names are assigned once, at the root, since operands are called with false.
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    UnaryOpBase const& n = node();
    return n.op().evalString(n.operand().evalString(false));
  }

  GlExprInterface const& UnaryOpGl::glOperand() const
  {
    return node().operand();
  }

  GlExprInterface& UnaryOpGl::glOperand()
  {
    return node().operand();
  }
} // namespace Tarvonix::ImageMath::internal
