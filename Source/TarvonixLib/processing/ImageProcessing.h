// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <memory>

namespace Tarvonix
{
  class MemImage;

  /// Small operations on CPU images. "Stored" values are the elements as they are kept; "original" values are
  /// stored / scale − shift (see ImageDescriptor). Conversions to integer types round half away from zero and
  /// saturate at the type's range. Bad arguments are logged and give null or false; nothing throws.
  namespace ImageProcessing
  {
    /// How `createDownsampled` reduces a block of voxels to one.
    enum Reduction : int
    {
      ReductionFirst = 0,   ///< the block's first voxel (lowest x, y, z)
      ReductionMean = 1,    ///< the mean of the block's voxels
      ReductionMaximum = 2, ///< the largest value of the block
      ReductionMinimum = 3, ///< the smallest value of the block
    };

    /// What `createFloat` makes of the values.
    enum Normalization : int
    {
      NormalizationNone = 0,     ///< the stored values, unchanged
      NormalizationOriginal = 1, ///< the original values
      NormalizationMinMax = 2,   ///< the original values mapped linearly onto [0, 1] by their minimum and maximum
    };

    /// Which values `computeClamped` limits.
    enum ValueDomain : int
    {
      DomainStored = 0,
      DomainOriginal = 1,
    };

    /// Bits of `createThresholded`'s options. A value is selected when it passes any of the comparisons asked for;
    /// without a comparison bit, `ThresholdAbove` applies.
    enum ThresholdOption : int
    {
      ThresholdAbove = 1,           ///< value > threshold
      ThresholdBelow = 2,           ///< value < threshold
      ThresholdEqual = 4,           ///< value == threshold
      ThresholdRelative = 8,        ///< threshold t means min + t · (max − min) of the compared values
      ThresholdOriginalValues = 16, ///< compare original values rather than stored ones
      ThresholdBinary = 32,         ///< the result is an unsigned 8-bit image holding 1 where selected
    };

    /// Reduces blocks of fx × fy × fz voxels to one voxel each (each channel separately); the spacing grows by the
    /// factors, shift and scale stay. A size n along an axis becomes ⌈n / f⌉, the last block holding fewer voxels
    /// when f does not divide n; with `dropPartialBlocks` it becomes ⌊n / f⌋ (at least 1) and the voxels of a
    /// partial last block are left out. Null for factors below 1, an unknown reduction or an image without pixels.
    TARVONIX_LIB_EXPORT std::unique_ptr<MemImage> createDownsampled(MemImage const& image, int fx, int fy, int fz,
                                                                    bool dropPartialBlocks = false,
                                                                    int reduction = ReductionMean);

    /// Selects voxels by comparing each element with `threshold` (see ThresholdOption). The result has the image's
    /// size, channels and spacing: with `ThresholdBinary` unsigned 8-bit, 1 where selected and 0 elsewhere (shift 0,
    /// scale 1); otherwise the image's type and descriptor, the selected elements kept and the others 0.
    TARVONIX_LIB_EXPORT std::unique_ptr<MemImage> createThresholded(MemImage const& image, double threshold,
                                                                    int options = ThresholdAbove);

    /// Limits every element to [low, high], in the stored or the original values (ValueDomain), in place. False
    /// for low > high, a NaN bound or an unknown domain; the image is then unchanged.
    TARVONIX_LIB_EXPORT bool computeClamped(MemImage& image, double low, double high, int domain = DomainStored);

    /// A float copy of the image (all channels) with the values chosen by `normalization`; shift 0 and scale 1,
    /// spacing kept. MinMax takes minimum and maximum over all channels (NaN skipped) and maps a constant image to
    /// 0. Null for an unknown mode or an image without pixels.
    TARVONIX_LIB_EXPORT std::unique_ptr<TypedImage<float>> createFloat(MemImage const& image,
                                                                       int normalization = NormalizationNone);

    /// The partial derivatives of channel 0's original values per millimetre: central differences
    /// (v[i+1] − v[i−1]) / (2 · spacing) inside, one-sided differences at the first and last voxel, 0 along an axis
    /// of one voxel. The three targets must have the image's size and one channel; false otherwise.
    TARVONIX_LIB_EXPORT bool computeGradient3D(MemImage const& image, TypedImage<float>& dx, TypedImage<float>& dy,
                                               TypedImage<float>& dz);

    /// Copies the box of `extent` voxels starting at `start` in `source` to `targetStart` in `target`, all channels;
    /// the element type is converted when the types differ. Only the part of the box that lies inside both images
    /// is copied: target voxels whose source lies outside keep their values. False when the channel counts differ
    /// or the extent is negative.
    TARVONIX_LIB_EXPORT bool copyPixelData(MemImage const& source, Eigen::Vector3i const& start, MemImage& target,
                                           Eigen::Vector3i const& targetStart, Eigen::Vector3i const& extent);

    /// A copy mirrored along one axis (0 x, 1 y, 2 z): voxel i takes the value of voxel n − 1 − i. Since image
    /// coordinates are centred, the copy placed with the same pose is the mirror image about the plane through
    /// the image centre. Null for another axis or an image without pixels.
    TARVONIX_LIB_EXPORT std::unique_ptr<MemImage> createFlipped(MemImage const& image, int axis);
  } // namespace ImageProcessing
} // namespace Tarvonix
