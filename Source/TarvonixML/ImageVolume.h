// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/VolumeFilters.h"

#include <memory>

namespace Tarvonix
{
  class MemImage;
  template <class T>
  class TypedImage;
} // namespace Tarvonix

namespace Tarvonix::ML
{
  /// The image's original values (stored / scale − shift) with its size, channels and spacing.
  Volume volumeOf(MemImage const& image);
  /// `volumeOf`: an element is a value converted to float, a 20th of a light element (`ImageSampling::loopThreads`).
  inline constexpr double kConversionWork = 0.05;
  /// A float image (shift 0, scale 1) of the volume, with `metric` as the spacing's flag.
  std::unique_ptr<TypedImage<float>> imageOf(Volume const& volume, bool metric);
} // namespace Tarvonix::ML
