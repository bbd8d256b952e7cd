// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/VolumeFilters.h"

namespace Tarvonix::ML
{
  /// Dense descriptors that survive changes of contrast, inversion included (any map a · I + b, a ≠ 0, of the
  /// intensities I gives the same descriptor up to rounding), and rotations of the image (no channel depends on
  /// the direction of the image axes), so that images of different modalities or contrasts and in different poses
  /// can be compared by the dot product of their descriptors.
  ///
  /// Per voxel, 8 channels, every entry in [0, 1], scaled to unit length where the vector is longer; flat regions
  /// (constant background, no data) give 0:
  /// - 2 × 3, at the fine and the coarse scale: the structure tensor's strength times its anisotropy and times one
  ///   minus it (edge-like against blob-like structure), and the gradient strength relative to the local intensity
  ///   variation;
  /// - 2: local self-similarity over the two ranges, exp(−D / V) of the mean patch distance D to the six axis
  ///   neighbours at that range, V the sum of both distances, weighted by the local variation.
  /// Voxels that are not finite are left out of every smoothing and mean, so that their neighbourhood is described
  /// by the finite voxels around them; a region of them wider than the smoothing reaches stays NaN.
  struct DisaDescriptor
  {
    static constexpr int channels = 8;

    /// The light elements (`ImageSampling::loopThreads`) of a voxel in each of `compute`'s own loops: the gradient
    /// and its products, the tensor's shape, the six-neighbour patch distance, the self-similarity.
    static constexpr double kGradientWork = 0.5;
    static constexpr double kTensorShapeWork = 0.2;
    static constexpr double kPatchDistanceWork = 0.35;
    static constexpr double kSelfSimilarityWork = 0.2;

    double fineScaleMm = 2.0;
    double coarseScaleMm = 4.0;

    /// The descriptors of channel 0 of `intensity`, on its grid.
    Volume compute(Volume const& intensity) const;
  };

  /// Scales every voxel's channel vector longer than 1 to unit length; shorter ones stay.
  void normaliseVoxels(Volume& volume);
  /// `normaliseVoxels`: an element is a value of a voxel's vector, a 30th of a light element
  /// (`ImageSampling::loopThreads`).
  inline constexpr double kNormaliseWorkPerValue = 0.03;
} // namespace Tarvonix::ML
