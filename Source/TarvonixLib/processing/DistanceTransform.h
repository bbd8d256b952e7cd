// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/TypedImage.h"

#include <memory>

namespace Tarvonix
{
  /// Distance maps of masks.
  namespace DistanceTransform
  {
    /// The exact transform's passes: an element is a voxel of one axis's pass (its parabola and envelope step),
    /// about a fifth of a light element (`ImageSampling::loopThreads`).
    inline constexpr double kExactWorkPerVoxel = 0.2;

    /// The distance in millimetres from every voxel centre to the nearest voxel of a mask, by a two-pass chamfer
    /// transform (Borgefors 1986) whose step weights are the true lengths of the neighbour offsets on the image's
    /// spacing, so anisotropic voxels are measured correctly. Voxels of the mask get 0.
    ///
    /// `mask`: the mask's voxels are those of channel 0 that are not 0, or, with `label` > 0, those equal to `label`.
    /// `largeMask`: false uses the 3 × 3 × 3 neighbourhood (26 steps, overestimates a Euclidean distance by up to
    ///   about 13 % on cubic voxels); true the 5 × 5 × 5 neighbourhood with the knight's moves (about 5 %, slower).
    ///   Elongated voxels overestimate more (up to about 25 % and 13 % for spacings 1 : 1.5 : 2.5).
    /// `signedDistance`: false gives 0 inside the mask; true gives each voxel of the mask minus its distance to the
    ///   nearest voxel outside it (negative inside; a mask filling the whole image stays 0).
    /// The result is a one-channel float image of the mask's size and spacing (shift 0, scale 1). Null (logged)
    /// for a mask without pixels or without any voxel of the mask, where no distance is defined.
    TARVONIX_LIB_EXPORT std::unique_ptr<TypedImage<float>>
    computeChamfer(TypedImage<unsigned char> const& mask, bool largeMask, bool signedDistance, int label);

    /// The exact Euclidean distance in millimetres from every voxel centre to the nearest voxel centre of the mask
    /// (separable lower-envelope transform, linear in the number of voxels), on the image's spacing. Mask, signed
    /// distances and result as for `computeChamfer`.
    TARVONIX_LIB_EXPORT std::unique_ptr<TypedImage<float>> computeExact(TypedImage<unsigned char> const& mask,
                                                                        bool signedDistance, int label);
  } // namespace DistanceTransform
} // namespace Tarvonix
