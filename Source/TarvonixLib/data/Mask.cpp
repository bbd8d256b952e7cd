// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Mask.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Supplies what masks share: a default compatibility test and a way to turn a rule into pixels.
  // createExplicitMask evaluates maskValue at each pixel of the image's CPU copy and writes 1
  // where the result is non-zero, so overrides of maskValue, requiresPixelValue and isCompatible
  // shape the outcome.
  Mask::~Mask() = default;

  bool Mask::isCompatible(SharedImage const* image) const
  {
    return image != nullptr;
  }

  std::unique_ptr<ExplicitMask> Mask::createExplicitMask(SharedImage const& image, int) const
  {
    MemImage const* pixels = image.mem();
    if (!pixels || !isCompatible(&image))
    {
      Log::write(Log::Warning, "Mask", "Cannot create an explicit mask for this image");
      return nullptr;
    }
    auto result = std::make_unique<TypedImage<unsigned char>>(pixels->width(), pixels->height(), pixels->slices());
    result->setSpacing(pixels->spacing(), pixels->isSpacingMetric());
    // A mask that does not need the intensity is passed 0 for it, which spares a read and
    // conversion per pixel.
    bool const readValues = requiresPixelValue();
    for (int z = 0; z < pixels->slices(); ++z)
      for (int y = 0; y < pixels->height(); ++y)
        for (int x = 0; x < pixels->width(); ++x)
        {
          float const value = readValues ? static_cast<float>(pixels->valueDouble(x, y, z)) : 0.0f;
          if (maskValue({x, y, z}, value) != 0.0f)
            result->setValue(1, x, y, z);
        }
    return std::make_unique<ExplicitMask>(std::move(result));
  }
} // namespace Tarvonix
