// SPDX-License-Identifier: Apache-2.0
#include "Reg/expressions/UnaryOpTpl.h"

namespace Tarvonix::ImageMath::internal
{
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
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    UnaryOpBase const& n = node();
    return n.op().evalString(n.operand().evalString(false));
  }

  void UnaryOpGl::tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const
  {
    node().operand().tagAndAssignNames(names, counters, prefix);
  }

  void UnaryOpGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                           std::string const& prefix) const
  {
    node().operand().getUniformDefinitionList(out, indices, prefix);
  }

  void UnaryOpGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                            std::string const& prefix) const
  {
    node().operand().getVariableDefinitionList(out, indices, prefix);
  }

  bool UnaryOpGl::setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const
  {
    return node().operand().setArguments(program, indices, prefix);
  }

  std::vector<GlExprInterface*> UnaryOpGl::children()
  {
    return {&node().operand()};
  }

  std::vector<GlExprInterface const*> UnaryOpGl::children() const
  {
    return {&node().operand()};
  }
} // namespace Tarvonix::ImageMath::internal
