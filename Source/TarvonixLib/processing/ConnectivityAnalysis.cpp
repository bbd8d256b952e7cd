// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/ConnectivityAnalysis.h"

#include "TarvonixCore/Log.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace Tarvonix::ConnectivityAnalysis
{
  namespace
  {
    // Labels connected regions with a stack-based flood fill. The requested connectivity becomes a
    // list of neighbour offsets, and a scan over the voxels starts a fill at each foreground voxel
    // that has no number yet. The output image doubles as the visited map, so no further buffer is
    // needed for that.
    struct Offset
    {
      int dx, dy, dz;
    };

    /// The neighbour offsets of a connectivity: those with at most 1, 2 or 3 non-zero coordinates.
    std::vector<Offset> neighbourhood(int connectivity)
    {
      // The three limits give 6 face neighbours, 12 more across edges (18), and 8 more across
      // corners (26).
      int const maxNonZero = connectivity == 6 ? 1 : connectivity == 18 ? 2 : 3;
      std::vector<Offset> offsets;
      for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
          {
            // Each coordinate is −1, 0 or 1, so the sum of magnitudes counts the non-zero ones:
            // (1, −1, 0) gives 2 and is skipped for connectivity 6.
            int const nonZero = std::abs(dx) + std::abs(dy) + std::abs(dz);
            if (nonZero > 0 && nonZero <= maxNonZero)
              offsets.push_back({dx, dy, dz});
          }
      return offsets;
    }
  } // namespace

  int computeConnectedComponents(TypedImage<unsigned char> const& labels, TypedImage<unsigned char>& components,
                                 int connectivity)
  {
    if (connectivity != 6 && connectivity != 18 && connectivity != 26)
    {
      Log::write(Log::Error, "ConnectivityAnalysis", "Connectivity {} is none of 6, 18 and 26", connectivity);
      return -1;
    }
    Eigen::Vector3i const size = labels.descriptor().size();
    // The fill below writes one byte per voxel of `labels`, so the sizes must agree before
    // anything is written.
    if (components.descriptor().size() != size || components.descriptor().channels != 1)
    {
      Log::write(Log::Error, "ConnectivityAnalysis",
                 "The component image must have the label map's size and one channel");
      return -1;
    }
    std::vector<Offset> const offsets = neighbourhood(connectivity);
    int const inChannels = labels.descriptor().channels;
    unsigned char const* in = labels.pointer();
    unsigned char* out = components.pointer();
    std::int64_t const sliceSize = std::int64_t{size.x()} * size.y();
    std::int64_t const count = sliceSize * size.z();
    // Zero means both background and not yet visited. `labels` and `components` must not share
    // pixels, as this would erase the input.
    std::fill(out, out + count, 0);

    // Flood fill from the first unvisited voxel of each component, so that numbers follow the scan order.
    std::vector<std::int64_t> stack;
    int found = 0;
    for (std::int64_t start = 0; start < count; ++start)
    {
      if (in[start * inChannels] == 0 || out[start] != 0)
        continue;
      // Tested before counting up, so 255 components still succeed and the 256th fails.
      if (found == std::numeric_limits<unsigned char>::max())
      {
        Log::write(Log::Error, "ConnectivityAnalysis", "More than 255 connected components: they cannot be numbered");
        return -1;
      }
      auto const label = static_cast<unsigned char>(++found);
      // A voxel is numbered when it is pushed, not when it is popped, so it enters the stack at
      // most once.
      out[start] = label;
      stack.assign(1, start);
      while (!stack.empty())
      {
        std::int64_t const index = stack.back();
        stack.pop_back();
        // Splits the linear index into coordinates. For a 4 × 3 slice, index 17 gives z = 17 / 12
        // = 1, y = 5 / 4 = 1 and x = 17 % 4 = 1.
        int const z = static_cast<int>(index / sliceSize);
        int const y = static_cast<int>((index % sliceSize) / size.x());
        int const x = static_cast<int>(index % size.x());
        for (Offset const& o : offsets)
        {
          int const nx = x + o.dx, ny = y + o.dy, nz = z + o.dz;
          // Checked on coordinates because a linear index would wrap: stepping right from the end
          // of a row would land on the next row.
          if (nx < 0 || ny < 0 || nz < 0 || nx >= size.x() || ny >= size.y() || nz >= size.z())
            continue;
          std::int64_t const neighbour = nz * sliceSize + std::int64_t{ny} * size.x() + nx;
          if (in[neighbour * inChannels] != 0 && out[neighbour] == 0)
          {
            out[neighbour] = label;
            stack.push_back(neighbour);
          }
        }
      }
    }
    return found;
  }
} // namespace Tarvonix::ConnectivityAnalysis
