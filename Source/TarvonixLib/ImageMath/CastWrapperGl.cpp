// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/CastWrapperGl.h"

#include "TarvonixLib/ImageMath/UnaryWrapperBase.h"

namespace Tarvonix::ImageMath::internal
{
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
    text.append("(").append(operand).append(")");
    return text;
  }

  void CastWrapperGl::tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const
  {
    node().operand().tagAndAssignNames(names, counters, prefix);
  }

  void CastWrapperGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                               std::string const& prefix) const
  {
    node().operand().getUniformDefinitionList(out, indices, prefix);
  }

  void CastWrapperGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                                std::string const& prefix) const
  {
    node().operand().getVariableDefinitionList(out, indices, prefix);
  }

  bool CastWrapperGl::setArguments(GL::Program& program, std::vector<int> const& indices,
                                   std::string const& prefix) const
  {
    return node().operand().setArguments(program, indices, prefix);
  }

  std::vector<GlExprInterface*> CastWrapperGl::children()
  {
    return {&node().operand()};
  }

  std::vector<GlExprInterface const*> CastWrapperGl::children() const
  {
    return {&node().operand()};
  }
} // namespace Tarvonix::ImageMath::internal
