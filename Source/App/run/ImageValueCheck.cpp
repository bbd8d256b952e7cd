// SPDX-License-Identifier: Apache-2.0
#include "App/run/ImageValueCheck.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

namespace Tarvonix::App
{
  namespace
  {
    /// Whether one of the voxels of `image` is finite as an original value (stored values through shift and scale).
    bool hasFiniteVoxel(MemImage const& image)
    {
      ImageDescriptor const& d = image.descriptor();
      std::size_t const count = d.numberOfElements();
      // Picks the element type at run time and runs the lambda with it, so the loop reads the
      // buffer as that type.
      return visitPixelType(d.pixelType,
                            [&](auto tag)
                            {
                              using T = typename decltype(tag)::type;
                              auto const* values = static_cast<T const*>(image.data());
                              for (std::size_t i = 0; i < count; ++i)
                              {
                                double stored = 0.0;
                                if constexpr (std::is_same_v<T, Eigen::half>)
                                  stored = static_cast<float>(values[i]);
                                else
                                  stored = static_cast<double>(values[i]);
                                // Tested after shift and scale, because a finite stored value can
                                // still map to one that is not finite.
                                if (std::isfinite(d.storedToOriginal(stored)))
                                  return true;
                              }
                              return false;
                            });
    }
  } // namespace

  // Returns a message for the first frame without a finite voxel and does not look at later ones.
  std::string ImageValueCheck::problem(SharedImageSet const& set, std::string const& name)
  {
    for (int i = 0; i < set.size(); ++i)
    {
      SharedImage const* image = set.get(i);
      MemImage const* pixels = image ? image->mem() : nullptr;
      // Frames that are null, have no pixels in main memory or have no elements are skipped, not
      // refused.
      if (!pixels || pixels->descriptor().numberOfElements() == 0)
        continue;
      bool const integer = isIntegerPixelType(pixels->descriptor().pixelType);
      // Integers are finite as stored, so converting 0 shows whether the shift and scale keep them
      // so; 0 need not occur in the image. If that result is not finite, the voxels are scanned
      // like those of a floating-point image.
      if ((integer && std::isfinite(pixels->descriptor().storedToOriginal(0.0))) || hasFiniteVoxel(*pixels))
        continue;
      std::string const where = set.size() > 1 ? fmt::format("{} (frame {})", name, i) : name;
      return fmt::format("{} has no finite voxel (all are NaN or infinite)", where);
    }
    return {};
  }
} // namespace Tarvonix::App
