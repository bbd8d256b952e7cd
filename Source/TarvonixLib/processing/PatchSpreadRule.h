// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace Tarvonix
{
  /// When the patch measures (LNCC, LC2) count a patch of one image (or of one channel) as constant, on the CPU and
  /// on the GPU alike: when the standard deviation of its values over the patch is at most `shareOfRange` of the
  /// image's range (its largest less its smallest finite value).
  ///
  /// The floor belongs to the image, not to the patch: a background that is nearly but not exactly constant, the
  /// rounding residue a resampling leaves (1e-15 to 1e-9 of the range), counts as constant on either device and at
  /// any scale of the values, while scanner noise (a percent of the range) is data. A floor relative to the patch's
  /// own values let residue count as structure, where single-precision sums could not resolve it and double ones
  /// cancelled to garbage. Single-precision sums resolve a patch's spread to some 1e-7 of the range: the share lies
  /// far above that and far below any structure of an image.
  struct PatchSpreadRule
  {
    static constexpr double shareOfRange = 1e-5;

    /// The standard deviation at or below which a patch of an image of `range` is constant.
    static constexpr double smallestDeviation(double range) { return shareOfRange * range; }
    /// Whether `count` values whose centred sum of squares Σ(v − mean)² is `centredSquares` vary more than a
    /// patch of an image of `range` must: n σ² > n (share · range)². False for NaN.
    static constexpr bool varies(double centredSquares, double count, double range)
    {
      double const deviation = smallestDeviation(range);
      return centredSquares > count * deviation * deviation;
    }
  };
} // namespace Tarvonix
