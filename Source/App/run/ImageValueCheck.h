// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace Tarvonix
{
  class SharedImageSet;
} // namespace Tarvonix

namespace Tarvonix::App
{
  /// Refuses input images whose voxels hold nothing to compare, before a run that could only fail on them: an image
  /// whose voxels are all NaN or infinite leaves every measure and every force without a single sample.
  class ImageValueCheck
  {
  public:
    /// Why the images of `set` (read from `name`) cannot be registered: an image without a finite voxel; empty when
    /// every image has one. Integer images pass without a look at their voxels; the others are read up to their
    /// first finite voxel, so that an ordinary image costs a single read.
    static std::string problem(SharedImageSet const& set, std::string const& name);
  };
} // namespace Tarvonix::App
