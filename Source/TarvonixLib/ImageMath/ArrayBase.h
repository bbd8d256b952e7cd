// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"

namespace Tarvonix::ImageMath::internal
{
  /// CPU face of image leaves; adds nothing to `ExprInterface` but lets GPU code recognise a leaf.
  class TARVONIX_LIB_EXPORT ArrayBase : public ExprInterface
  {
  public:
    ~ArrayBase() override;

  protected:
    ArrayBase() = default;
    ArrayBase(ArrayBase const&) = default;
  };
} // namespace Tarvonix::ImageMath::internal
