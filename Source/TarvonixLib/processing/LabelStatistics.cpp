// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/LabelStatistics.h"

#include <array>

namespace Tarvonix::LabelStatistics
{
  // Tallies all labels in a single pass into a table indexed by label value, then copies out the
  // occupied entries, which gives increasing label order.
  std::vector<LabelBounds> computeBounds(TypedImage<unsigned char> const& labels)
  {
    std::array<LabelBounds, 256> all{};
    Eigen::Vector3i const size = labels.descriptor().size();
    int const channels = labels.descriptor().channels;
    unsigned char const* value = labels.pointer();
    // The pointer advances once per x step, so this nesting must follow the storage order.
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x, value += channels)
        {
          if (*value == 0)
            continue;
          LabelBounds& entry = all[*value];
          Eigen::Vector3i const at(x, y, z);
          // The first voxel seeds both corners, as the zero default would hold lower at 0: x = 7,
          // then 5, gives 5 to 7. The count must therefore rise last.
          entry.lower = entry.voxels == 0 ? at : Eigen::Vector3i(entry.lower.cwiseMin(at));
          entry.upper = entry.voxels == 0 ? at : Eigen::Vector3i(entry.upper.cwiseMax(at));
          ++entry.voxels;
        }
    std::vector<LabelBounds> present;
    for (int label = 1; label < 256; ++label)
      if (all[static_cast<std::size_t>(label)].voxels > 0)
      {
        present.push_back(all[static_cast<std::size_t>(label)]);
        present.back().label = label;
      }
    return present;
  }
} // namespace Tarvonix::LabelStatistics
