// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/ImageMath/ImgOpGl.h"

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// CPU face of binary operator nodes. The node fixes its result pixel type when it is built; the operands and
  /// the operator are offered through their GPU faces, which is all the GPU side of the node needs.
  class TARVONIX_LIB_EXPORT BinaryOpBase : public ExprInterface
  {
  public:
    ~BinaryOpBase() override;

    /// Both operands' descriptors combined (`combineImageDescriptors`), with the node's result pixel type;
    /// computed anew on every call.
    ImageDescriptor imgDesc() const override;

    virtual GlExprInterface& lhs() = 0;
    virtual GlExprInterface const& lhs() const = 0;
    virtual GlExprInterface& rhs() = 0;
    virtual GlExprInterface const& rhs() const = 0;
    virtual ImgOps::BinaryImgOpGl const& op() const = 0;

    PixelType resultPixelType() const { return m_resultPixelType; }

  protected:
    explicit BinaryOpBase(PixelType resultPixelType)
      : m_resultPixelType(resultPixelType)
    {
    }
    BinaryOpBase(BinaryOpBase const&) = default;

  private:
    PixelType m_resultPixelType;
  };
} // namespace Tarvonix::ImageMath::internal
