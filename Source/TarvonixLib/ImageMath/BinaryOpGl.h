// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprInterface.h"

namespace Tarvonix::ImageMath::internal
{
  class BinaryOpBase;

  /// GPU face of binary operator nodes. It holds nothing: operands and operator are reached through the node's
  /// `BinaryOpBase`, and the text is the operator's text over the operands' texts.
  class TARVONIX_LIB_EXPORT BinaryOpGl : public GlExprInterface
  {
  public:
    ~BinaryOpGl() override;

    std::string evalString(bool tag) const override;
    void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const override;
    void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                  std::string const& prefix) const override;
    void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                   std::string const& prefix) const override;
    bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;
    std::vector<GlExprInterface*> children() override;
    std::vector<GlExprInterface const*> children() const override;

  protected:
    BinaryOpGl() = default;
    BinaryOpGl(BinaryOpGl const&) = default;

  private:
    BinaryOpBase const& node() const;
    BinaryOpBase& node();
  };
} // namespace Tarvonix::ImageMath::internal
