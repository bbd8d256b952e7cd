// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureRegistry.h"

#include "TarvonixLib/image/TypedImage.h"

#include <string>

namespace Tarvonix
{
  class Image;
  class SharedImage;

  /// Where the moving image reaches on the fixed grid, for the CPU measures that a registration hands the moving
  /// image warped onto the fixed grid (with 0 where it does not reach): the warp writes that coverage into the
  /// buffer's explicit mask, which tells a measure which pixels hold moving values and whether any do.
  class TARVONIX_REG_EXPORT PrewarpedCoverage
  {
  public:
    /// The CPU copy of `image`'s explicit mask (fetched from the GPU, where the warp renders it) when it has
    /// `grid`'s width, height and slices; null without such a mask.
    static TypedImage<unsigned char> const* of(SharedImage* image, Image const& grid);
    /// Whether no pixel of the mask is inside.
    static bool isEmpty(TypedImage<unsigned char> const& mask);
    /// "the images do not overlap: the moving image reaches no voxel of the fixed image", by the names given.
    static std::string noOverlapReason(MeasuredImageNames const& names);
  };
} // namespace Tarvonix
