// SPDX-License-Identifier: Apache-2.0
#include "Reg/expressions/DeviceStrategyWrapperTpl.h"

namespace Tarvonix::ImageMath::internal
{
  DeviceStrategyWrapperGl::~DeviceStrategyWrapperGl() = default;

  UnaryWrapperBase const& DeviceStrategyWrapperGl::node() const
  {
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
    return node().operand().evalString(false);
  }

  void DeviceStrategyWrapperGl::tagAndAssignNames(TagMap& names, TypeCounters& counters,
                                                  std::string const& prefix) const
  {
    node().operand().tagAndAssignNames(names, counters, prefix);
  }

  void DeviceStrategyWrapperGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                                         std::string const& prefix) const
  {
    node().operand().getUniformDefinitionList(out, indices, prefix);
  }

  void DeviceStrategyWrapperGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                                          std::string const& prefix) const
  {
    node().operand().getVariableDefinitionList(out, indices, prefix);
  }

  bool DeviceStrategyWrapperGl::setArguments(GL::Program& program, std::vector<int> const& indices,
                                             std::string const& prefix) const
  {
    return node().operand().setArguments(program, indices, prefix);
  }

  std::vector<GlExprInterface*> DeviceStrategyWrapperGl::children()
  {
    return {&node().operand()};
  }

  std::vector<GlExprInterface const*> DeviceStrategyWrapperGl::children() const
  {
    return {&node().operand()};
  }
} // namespace Tarvonix::ImageMath::internal
