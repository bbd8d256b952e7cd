// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/KernelPixels.h"

#include "Reg/measures/PixelTypeSet.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  // Gives a CPU measure pixels that its kernels can read. Pixels of a kernel type, or of a type
  // the measures refuse, pass through uncopied; others are looked up among the kept float copies
  // and converted by `floatCopy` on a miss. A copy counts as a hit only for the same image object,
  // pixel object and revision, because it does not follow later changes to its source. The
  // returned pointer stays owned by the image or by this object.
  MemImage const* KernelPixels::of(SharedImage* image, std::string const& name, std::string& failure)
  {
    MemImage const* const pixels = image ? image->mem() : nullptr;
    // A type the measures do not take (half floats) stays as it is, for their refusal to name it.
    if (!pixels || PixelTypeSet::cpuKernels().contains(pixels->type()) ||
        !PixelTypeSet::cpuMeasures().contains(pixels->type()))
      return pixels;
    std::uint64_t const revision = image->revision();
    for (Copy const& copy : m_copies)
      if (copy.image == image && copy.source == pixels && copy.revision == revision && copy.pixels)
        return copy.pixels.get();
    double beyondFloat = 0.0;
    std::unique_ptr<MemImage> copy = floatCopy(*pixels, beyondFloat);
    if (!copy)
    {
      // `failure` is written on this path alone; the null returned for a missing image leaves it
      // as it was passed in.
      failure = fmt::format("the {} image holds values up to {:g}, beyond the float range ({:g}) in which a measure "
                            "on the CPU reads it",
                            name, beyondFloat, static_cast<double>(std::numeric_limits<float>::max()));
      return nullptr;
    }
    Copy& slot = m_copies[m_nextSlot];
    m_nextSlot = (m_nextSlot + 1) % m_copies.size();
    slot = {image, pixels, revision, std::move(copy)};
    return slot.pixels.get();
  }

  std::unique_ptr<MemImage> KernelPixels::floatCopy(MemImage const& pixels, double& beyondFloat)
  {
    ImageDescriptor descriptor = pixels.descriptor();
    descriptor.pixelType = PixelType::Float;
    std::unique_ptr<MemImage> copy = MemImage::create(descriptor);
    auto* const values = static_cast<TypedImage<float>*>(copy.get())->pointer();
    std::size_t const count = descriptor.numberOfElements();
    constexpr double kLargestFloat = std::numeric_limits<float>::max();
    beyondFloat = 0.0;
    for (std::size_t i = 0; i < count; ++i)
    {
      double const value = pixels.valueDouble(i);
      // Infinities and NaN have float counterparts, so they pass; a finite 1e39 exceeds about
      // 3.4e38 and counts. The loop runs to the end so that the largest magnitude is reported, not
      // the first.
      if (std::isfinite(value) && std::abs(value) > kLargestFloat)
        beyondFloat = std::max(beyondFloat, std::abs(value));
      values[i] = static_cast<float>(value);
    }
    if (beyondFloat > 0.0)
      return nullptr;
    return copy;
  }
} // namespace Tarvonix
