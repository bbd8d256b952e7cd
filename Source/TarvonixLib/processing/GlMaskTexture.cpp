// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/GlMaskTexture.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Renders an image's mask to floats of exactly 0 or 1, whatever values the explicit mask stores,
  // and glMaskTexture uploads that result. An image without a mask gives null silently, while a
  // mask that cannot be rendered is logged first.
  std::unique_ptr<TypedImage<float>> maskOnGrid(SharedImage const& image)
  {
    Mask const* mask = image.mask();
    if (!mask)
      return nullptr;
    std::unique_ptr<ExplicitMask> const rendered = mask->createExplicitMask(image);
    MemImage const* pixels = rendered ? rendered->maskImage().mem() : nullptr;
    if (!pixels)
    {
      Log::write(Log::Error, "GlMaskTexture", "The mask cannot be rendered for its image");
      return nullptr;
    }
    // `pixels` and this descriptor belong to `rendered`, which therefore has to live until the
    // loop is done.
    ImageDescriptor const& d = pixels->descriptor();
    auto inside = std::make_unique<TypedImage<float>>(d.width, d.height, d.slices, 1);
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
          inside->setValue(pixels->valueDouble(x, y, z) != 0.0 ? 1.0f : 0.0f, x, y, z);
    return inside;
  }

  std::unique_ptr<GlImage> glMaskTexture(SharedImage const& image)
  {
    std::unique_ptr<TypedImage<float>> const inside = maskOnGrid(image);
    if (!inside)
      return nullptr;
    auto texture = std::make_unique<GlImage>(*inside);
    // The explicit move is required: within a conditional expression a local unique_ptr is not
    // moved implicitly, and it cannot be copied.
    return texture->isValid() ? std::move(texture) : nullptr;
  }
} // namespace Tarvonix
