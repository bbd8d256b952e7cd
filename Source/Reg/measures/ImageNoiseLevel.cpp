// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/ImageNoiseLevel.h"

#include "TarvonixLib/image/MemImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Median of |N(0, 1)|.
    constexpr double kMedianOfAbsoluteNormal = 0.6744897501960817;

    /// Replaces `values` (extents `size`, x fastest) by its second difference along `axis`; the two border layers
    /// of that axis become not-a-number, as does every difference that reads one.
    void secondDifference(std::vector<double>& values, std::array<std::int64_t, 3> const& size, int axis)
    {
      std::array<std::int64_t, 3> const stride{1, size[0], size[0] * size[1]};
      std::int64_t const step = stride[axis];
      std::int64_t const extent = size[axis];
      std::vector<double> const source = values;
      double const nan = std::numeric_limits<double>::quiet_NaN();
      for (std::size_t i = 0; i < values.size(); ++i)
      {
        auto const index = static_cast<std::int64_t>(i);
        std::int64_t const along = (index / step) % extent;
        values[i] = along == 0 || along + 1 == extent ? nan : source[i - step] - 2.0 * source[i] + source[i + step];
      }
    }

    /// Replaces `values` by `pick` of each value and its two neighbours along `axis`; the border layers of that axis
    /// keep what they hold (their residues are not finite and never count).
    template <typename Pick>
    void extremeOfThree(std::vector<double>& values, std::array<std::int64_t, 3> const& size, int axis, Pick pick)
    {
      std::array<std::int64_t, 3> const stride{1, size[0], size[0] * size[1]};
      std::int64_t const step = stride[axis];
      std::int64_t const extent = size[axis];
      std::vector<double> const source = values;
      for (std::size_t i = 0; i < values.size(); ++i)
      {
        auto const index = static_cast<std::int64_t>(i);
        std::int64_t const along = (index / step) % extent;
        if (along > 0 && along + 1 < extent)
          values[i] = pick(pick(source[i - step], source[i]), source[i + step]);
      }
    }

    /// The spread, as a share of the scale of the values, up to which a voxel's neighbourhood counts as flat.
    constexpr double kFlatShare = 1e-6;
    /// Images of at most this many distinct finite values hold no noise the estimate can tell.
    constexpr std::size_t kFewValues = 16;

    /// The 99.9th percentile of the finite values' magnitudes (of at most about a million of them, spread evenly).
    double magnitudeScale(std::vector<double> const& values)
    {
      std::size_t const stride = std::max<std::size_t>(1, values.size() >> 20);
      std::vector<double> magnitudes;
      magnitudes.reserve(values.size() / stride + 1);
      for (std::size_t i = 0; i < values.size(); i += stride)
        if (std::isfinite(values[i]))
          magnitudes.push_back(std::abs(values[i]));
      if (magnitudes.empty())
        return 0.0;
      auto const at = magnitudes.begin() +
                      static_cast<std::ptrdiff_t>(std::floor(0.999 * static_cast<double>(magnitudes.size() - 1)));
      std::nth_element(magnitudes.begin(), at, magnitudes.end());
      return *at;
    }

    /// Whether the finite values take at most `kFewValues` distinct values.
    bool hasFewValues(std::vector<double> const& values)
    {
      std::vector<double> seen;
      for (double const v : values)
        if (std::isfinite(v) && std::find(seen.begin(), seen.end(), v) == seen.end())
        {
          if (seen.size() == kFewValues)
            return false;
          seen.push_back(v);
        }
      return true;
    }
  } // namespace

  ImageNoiseLevel::Estimate ImageNoiseLevel::estimate(MemImage const& image)
  {
    std::array<std::int64_t, 3> const size{image.width(), image.height(), image.slices()};
    std::int64_t const voxels = size[0] * size[1] * size[2];
    if (voxels <= 0)
      return {};
    int const channels = image.channels();
    std::vector<double> original(static_cast<std::size_t>(voxels));
    for (std::int64_t i = 0; i < voxels; ++i)
    {
      double const v = image.valueDouble(static_cast<std::size_t>(i * channels));
      original[static_cast<std::size_t>(i)] = std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
    }
    // Voxels of at most this spread count as flat: a background left holding round-off (values of 1e-13 after a
    // resampling) has no noise of its own to tell. The scale is the 99.9th percentile of the magnitudes, which a few
    // hot voxels do not move.
    double const flatSpread = kFlatShare * magnitudeScale(original);
    // An image of few values (a label map, a mask, a coarse quantisation) holds edges and no noise: the residues at
    // its edges are of the size of its steps, and would read as noise.
    if (hasFewValues(original))
      return {};
    std::vector<double> values = original;
    std::vector<double> lowest = values;
    std::vector<double> highest = values;
    int axes = 0;
    for (int axis = 0; axis < 3; ++axis)
      if (size[axis] >= 3)
      {
        secondDifference(values, size, axis);
        extremeOfThree(lowest, size, axis, [](double a, double b) { return std::min(a, b); });
        extremeOfThree(highest, size, axis, [](double a, double b) { return std::max(a, b); });
        ++axes;
      }
    if (axes == 0)
      return {};
    // The residues of values near the largest double may overflow: they count as not finite.
    std::vector<double> residues;
    std::vector<double> varying;
    residues.reserve(values.size());
    varying.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      if (std::isfinite(values[i]) && highest[i] - lowest[i] > flatSpread)
      {
        residues.push_back(std::abs(values[i]));
        varying.push_back(original[i]);
      }
    if (residues.empty())
      return {};
    auto const kth = [](std::vector<double>& v, double share)
    {
      auto const at = v.begin() + static_cast<std::ptrdiff_t>(std::floor(share * static_cast<double>(v.size() - 1)));
      std::nth_element(v.begin(), at, v.end());
      return *at;
    };
    Estimate found;
    found.noise = kth(residues, 0.5) / (kMedianOfAbsoluteNormal * std::pow(6.0, 0.5 * axes));
    found.bulkLow = kth(varying, 0.01);
    found.bulkHigh = kth(varying, 0.99);
    return found;
  }

  double ImageNoiseLevel::of(MemImage const& image)
  {
    return estimate(image).noise;
  }
} // namespace Tarvonix
