// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <memory>

namespace Tarvonix
{
  class GlImage;
  class SharedImage;
  template <typename T>
  class TypedImage;

  /// The same on the CPU: a one-channel float image of the image's size, 1 inside and 0 outside; null as above.
  TARVONIX_LIB_EXPORT std::unique_ptr<TypedImage<float>> maskOnGrid(SharedImage const& image);

  /// The mask of `image` (`SharedImage::mask()`) rendered on its grid as a one-channel float GPU image, 1 inside and 0
  /// outside, for passes that weight or cut by a mask. Null when the image has no mask, or (logged) when the mask
  /// cannot be rendered for it. Made on the CPU through `Mask::createExplicitMask`, so any mask works; needs a GL
  /// context for the upload.
  TARVONIX_LIB_EXPORT std::unique_ptr<GlImage> glMaskTexture(SharedImage const& image);
} // namespace Tarvonix
