// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/ImageMath/ImgOpGl.h"

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// CPU face of unary operator nodes: the result pixel type stored when the node was built, the operand's GPU
  /// face and the operator.
  class TARVONIX_LIB_EXPORT UnaryOpBase : public ExprInterface
  {
  public:
    ~UnaryOpBase() override;

    /// The operand's descriptor with the node's result pixel type.
    ImageDescriptor imgDesc() const override;

    virtual GlExprInterface const& operand() const = 0;
    virtual GlExprInterface& operand() = 0;
    virtual ImgOps::UnaryImgOpGl const& op() const = 0;

    PixelType resultPixelType() const { return m_resultPixelType; }

  protected:
    explicit UnaryOpBase(PixelType resultPixelType)
      : m_resultPixelType(resultPixelType)
    {
    }
    UnaryOpBase(UnaryOpBase const&) = default;

  private:
    PixelType m_resultPixelType;
  };
} // namespace Tarvonix::ImageMath::internal
