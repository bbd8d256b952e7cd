// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

namespace Tarvonix
{
  class MemImage;

  /// The standard deviation of an image's noise, estimated from the image alone, in stored values.
  ///
  /// Each voxel's residue is the product of second differences along every axis the image extends along by three
  /// voxels or more ([1 −2 1] ⊗ [1 −2 1] in a slice): it is 0 wherever the intensity varies linearly along any one
  /// axis (flat regions, ramps, edges that run along an axis) and, for white noise of deviation σ, a normal value of
  /// deviation σ·6^(d/2). The estimate is the median of the absolute residues over 0.6745·6^(d/2), taken over the
  /// voxels whose neighbours are all finite and not all of one value (within a millionth of the scale of the values):
  /// edges and other structure touch few voxels and move the median little, where they would dominate a mean; and a
  /// background of one value (a scanner's zero fill, a padding, one left holding round-off by a resampling) holds no
  /// noise to tell, so however much of the image it covers it leaves the estimate to the voxels that have some. A
  /// clean image whose varying voxels mostly lie on ramps gives 0, as does an image of at most 16 distinct values (a
  /// label map or a mask: the residues at its edges are the size of its steps).
  class TARVONIX_REG_EXPORT ImageNoiseLevel
  {
  public:
    /// The noise and, over the same voxels (those the estimate reads), the 1st and 99th percentile of their values:
    /// the span of the content the noise is judged against, which neither a background of one value however wide
    /// nor a few outliers move. All 0 without such a voxel.
    struct Estimate
    {
      double noise = 0.0;
      double bulkLow = 0.0;
      double bulkHigh = 0.0;
    };
    static Estimate estimate(MemImage const& image);
    /// The noise of channel 0 of `image`; 0 without a voxel whose neighbours are all finite and not all one value.
    static double of(MemImage const& image);
  };
} // namespace Tarvonix
