// SPDX-License-Identifier: Apache-2.0
#include "App/run/ImageGeometryCheck.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <fmt/format.h>

#include <cmath>

namespace Tarvonix::App
{
  // Walks the frames of an image set and returns a message for the first implausible spacing,
  // extent or pose, or an empty string. Each axis has its spacing tested before its extent, and
  // the pose comes after all three axes. Null frames are skipped.
  std::string ImageGeometryCheck::problem(SharedImageSet const& set, std::string const& name)
  {
    constexpr char axes[] = {'x', 'y', 'z'};
    for (int i = 0; i < set.size(); ++i)
    {
      SharedImage const* image = set.get(i);
      if (!image)
        continue;
      std::string const where = set.size() > 1 ? fmt::format("{} (frame {})", name, i) : name;
      ImageDescriptor const& d = image->descriptor();
      int const sizes[] = {d.width, d.height, d.slices};
      for (int axis = 0; axis < 3; ++axis)
      {
        double const spacing = d.spacing[axis];
        if (!std::isfinite(spacing) || !(spacing > 0.0) || spacing > kMaxSpacingMm)
          return fmt::format("{} has a voxel spacing of {:g} mm along {}; a spacing must be finite, above 0 and at "
                             "most {:g} mm",
                             where, spacing, axes[axis], kMaxSpacingMm);
        // A spacing of 1e5 mm passes the test above, but with 200 voxels it extends 2e7 mm and is
        // refused here.
        if (double const extent = spacing * sizes[axis]; extent > kMaxExtentMm)
          return fmt::format("{} extends {:g} mm along {}; an image may extend at most {:g} mm", where, extent,
                             axes[axis], kMaxExtentMm);
      }
      if (!image->matrix().allFinite())
        return fmt::format("{} has a pose that is not finite", where);
    }
    return {};
  }
} // namespace Tarvonix::App
