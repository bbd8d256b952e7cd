// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"
#include "TarvonixLib/data/TransferFunction.h"

#include <optional>

namespace Tarvonix
{
  /// How 3-D renderings show an image: its transfer function and optionally an overall opacity in [0, 1] (none
  /// keeps the view's own).
  class TARVONIX_LIB_EXPORT DisplayOptions3d : public DataComponent<DisplayOptions3d>
  {
  public:
    TransferFunction& transferFunction() { return m_transferFunction; }
    TransferFunction const& transferFunction() const { return m_transferFunction; }
    std::optional<double> opacity() const { return m_opacity; }
    void setOpacity(std::optional<double> opacity) { m_opacity = opacity; }

  private:
    TransferFunction m_transferFunction;
    std::optional<double> m_opacity;
  };
} // namespace Tarvonix
