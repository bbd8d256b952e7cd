// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/OperandForwardingGl.h"

namespace Tarvonix::ImageMath::internal
{
  // Passes the GPU calls of a one-operand node straight to the operand returned by the virtual
  // `glOperand()`. Prefix, indices and counters go through unchanged, so the names given while
  // tagging are the ones the definitions and arguments use later. The node adds no name or uniform
  // of its own here.
  OperandForwardingGl::~OperandForwardingGl() = default;

  void OperandForwardingGl::tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const
  {
    glOperand().tagAndAssignNames(names, counters, prefix);
  }

  void OperandForwardingGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                                     std::string const& prefix) const
  {
    glOperand().getUniformDefinitionList(out, indices, prefix);
  }

  void OperandForwardingGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                                      std::string const& prefix) const
  {
    glOperand().getVariableDefinitionList(out, indices, prefix);
  }

  bool OperandForwardingGl::setArguments(GL::Program& program, std::vector<int> const& indices,
                                         std::string const& prefix) const
  {
    return glOperand().setArguments(program, indices, prefix);
  }

  std::vector<GlExprInterface*> OperandForwardingGl::children()
  {
    // The operand is still listed as a child, so a walk over the tree sees this node as a level of
    // its own.
    return {&glOperand()};
  }

  std::vector<GlExprInterface const*> OperandForwardingGl::children() const
  {
    return {&glOperand()};
  }
} // namespace Tarvonix::ImageMath::internal
