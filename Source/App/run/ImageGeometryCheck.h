// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace Tarvonix
{
  class SharedImageSet;
} // namespace Tarvonix

namespace Tarvonix::App
{
  /// Refuses input images whose geometry no scanner makes, before a run that could only fail on them: a measure
  /// sampling a grid of 1e30 mm voxels sees no overlap at any pose and would score a constant.
  class ImageGeometryCheck
  {
  public:
    /// Largest voxel spacing taken, in millimetres.
    static constexpr double kMaxSpacingMm = 1e6;
    /// Largest extent (voxels × spacing) along an axis, in millimetres.
    static constexpr double kMaxExtentMm = 1e7;

    /// Why the images of `set` (read from `name`) cannot be registered: a spacing that is not finite and
    /// positive or above `kMaxSpacingMm`, an extent above `kMaxExtentMm`, a pose that is not finite; empty when
    /// every image is plausible.
    static std::string problem(SharedImageSet const& set, std::string const& name);
  };
} // namespace Tarvonix::App
