// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class GlDenseDeformation;
  class SharedImage;

  /// What the dense registrations check of their channel pairs (fixed[c], moving[c]) before they build the pyramids,
  /// so that a run whose images have nothing to compare fails with its reason instead of ending with nothing moved:
  ///
  /// - an image without a finite voxel, or whose finite voxels are all equal, refuses the run;
  /// - voxels that are NaN or infinite are left out by every iteration (a sample that reads one lies outside its
  ///   image); their count is logged at info level, once per side;
  /// - an image whose finite values reach beyond `kLargestMagnitude` is replaced by a float copy scaled by a power of
  ///   two (exact for every value that keeps a normal float): the iterations sum squares and products of intensities
  ///   in single precision on the GPU and in their CPU twins, which overflow long before a double does, and the GPU
  ///   reads float textures, in which a value such as 1e300 would become infinite. `Scaling::SharedByPair` scales
  ///   both images of a pair alike, for forces that compare their intensities (the demons force); a pair too far
  ///   apart to share one float range refuses the run. `Scaling::PerImage` scales each image alone, for forces that do
  ///   not change when an image's intensities are multiplied (the local correlation of greedy demons);
  /// - a pair whose fixed voxels all miss the finite voxels of the moving image through the current deformation
  ///   (`CpuCorrelation`'s pairs) refuses the run: the images do not overlap.
  class TARVONIX_REG_EXPORT DenseInputCheck
  {
  public:
    enum class Scaling
    {
      SharedByPair,
      PerImage,
    };

    /// Magnitudes up to this (2^50, about 1.1e15) are taken as they are: their squares summed over a patch or a
    /// volume stay far inside the float range.
    static constexpr double kLargestMagnitude = 1125899906842624.0;

    /// Checks the pairs; `deformation` is the moving images' current dense deformation. Returns the reason the run
    /// must not go on, empty when it may; replaces images of the two lists by scaled copies where needed.
    /// `multiImageMode` names the images of several pairs "frame k of the fixed set" (from 0) rather than "channel k of
    /// the fixed image" (from 1).
    static std::string prepare(std::vector<std::shared_ptr<SharedImage>>& fixed,
                               std::vector<std::shared_ptr<SharedImage>>& moving, GlDenseDeformation const& deformation,
                               Scaling scaling, bool multiImageMode);

    /// A float copy of `image` (pose, mask and modality kept, no deformation) whose original values are multiplied
    /// by 2^exponent; values that are not finite stay as they are.
    static std::shared_ptr<SharedImage> scaledFloatCopy(SharedImage const& image, int exponent);
    /// `scaledFloatCopy`: an element is a value converted, scaled and stored, a tenth of a light element
    /// (`ImageSampling::loopThreads`).
    static constexpr double kCopyWork = 0.1;
    /// `image` brought into single precision alone (`Scaling::PerImage`): its scaled float copy when its finite
    /// values reach beyond `kLargestMagnitude`, else null (the image serves as it is).
    static std::shared_ptr<SharedImage> scaledIfBeyondSinglePrecision(SharedImage const& image);
  };
} // namespace Tarvonix
