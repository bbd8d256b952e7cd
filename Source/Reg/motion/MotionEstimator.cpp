// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/MotionEstimator.h"

#include "TarvonixLib/data/Table.h"
#include "TarvonixLib/image/TypedImage.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    /// Visits the (x, y) vector of every pixel whose two components are finite (a vector that is not a number or
    /// infinite is left out); nothing for a field without two channels.
    template <class Visit>
    void forEachVector(TypedImage<float> const& field, Visit&& visit)
    {
      int const channels = field.channels();
      if (channels < 2)
        return;
      std::size_t const pixels = field.descriptor().numberOfPixels();
      float const* v = field.pointer();
      // Channels of one pixel lie side by side, so the step of `channels` lands on the next
      // pixel's x and passes over channels beyond the second.
      for (std::size_t p = 0; p < pixels; ++p, v += channels)
        if (std::isfinite(v[0]) && std::isfinite(v[1]))
          visit(v[0], v[1]);
    }

    /// The values of one component (0 x, 1 y) larger than `threshold` in magnitude, in pixel order.
    std::vector<float> significantValues(TypedImage<float> const& field, int component, double threshold)
    {
      std::vector<float> values;
      forEachVector(field,
                    [&](float x, float y)
                    {
                      float const v = component == 0 ? x : y;
                      // The sign is kept and only this component is tested, so the x and y lists
                      // of one field can differ in length and stem from different pixels.
                      if (std::abs(static_cast<double>(v)) > threshold)
                        values.push_back(v);
                    });
      return values;
    }

    constexpr double kMedianThreshold = 0.1;
    constexpr int kModeBins = 32;

    double upperMedian(std::vector<float> values)
    {
      // With no values `middle` would be the end iterator, which must not be dereferenced.
      if (values.empty())
        return 0.0;
      auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
      // A partial sort is enough to put the right value at `middle`; it reorders the list, hence
      // the parameter by value. Four values 1, 2, 3, 4 give index 2, so 3 and not 2.5.
      std::nth_element(values.begin(), middle, values.end());
      return *middle;
    }

    double histogramMode(std::vector<float> const& values)
    {
      // Starting from the threshold on both sides keeps the width at 0.2 or more, so the division
      // by it below is sound even when all values are equal.
      double lo = -kMedianThreshold, hi = kMedianThreshold;
      for (float v : values)
      {
        lo = std::min(lo, static_cast<double>(v));
        hi = std::max(hi, static_cast<double>(v));
      }
      double const width = hi - lo;
      std::array<int, kModeBins> counts{};
      for (float v : values)
      {
        int const bin = static_cast<int>((v - lo) * kModeBins / width + 0.5);
        // The largest value can reach bin 32 and is clamped into 31. A single value 3.1 gives the
        // range -0.1 to 3.1, bin 31 and the result -0.1 + 31.5 * 0.1 = 3.05.
        ++counts[static_cast<std::size_t>(std::clamp(bin, 0, kModeBins - 1))];
      }
      auto const fullest = std::max_element(counts.begin(), counts.end()); // the first of equal counts
      // True only for an empty list; bin 0 would otherwise win and report about -0.097.
      if (*fullest == 0)
        return 0.0;
      return lo + (static_cast<double>(fullest - counts.begin()) + 0.5) * width / kModeBins;
    }
  } // namespace

  int MotionEstimator::estimatorsOf(int estimatorMode)
  {
    switch (estimatorMode)
    {
    case 0:
      return Mean;
    case 1:
      return Median;
    case 2:
      return Mode;
    case 3:
      return Mean | Median | Mode;
    default:
      return 0;
    }
  }

  Eigen::Vector2d MotionEstimator::mean(TypedImage<float> const& field)
  {
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    std::size_t count = 0;
    forEachVector(field,
                  [&](float x, float y)
                  {
                    // One moving component admits the whole vector, unlike the median and mode:
                    // (0.5, 0) and (0, 0.3) average to (0.25, 0.15), while their median is (0.5,
                    // 0.3).
                    if (std::abs(static_cast<double>(x)) > 0.01 || std::abs(static_cast<double>(y)) > 0.01)
                    {
                      sum += Eigen::Vector2d(x, y);
                      ++count;
                    }
                  });
    return count == 0 ? Eigen::Vector2d::Zero() : Eigen::Vector2d(sum / static_cast<double>(count));
  }

  Eigen::Vector2d MotionEstimator::median(TypedImage<float> const& field)
  {
    // The components are reduced separately, so the resulting vector need not occur at any pixel.
    return {upperMedian(significantValues(field, 0, kMedianThreshold)),
            upperMedian(significantValues(field, 1, kMedianThreshold))};
  }

  Eigen::Vector2d MotionEstimator::mode(TypedImage<float> const& field)
  {
    return {histogramMode(significantValues(field, 0, kMedianThreshold)),
            histogramMode(significantValues(field, 1, kMedianThreshold))};
  }

  void MotionEstimator::appendEstimates(Table& table, TypedImage<float> const& field, int estimatorMode)
  {
    // Without this return the estimators would append zeros, which read like a field at rest.
    if (field.channels() < 2)
      return;
    int const chosen = estimatorsOf(estimatorMode);
    struct Estimate
    {
      char const* name;
      Eigen::Vector2d value;
    };
    // Each estimate is computed once and kept, because the x entries of all estimators precede the
    // first y entry.
    std::vector<Estimate> estimates;
    if (chosen & Mean)
      estimates.push_back({"Mean", mean(field)});
    if (chosen & Median)
      estimates.push_back({"Median", median(field)});
    if (chosen & Mode)
      estimates.push_back({"Mode", mode(field)});
    for (Estimate const& e : estimates)
      table.add(std::string("Motion X ") + e.name, e.value.x());
    for (Estimate const& e : estimates)
      table.add(std::string("Motion Y ") + e.name, e.value.y());
  }
} // namespace Tarvonix
