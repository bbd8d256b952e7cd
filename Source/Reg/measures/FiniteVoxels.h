// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace Tarvonix
{
  class MemImage;

  /// What the finite voxels of channel 0 (or of every channel) of an image hold: how many there are, how many are
  /// not (not-a-number or infinite, which every measure leaves out as if they lay outside the image), and the range
  /// of the finite ones, in stored values. The one scan of an image's values that the measures make (for their
  /// checks, their value ranges and their power-of-two scales, see `UnitIntensityRange`, `SinglePrecisionScale`).
  /// Integer images are all finite; a floating-point image is read once.
  class TARVONIX_REG_EXPORT FiniteVoxels
  {
  public:
    /// Which values of each voxel a scan reads.
    enum class Channels
    {
      First, ///< channel 0: the intensity the measures compare
      All,   ///< every channel, counted as values of their own
    };

    /// The finite voxels of `image` (its `channels`); with `asFloat`, as a measure sees them that reads the image in
    /// single precision (a GPU measure: double images reach it as floats), where values beyond the float range are
    /// infinite.
    static FiniteVoxels of(MemImage const& image, bool asFloat = false, Channels channels = Channels::First);
    /// As `of`, of channel `channel` alone (an LC2 image's gradient channel); nothing for a channel it lacks.
    static FiniteVoxels ofChannel(MemImage const& image, int channel, bool asFloat = false);
    /// The 1st and 99th percentiles of the finite values of channel 0 (stored values; with `asFloat` as single
    /// precision reads them), taken from at most about a million voxels spread evenly over the image: where most
    /// values lie, which a few outliers (an interpolation's overshoot, a hot voxel) do not move. (0, 0) without a
    /// finite voxel.
    static std::pair<double, double> robustRange(MemImage const& image, bool asFloat = false);

    /// Counted in values: voxels times channels for `Channels::All`.
    std::int64_t finiteCount() const { return m_finite; }
    /// With `asFloat`: the voxels finite in the image's own precision that single precision turns infinite (a double
    /// image's 1e300), and the largest magnitude among them; 0 otherwise. They count as not finite as well.
    std::int64_t beyondFloatCount() const { return m_beyondFloat; }
    double largestBeyondFloat() const { return m_largestBeyondFloat; }
    std::int64_t nonFiniteCount() const { return m_nonFinite; }
    /// The smallest and largest finite value (both 0 without a finite voxel).
    double minimum() const { return m_minimum; }
    double maximum() const { return m_maximum; }
    /// The mean of the finite values (0 without one; the middle of their range where their sum overflows).
    double mean() const { return m_mean; }
    /// The largest magnitude of a finite value.
    double largestMagnitude() const;
    /// Whether the finite voxels hold one value (also for one voxel, or none).
    bool isConstant() const { return !(m_maximum > m_minimum); }

    /// Why a measure cannot compare image `name` ("fixed", "moving") in words: "the fixed image holds values up to
    /// 9e+299, beyond the float range (3.40282e+38) in which a measure on the GPU reads it" (read `asFloat`, where the
    /// voxels beyond it, left out as infinite, leave no finite voxel or one value), "the fixed image has no finite
    /// voxel" or "the fixed image is constant (every finite voxel is 0)"; empty when it has two finite values.
    std::string refusal(std::string const& name) const;

    /// Why image `name` read in single precision (as a GPU measure reads a double image) has no two values when its
    /// finite values all lie below the smallest normal float ("the moving image holds values no larger than 1e-300,
    /// below the single precision (at least 1.17549e-38) in which the GPU reads it"); empty otherwise. Values beyond
    /// the float range are `refusal`'s to name.
    static std::string singlePrecisionRefusal(MemImage const& image, std::string const& name);

  private:
    /// The `count` values from element `first` on, `stride` elements apart.
    static FiniteVoxels scan(MemImage const& image, bool asFloat, std::ptrdiff_t first, std::ptrdiff_t stride,
                             std::int64_t count);
    /// Counts `value` as not finite (and, read `asFloat`, as beyond the float range) where it is; true otherwise.
    bool countsAsFinite(double value, bool asFloat);

    std::int64_t m_finite = 0;
    std::int64_t m_nonFinite = 0;
    std::int64_t m_beyondFloat = 0;
    double m_largestBeyondFloat = 0.0;
    double m_minimum = 0.0;
    double m_maximum = 0.0;
    double m_mean = 0.0;
  };
} // namespace Tarvonix
