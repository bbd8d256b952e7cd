// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprComposite.h"

namespace Tarvonix::ImageMath::internal
{
  class BinaryOpBase;

  /// GPU face of binary operator nodes. It holds nothing: operands and operator are reached through the node's
  /// `BinaryOpBase`, and the text is the operator's text over the operands' texts. Names, uniforms, variables and
  /// arguments are the operands' (left, then right).
  class TARVONIX_LIB_EXPORT BinaryOpGl : public GlExprComposite
  {
  public:
    ~BinaryOpGl() override;

    std::string evalString(bool tag) const override;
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
