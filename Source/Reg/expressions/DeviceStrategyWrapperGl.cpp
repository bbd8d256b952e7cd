// SPDX-License-Identifier: Apache-2.0
#include "Reg/expressions/DeviceStrategyWrapperTpl.h"

namespace Tarvonix::ImageMath::internal
{
  // Makes a strategy cap show up in shader code as its operand, which it fetches from the
  // UnaryWrapperBase part of the same object.
  DeviceStrategyWrapperGl::~DeviceStrategyWrapperGl() = default;

  UnaryWrapperBase const& DeviceStrategyWrapperGl::node() const
  {
    // Cross-cast to a sibling base; it throws std::bad_cast if the concrete class does not also
    // derive from UnaryWrapperBase.
    return dynamic_cast<UnaryWrapperBase const&>(*this);
  }

  UnaryWrapperBase& DeviceStrategyWrapperGl::node()
  {
    return dynamic_cast<UnaryWrapperBase&>(*this);
  }

  std::string DeviceStrategyWrapperGl::evalString(bool tag) const
  {
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    // Tagging was already done from this node, so the operand only returns its text.
    return node().operand().evalString(false);
  }

  GlExprInterface const& DeviceStrategyWrapperGl::glOperand() const
  {
    return node().operand();
  }

  GlExprInterface& DeviceStrategyWrapperGl::glOperand()
  {
    return node().operand();
  }
} // namespace Tarvonix::ImageMath::internal
