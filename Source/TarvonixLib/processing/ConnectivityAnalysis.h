// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/TypedImage.h"

namespace Tarvonix
{
  /// Connected regions of label maps.
  namespace ConnectivityAnalysis
  {
    /// Numbers the connected components of the non-zero voxels of channel 0 of `labels`: `components` (which must
    /// have the size of `labels` and one channel) receives 0 on background and 1, 2, ... on the components, numbered
    /// in the scan order (slice, row, column) of their first voxel. Voxels of any non-zero value connect, whatever
    /// their label.
    ///
    /// `connectivity`: 6 joins voxels sharing a face, 18 also those sharing an edge, 26 also those sharing a corner.
    /// Returns the number of components; −1 (logged, `components` then undefined) for another connectivity, an output
    /// of another size, or more than 255 components, which an 8-bit output cannot number.
    TARVONIX_LIB_EXPORT int computeConnectedComponents(TypedImage<unsigned char> const& labels,
                                                       TypedImage<unsigned char>& components, int connectivity);
  } // namespace ConnectivityAnalysis
} // namespace Tarvonix
