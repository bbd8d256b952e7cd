// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"
#include "TarvonixLib/data/TransferFunction.h"

namespace Tarvonix
{
  /// How 2-D and slice views show an image: its transfer function.
  class TARVONIX_LIB_EXPORT DisplayOptions2d : public DataComponent<DisplayOptions2d>
  {
  public:
    TransferFunction& transferFunction() { return m_transferFunction; }
    TransferFunction const& transferFunction() const { return m_transferFunction; }

  private:
    TransferFunction m_transferFunction;
  };
} // namespace Tarvonix
