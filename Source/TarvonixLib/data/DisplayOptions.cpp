// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/DisplayOptions.h"

#include "TarvonixLib/data/Data.h"

namespace Tarvonix
{
  namespace
  {
    // Gives a data object a colormap, window and level for both 2-D and 3-D display.
    // showWithColormap fetches or creates the two option components and hands the transfer
    // function of each to setColormap, so a repeated call changes the same components.
    void setColormap(TransferFunction& function, GlColormap const& colormap, double window, double level)
    {
      function.deriveFrom(colormap, TransferFunction::LockKeyPoints | TransferFunction::ReplaceTissues);
      function.setWindow(window);
      function.setLevel(level);
    }
  } // namespace

  void showWithColormap(Data& data, GlColormap const& colormap, double window, double level)
  {
    setColormap(data.components().getOrCreate<DisplayOptions2d>().transferFunction(), colormap, window, level);
    setColormap(data.components().getOrCreate<DisplayOptions3d>().transferFunction(), colormap, window, level);
  }
} // namespace Tarvonix
