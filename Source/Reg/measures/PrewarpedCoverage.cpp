// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/PrewarpedCoverage.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/SharedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace Tarvonix
{
  // Finds the explicit mask of an image as CPU pixels on a given grid, tells whether such a mask
  // is zero throughout, and words the failure of two images to overlap. The pointer `of` returns
  // is not the caller's to free.
  TypedImage<unsigned char> const* PrewarpedCoverage::of(SharedImage* image, Image const& grid)
  {
    auto* const mask = image ? dynamic_cast<ExplicitMask*>(image->mask()) : nullptr;
    if (!mask)
      return nullptr;
    mask->maskImage().syncMem();
    TypedImage<unsigned char> const* const pixels = mask->maskImageTyped();
    // A mask of another size gives null, just as no mask does.
    bool const fits = pixels && pixels->width() == grid.width() && pixels->height() == grid.height() &&
                      pixels->slices() == grid.slices();
    return fits ? pixels : nullptr;
  }

  bool PrewarpedCoverage::isEmpty(TypedImage<unsigned char> const& mask)
  {
    unsigned char const* const data = mask.pointer();
    // Widening the first factor keeps the product in 64 bits: 2048 × 2048 × 1024 voxels already
    // exceed 32.
    std::int64_t const count =
        static_cast<std::int64_t>(mask.width()) * mask.height() * mask.slices() * mask.channels();
    return std::none_of(data, data + count, [](unsigned char v) { return v != 0; });
  }

  std::string PrewarpedCoverage::noOverlapReason(MeasuredImageNames const& names)
  {
    return fmt::format("the images do not overlap: the {} image reaches no voxel of the {} image", names.image2,
                       names.image1);
  }
} // namespace Tarvonix
