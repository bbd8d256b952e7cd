// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"
#include "TarvonixLib/data/TransferFunction.h"

namespace Tarvonix
{
  /// How 3-D renderings show an image: its transfer function.
  class TARVONIX_LIB_EXPORT DisplayOptions3d : public DataComponent<DisplayOptions3d>
  {
  public:
    TransferFunction& transferFunction() { return m_transferFunction; }
    TransferFunction const& transferFunction() const { return m_transferFunction; }

  private:
    TransferFunction m_transferFunction;
  };
} // namespace Tarvonix
