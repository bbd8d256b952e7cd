// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/BinaryOpGl.h"

#include "TarvonixLib/ImageMath/BinaryOpBase.h"

namespace Tarvonix::ImageMath::internal
{
  BinaryOpGl::~BinaryOpGl() = default;

  BinaryOpBase const& BinaryOpGl::node() const
  {
    return dynamic_cast<BinaryOpBase const&>(*this);
  }

  BinaryOpBase& BinaryOpGl::node()
  {
    return dynamic_cast<BinaryOpBase&>(*this);
  }

  std::string BinaryOpGl::evalString(bool tag) const
  {
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    BinaryOpBase const& n = node();
    return n.op().evalString(n.lhs().evalString(false), n.rhs().evalString(false));
  }

  void BinaryOpGl::tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const
  {
    BinaryOpBase const& n = node();
    n.lhs().tagAndAssignNames(names, counters, prefix);
    n.rhs().tagAndAssignNames(names, counters, prefix);
  }

  void BinaryOpGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                            std::string const& prefix) const
  {
    BinaryOpBase const& n = node();
    n.lhs().getUniformDefinitionList(out, indices, prefix);
    n.rhs().getUniformDefinitionList(out, indices, prefix);
  }

  void BinaryOpGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                             std::string const& prefix) const
  {
    BinaryOpBase const& n = node();
    n.lhs().getVariableDefinitionList(out, indices, prefix);
    n.rhs().getVariableDefinitionList(out, indices, prefix);
  }

  bool BinaryOpGl::setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const
  {
    BinaryOpBase const& n = node();
    bool const left = n.lhs().setArguments(program, indices, prefix);
    bool const right = n.rhs().setArguments(program, indices, prefix);
    return left || right;
  }

  std::vector<GlExprInterface*> BinaryOpGl::children()
  {
    BinaryOpBase& n = node();
    return {&n.lhs(), &n.rhs()};
  }

  std::vector<GlExprInterface const*> BinaryOpGl::children() const
  {
    BinaryOpBase const& n = node();
    return {&n.lhs(), &n.rhs()};
  }
} // namespace Tarvonix::ImageMath::internal
