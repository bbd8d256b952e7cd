// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/VolumeFilters.h"

namespace Tarvonix::ML
{
  /// Dense descriptors that survive changes of contrast, inversion included (any map a · I + b, a ≠ 0, of the
  /// intensities I gives the same descriptor up to rounding), so that images of different modalities or contrasts
  /// can be compared by the dot product of their descriptors.
  ///
  /// Per voxel, 18 channels, scaled to unit length (a voxel without structure stays 0):
  /// - 2 × 6: the orientation of the intensity gradient without its sign, at a fine and a coarse scale: the
  ///   structure tensor g gᵀ of the gradient of the image smoothed with σ, itself smoothed with σ and divided by
  ///   its trace (plus a small fraction of the mean trace, so that flat regions fade to 0), as (Txx, Tyy, Tzz,
  ///   √2 Txy, √2 Txz, √2 Tyz): the dot product of two such vectors is the squared cosine between the directions;
  /// - 6: local self-similarity at the fine scale: for the six neighbours at distance σ along the axes, the
  ///   Gaussian-weighted patch distance D = Gσ ∗ (I(x) − I(x + r))², turned into exp(−D / V) with V the mean of
  ///   the six distances (the local variance estimate).
  struct DisaDescriptor
  {
    static constexpr int channels = 18;

    double fineScaleMm = 2.0;
    double coarseScaleMm = 4.0;

    /// The descriptors of channel 0 of `intensity`, on its grid.
    Volume compute(Volume const& intensity) const;
  };

  /// Scales every voxel's channel vector to unit length; zero vectors stay zero.
  void normaliseVoxels(Volume& volume);
} // namespace Tarvonix::ML
