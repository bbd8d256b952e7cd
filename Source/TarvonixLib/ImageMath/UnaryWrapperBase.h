// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// CPU face of nodes that wrap one operand without changing its shape (casts, device-strategy caps).
  class TARVONIX_LIB_EXPORT UnaryWrapperBase : public ExprInterface
  {
  public:
    ~UnaryWrapperBase() override;

    /// The operand's descriptor unchanged.
    ImageDescriptor imgDesc() const override;

    virtual GlExprInterface const& operand() const = 0;
    virtual GlExprInterface& operand() = 0;

  protected:
    UnaryWrapperBase() = default;
    UnaryWrapperBase(UnaryWrapperBase const&) = default;
  };
} // namespace Tarvonix::ImageMath::internal
