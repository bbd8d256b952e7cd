// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/image/ImageDescriptor.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  /// The map from an image's stored values to the values in its units (value = stored / scale − shift, the
  /// descriptor's intensity scaling, which a file reader sets from the file's slope and intercept). Measures that
  /// compare the values themselves (SAD, SSD) read both images through it, so that an integer image stored with a
  /// slope compares as the values it stands for. Kept as two numbers for the voxel loops.
  struct IntensityUnits
  {
    double scale = 1.0;
    double shift = 0.0;

    static IntensityUnits of(ImageDescriptor const& descriptor) { return {descriptor.scale, descriptor.shift}; }

    /// The value in the image's units of a stored (or interpolated stored) value.
    double operator()(double stored) const { return stored / scale - shift; }
    /// d value / d stored: what a derivative with respect to stored values is multiplied by.
    double slope() const { return 1.0 / scale; }
    /// The largest magnitude in units of values stored between `lowest` and `highest` (a linear map takes its
    /// extremes to the ends of the range).
    double largestMagnitude(double lowest, double highest) const;
    bool isIdentity() const { return scale == 1.0 && shift == 0.0; }
  };

  inline double IntensityUnits::largestMagnitude(double lowest, double highest) const
  {
    return std::max(std::abs((*this)(lowest)), std::abs((*this)(highest)));
  }
} // namespace Tarvonix
