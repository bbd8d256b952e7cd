// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/FiniteVoxels.h"

#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace Tarvonix
{
  // Turns the choice of channels into a start, a stride and a count for scan. A 10 × 10 × 4 image
  // with two channels gives stride 2 and 400 values for the first channel, and stride 1 and 800
  // values for all channels.
  FiniteVoxels FiniteVoxels::of(MemImage const& image, bool asFloat, Channels channels)
  {
    // Widened before multiplying: 2048 × 2048 × 1024 voxels are 2^32, more than an int holds.
    std::int64_t const pixels = static_cast<std::int64_t>(image.width()) * image.height() * image.slices();
    // Channel 0 is every `stride`-th element; all channels are every element.
    if (channels == Channels::First)
      return scan(image, asFloat, 0, image.channels(), pixels);
    return scan(image, asFloat, 0, 1, pixels * image.channels());
  }

  FiniteVoxels FiniteVoxels::ofChannel(MemImage const& image, int channel, bool asFloat)
  {
    // The empty result has a finite count of 0, so refusal reports it as an image without a finite
    // voxel.
    if (channel < 0 || channel >= image.channels())
      return {};
    std::int64_t const pixels = static_cast<std::int64_t>(image.width()) * image.height() * image.slices();
    return scan(image, asFloat, channel, image.channels(), pixels);
  }

  std::pair<double, double> FiniteVoxels::robustRange(MemImage const& image, bool asFloat)
  {
    constexpr std::int64_t kMostSamples = 1 << 20;
    std::int64_t const voxels = static_cast<std::int64_t>(image.width()) * image.height() * image.slices();
    // 512 × 512 × 512 voxels are 2^27, which gives a stride of 128 and 2^20 samples. The lower
    // bound of 1 keeps the loop below advancing on small images.
    std::int64_t const stride = std::max<std::int64_t>(1, voxels / kMostSamples);
    // Used only for its test of a value; the counts it gathers are discarded.
    FiniteVoxels judge;
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(voxels / stride + 1));
    for (std::int64_t i = 0; i < voxels; i += stride)
    {
      double const v = image.valueDouble(static_cast<std::size_t>(i * image.channels()));
      if (judge.countsAsFinite(v, asFloat))
        values.push_back(v);
    }
    // Also protects the index computation below, where size() - 1 would wrap around for an empty
    // vector.
    if (values.empty())
      return {0.0, 0.0};
    auto const at = [&values](double share)
    {
      // The rank is rounded down: of 1000 values, the 1st percentile is index 9 (from 9.99) and
      // the 99th is index 989 (from 989.01).
      auto const k = static_cast<std::ptrdiff_t>(std::floor(share * static_cast<double>(values.size() - 1)));
      // Puts the k-th smallest value in its place without sorting the rest. It reorders the
      // vector, which does not affect the second call, since the rank depends only on the values
      // present.
      std::nth_element(values.begin(), values.begin() + k, values.end());
      return values[static_cast<std::size_t>(k)];
    };
    double const low = at(0.01);
    return {low, at(0.99)};
  }

  FiniteVoxels FiniteVoxels::scan(MemImage const& image, bool asFloat, std::ptrdiff_t first, std::ptrdiff_t stride,
                                  std::int64_t count)
  {
    FiniteVoxels voxels;
    // Starting from an inverted infinite range lets the first finite value set both ends. These
    // bounds reach the members only if a finite value was found.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    double sum = 0.0;
    bool const typed = visitPixelType(image.type(),
                                      [&](auto tag)
                                      {
                                        using T = typename decltype(tag)::type;
                                        // A mismatch is reported before any value is counted, so
                                        // the fallback below starts from untouched counters.
                                        auto const* const typedImage = dynamic_cast<TypedImage<T> const*>(&image);
                                        if (!typedImage)
                                          return false;
                                        T const* const data = typedImage->pointer();
                                        for (std::int64_t i = 0; i < count; ++i)
                                        {
                                          auto const v = static_cast<double>(data[first + i * stride]);
                                          // Integers skip the test: they are finite, and even
                                          // 64-bit ones lie far inside the float range.
                                          if constexpr (!std::is_integral_v<T>)
                                            if (!voxels.countsAsFinite(v, asFloat))
                                              continue;
                                          lo = std::min(lo, v);
                                          hi = std::max(hi, v);
                                          sum += v;
                                        }
                                        return true;
                                      });
    if (!typed)
    {
      // An image stored otherwise than its type says: read value by value.
      for (std::int64_t i = 0; i < count; ++i)
      {
        double const v = image.valueDouble(static_cast<std::size_t>(first + i * stride));
        if (!voxels.countsAsFinite(v, asFloat))
          continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
      }
    }
    // Each of the count values is either accepted or counted once as not finite, so the difference
    // is the number accepted.
    voxels.m_finite = count - voxels.m_nonFinite;
    if (voxels.m_finite > 0)
    {
      voxels.m_minimum = lo;
      voxels.m_maximum = hi;
      double const mean = sum / static_cast<double>(voxels.m_finite);
      // Rounding can push the mean just outside the range (three values of 0.1 average to slightly
      // more than 0.1), hence the clamp. Two values of 1e308 overflow the sum, and the middle of
      // the range is used instead; halving each end before adding keeps that from overflowing too.
      voxels.m_mean = std::isfinite(mean) ? std::clamp(mean, lo, hi) : 0.5 * lo + 0.5 * hi;
    }
    return voxels;
  }

  bool FiniteVoxels::countsAsFinite(double value, bool asFloat)
  {
    if (!std::isfinite(value))
    {
      ++m_nonFinite;
      return false;
    }
    // 1e300 becomes infinite as a float and is counted here. A tiny value such as 1e-300 becomes 0
    // and still counts as finite; singlePrecisionRefusal deals with that case.
    if (asFloat && !std::isfinite(static_cast<float>(value)))
    {
      ++m_nonFinite;
      ++m_beyondFloat;
      m_largestBeyondFloat = std::max(m_largestBeyondFloat, std::abs(value));
      return false;
    }
    return true;
  }

  double FiniteVoxels::largestMagnitude() const
  {
    // The largest magnitude sits at one end of the range: for -5 to 3 it is 5.
    return std::max(std::abs(m_minimum), std::abs(m_maximum));
  }

  std::string FiniteVoxels::refusal(std::string const& name) const
  {
    // Voxels beyond the float range are left out as infinite; when that leaves nothing to compare, they are the cause.
    if (m_beyondFloat > 0 && (m_finite == 0 || isConstant()))
      return fmt::format("the {} image holds values up to {:g}, beyond the float range ({:g}) in which a measure on "
                         "the GPU reads it",
                         name, m_largestBeyondFloat, static_cast<double>(std::numeric_limits<float>::max()));
    // Must precede the test for a constant image, which is also true when there is no finite voxel
    // because both bounds are then 0.
    if (m_finite == 0)
      return fmt::format("the {} image has no finite voxel", name);
    if (isConstant())
      return fmt::format("the {} image is constant (every finite voxel is {:g})", name, m_minimum);
    return {};
  }

  std::string FiniteVoxels::singlePrecisionRefusal(MemImage const& image, std::string const& name)
  {
    // Scanned in the stored precision, because values this small would already be lost after a
    // conversion to float.
    FiniteVoxels const stored = of(image);
    double const largest = stored.largestMagnitude();
    // Images without a finite voxel or holding only zeros are left to refusal, which has its own
    // words for them.
    if (stored.finiteCount() == 0 || largest == 0.0)
      return {};
    // For a floating-point type, min() is the smallest positive normal value, not the most
    // negative one.
    if (largest < static_cast<double>(std::numeric_limits<float>::min()))
      return fmt::format("the {} image holds values no larger than {:g}, below the single precision (at least {:g}) "
                         "in which the GPU reads it",
                         name, largest, static_cast<double>(std::numeric_limits<float>::min()));
    return {};
  }
} // namespace Tarvonix
