// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DisplayOptions2d.h"
#include "TarvonixLib/data/DisplayOptions3d.h"

namespace Tarvonix
{
  class Data;
  class GlColormap;

  /// The host's colour-map preset for heat maps (weights, similarities).
  inline constexpr int kHeatColormapPreset = 1;

  /// Gives an image meant to be looked at in colour (a weight map, a similarity map) the same transfer function in
  /// 2-D and 3-D views: one locked tissue derived from `colormap` in place of the earlier ones, with the window and
  /// level in the image's normalised values (window 1 and level 0.5 span [0, 1]).
  TARVONIX_LIB_EXPORT void showWithColormap(Data& data, GlColormap const& colormap, double window, double level);
} // namespace Tarvonix
