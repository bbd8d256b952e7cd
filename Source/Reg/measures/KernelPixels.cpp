// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/KernelPixels.h"

#include "Reg/measures/PixelTypeSet.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

namespace Tarvonix
{
  MemImage const* KernelPixels::of(SharedImage* image)
  {
    MemImage const* const pixels = image ? image->mem() : nullptr;
    if (!pixels || PixelTypeSet::cpuKernels().contains(pixels->type()))
      return pixels;
    std::uint64_t const revision = image->revision();
    for (Copy const& copy : m_copies)
      if (copy.image == image && copy.source == pixels && copy.revision == revision && copy.pixels)
        return copy.pixels.get();
    Copy& slot = m_copies[m_nextSlot];
    m_nextSlot = (m_nextSlot + 1) % m_copies.size();
    slot = {image, pixels, revision, floatCopy(*pixels)};
    return slot.pixels.get();
  }

  std::unique_ptr<MemImage> KernelPixels::floatCopy(MemImage const& pixels)
  {
    ImageDescriptor descriptor = pixels.descriptor();
    descriptor.pixelType = PixelType::Float;
    std::unique_ptr<MemImage> copy = MemImage::create(descriptor);
    auto* const values = static_cast<TypedImage<float>*>(copy.get())->pointer();
    std::size_t const count = descriptor.numberOfElements();
    for (std::size_t i = 0; i < count; ++i)
      values[i] = static_cast<float>(pixels.valueDouble(i));
    return copy;
  }
} // namespace Tarvonix
