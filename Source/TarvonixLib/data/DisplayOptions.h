// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"

#include <optional>

namespace Tarvonix
{
  /// How views should show an image: a colour map (a preset of the host's colour maps, sampled into a transfer
  /// function of `colormapEntries` entries), the intensity window and level (in the image's normalised values,
  /// so window 1 and level 0.5 span [0, 1]), and for 3-D renderings an optional overall opacity. An algorithm that
  /// produces an image meant to be looked at in a certain way (a weight map, a probability map) attaches one.
  class TARVONIX_LIB_EXPORT DisplayOptions : public DataComponent<DisplayOptions>
  {
  public:
    /// Colour-map presets of the host.
    enum Colormap : int
    {
      Grey = 0,
      Heat = 1,
    };

    Colormap colormap = Grey;
    int colormapEntries = 256;
    double window = 1.0;
    double level = 0.5;
    /// Opacity of 3-D renderings in [0, 1]; none keeps the view's own.
    std::optional<double> opacity3D;
  };
} // namespace Tarvonix
