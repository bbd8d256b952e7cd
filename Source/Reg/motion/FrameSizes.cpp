// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/FrameSizes.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <fmt/format.h>

#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Frames named one by one in a refusal; further ones are counted.
    constexpr std::size_t kNamedFrames = 5;

    // The slice count appears only when it is above 1, so a 2-D frame reads as "68 × 64".
    std::string sizeText(ImageDescriptor const& d)
    {
      return d.slices > 1 ? fmt::format("{} × {} × {}", d.width, d.height, d.slices)
                          : fmt::format("{} × {}", d.width, d.height);
    }
  } // namespace

  std::string FrameSizes::mismatch(SharedImageSet const& sequence)
  {
    // Also keeps get(0) below from being asked for a frame of an empty sequence.
    if (sequence.size() < 2)
      return {};
    ImageDescriptor const& first = sequence.get(0)->descriptor();
    std::vector<std::string> named;
    std::size_t others = 0;
    for (int i = 1; i < sequence.size(); ++i)
    {
      ImageDescriptor const& d = sequence.get(i)->descriptor();
      if (d.isApprox(first, ImageDescriptor::CompareSize))
        continue;
      // The first five differing frames are named and later ones only counted, which bounds the
      // message: seven of them give five names and "(and 2 more frames of another size)". The
      // first mismatch is always named, so an empty list below means that no frame differed.
      if (named.size() < kNamedFrames)
        named.push_back(fmt::format("frame {} is {} pixels", i, sizeText(d)));
      else
        ++others;
    }
    if (named.empty())
      return {};
    std::string text = fmt::format("{}", fmt::join(named, ", "));
    if (others > 0)
      text += fmt::format(" (and {} more frame{} of another size)", others, others == 1 ? "" : "s");
    return fmt::format("{}, frame 0 {}: the frames are compared pixel by pixel and must all have one size", text,
                       sizeText(first));
  }
} // namespace Tarvonix
