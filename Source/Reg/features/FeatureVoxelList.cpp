// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/FeatureVoxelList.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

namespace Tarvonix
{
  // Scans the focused moving image once and collects the voxels that take part, with their
  // weights. List and total grow in the same branch, so the sum covers exactly the kept entries;
  // an empty set returns all counts at zero.
  FeatureVoxelList FeatureVoxelList::build(SharedImageSet const& moving, SharedImageSet const* weight, double threshold)
  {
    FeatureVoxelList list;
    if (moving.empty())
      return list;
    ImageDescriptor const& d = moving.get(-1)->descriptor();
    int const w = d.width, h = d.height, slices = d.slices;
    list.voxelCount = d.numberOfPixels();

    float const* weights = nullptr;
    if (weight && !weight->empty())
    {
      auto const* typed = dynamic_cast<TypedImage<float> const*>(weight->mem(-1));
      if (typed && typed->descriptor().channels == 1 && typed->descriptor().numberOfPixels() == list.voxelCount)
        weights = typed->pointer();
    }

    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
          std::size_t const index = (static_cast<std::size_t>(z) * h + y) * w + x;
          double const v = weights ? static_cast<double>(weights[index]) : 1.0;
          // A weight equal to the threshold is kept, and a NaN fails the comparison and is
          // dropped. Without weights, a threshold above 1 keeps nothing.
          if (threshold <= v)
          {
            list.entries.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                    static_cast<std::uint32_t>(z), static_cast<float>(v)});
            list.totalWeight += v;
          }
        }
    return list;
  }

  int FeatureVoxelList::sparsityPercent() const
  {
    // Avoids dividing by zero when no image was scanned.
    if (voxelCount == 0)
      return 0;
    float const kept = static_cast<float>(entries.size()) * 100.0f / static_cast<float>(voxelCount);
    // The cast truncates: 125 kept of 1000 voxels is 12.5 percent, so 87.5 becomes 87.
    return static_cast<int>(100.0f - kept);
  }
} // namespace Tarvonix
