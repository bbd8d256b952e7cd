// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ArrayBase.h"
#include "TarvonixLib/ImageMath/BinaryOpBase.h"
#include "TarvonixLib/ImageMath/GlExprInterface.h"
#include "TarvonixLib/ImageMath/UnaryOpBase.h"
#include "TarvonixLib/ImageMath/UnaryWrapperBase.h"

namespace Tarvonix::ImageMath::internal
{
  ArrayBase::~ArrayBase() = default;

  BinaryOpBase::~BinaryOpBase() = default;

  ImageDescriptor BinaryOpBase::imgDesc() const
  {
    ImageDescriptor result = combineImageDescriptors({lhs().exprInterface().imgDesc(), rhs().exprInterface().imgDesc()},
                                                     false, std::nullopt);
    result.pixelType = m_resultPixelType;
    return result;
  }

  UnaryOpBase::~UnaryOpBase() = default;

  ImageDescriptor UnaryOpBase::imgDesc() const
  {
    ImageDescriptor result = operand().exprInterface().imgDesc();
    result.pixelType = m_resultPixelType;
    return result;
  }

  UnaryWrapperBase::~UnaryWrapperBase() = default;

  ImageDescriptor UnaryWrapperBase::imgDesc() const
  {
    return operand().exprInterface().imgDesc();
  }
} // namespace Tarvonix::ImageMath::internal
