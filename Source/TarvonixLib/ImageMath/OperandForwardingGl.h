// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprInterface.h"

namespace Tarvonix::ImageMath::internal
{
  /// GPU face of nodes with one operand whose names, uniforms, variables and arguments are all the operand's
  /// (casts, device-strategy caps, unary operators): only the text of the node itself is left to the subclass.
  class TARVONIX_LIB_EXPORT OperandForwardingGl : public GlExprInterface
  {
  public:
    ~OperandForwardingGl() override;

    void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const override;
    void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                  std::string const& prefix) const override;
    void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                   std::string const& prefix) const override;
    bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;
    std::vector<GlExprInterface*> children() override;
    std::vector<GlExprInterface const*> children() const override;

  protected:
    OperandForwardingGl() = default;
    OperandForwardingGl(OperandForwardingGl const&) = default;

    /// The operand everything is forwarded to.
    virtual GlExprInterface const& glOperand() const = 0;
    virtual GlExprInterface& glOperand() = 0;
  };
} // namespace Tarvonix::ImageMath::internal
