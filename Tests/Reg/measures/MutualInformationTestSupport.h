// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "MeasureTestSupport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasureMI.h"

#include "TarvonixLib/data/Mask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Tarvonix::Testing
{
  /// A joint histogram as plain counts, index b1 + bins1 · b2.
  struct Counts
  {
    int bins1 = 0;
    int bins2 = 0;
    std::vector<std::uint64_t> values;

    std::uint64_t total() const
    {
      std::uint64_t sum = 0;
      for (auto v : values)
        sum += v;
      return sum;
    }
    std::uint64_t at(int b1, int b2) const { return values[static_cast<std::size_t>(b1 + bins1 * b2)]; }
    bool operator==(Counts const&) const = default;
  };

  /// The counts of a measure's joint histogram (its CPU copy, read back when needed).
  inline Counts countsOf(SimilarityMeasureMI const& measure)
  {
    Counts c;
    SharedImage* joint = measure.histogramJoint();
    if (!joint || !joint->mem())
      return c;
    auto const& image = static_cast<TypedImage<unsigned int> const&>(*joint->mem());
    c.bins1 = image.width();
    c.bins2 = image.height();
    for (int b2 = 0; b2 < c.bins2; ++b2)
      for (int b1 = 0; b1 < c.bins1; ++b1)
        c.values.push_back(image.value(b1, b2));
    return c;
  }

  /// Sum of |a − b| over the cells; a pair counted in another cell adds 2.
  inline std::uint64_t l1Distance(Counts const& a, Counts const& b)
  {
    std::uint64_t d = 0;
    for (std::size_t i = 0; i < std::min(a.values.size(), b.values.size()); ++i)
      d += a.values[i] > b.values[i] ? a.values[i] - b.values[i] : b.values[i] - a.values[i];
    return d;
  }

  /// The bin of the general pass, written out plainly.
  inline int generalBin(double v, double lo, double hi, int bins)
  {
    if (!(hi > lo))
      return 0;
    double const b = std::floor((v - lo) / ((hi - lo) / bins));
    return static_cast<int>(std::clamp(b, 0.0, static_cast<double>(bins - 1)));
  }

  /// The range the general pass bins an image over: the values it holds, whatever its pixel type.
  inline std::pair<double, double> generalRange(MemImage const& image)
  {
    return image.minMax(0);
  }

  /// One fixed pixel as the general pass sees it: its moving position and both intensities.
  struct PixelPair
  {
    Eigen::Vector3i fixedPixel;
    Eigen::Vector3d p;
    double s1 = 0.0;
    double s2 = 0.0;
  };

  /// The pairs the general pass counts (inside the moving image as the measure defines it, masks applied),
  /// evaluated pixel after pixel in one thread.
  inline std::vector<PixelPair> enteringPairs(SharedImage& fixedImage, SharedImage& movingImage,
                                              ImageTransformer const* transformer, bool useMasks = true)
  {
    MemImage const& fixed = *fixedImage.mem();
    MemImage const& moving = *movingImage.mem();
    std::vector<PixelPair> pairs;
    for (int z = 0; z < fixed.slices(); ++z)
      for (int y = 0; y < fixed.height(); ++y)
        for (int x = 0; x < fixed.width(); ++x)
        {
          PixelPair pair{{x, y, z}, Eigen::Vector3d(x, y, z), fixed.valueDouble(x, y, z), 0.0};
          Eigen::Vector3i voxel(x, y, z);
          if (transformer)
          {
            pair.p = transformer->getMovingCoord(Eigen::Vector3d(x, y, z));
            Eigen::Vector3d const& p = pair.p;
            bool const inside = p.x() >= 0 && p.x() < moving.width() && p.y() >= 0 && p.y() < moving.height() &&
                                (moving.slices() == 1 || (p.z() >= 0 && p.z() < moving.slices()));
            if (!inside)
              continue;
            pair.s2 = moving.interpolatedValue(p);
            voxel = Eigen::Vector3i(int(p.x()), int(p.y()), moving.slices() == 1 ? 0 : int(p.z()));
          }
          else
            pair.s2 = moving.valueDouble(x, y, z);
          if (useMasks && fixedImage.mask() && fixedImage.mask()->maskValue({x, y, z}, float(pair.s1)) == 0.0f)
            continue;
          if (useMasks && movingImage.mask() && movingImage.mask()->maskValue(voxel, float(pair.s2)) == 0.0f)
            continue;
          pairs.push_back(pair);
        }
    return pairs;
  }

  /// The joint histogram of the general pass over the given ranges.
  inline Counts binnedCounts(std::vector<PixelPair> const& pairs, std::pair<double, double> const& range1,
                             std::pair<double, double> const& range2, int bins1, int bins2)
  {
    Counts c{bins1, bins2, std::vector<std::uint64_t>(static_cast<std::size_t>(bins1) * bins2, 0)};
    for (PixelPair const& pair : pairs)
    {
      int const b1 = generalBin(pair.s1, range1.first, range1.second, bins1);
      int const b2 = generalBin(pair.s2, range2.first, range2.second, bins2);
      ++c.values[static_cast<std::size_t>(b1 + bins1 * b2)];
    }
    return c;
  }

  /// −Σ p ln p of counts.
  inline double entropyOf(std::vector<double> const& counts)
  {
    double total = 0.0;
    for (double c : counts)
      total += c;
    double h = 0.0;
    for (double c : counts)
      if (c > 0.0)
        h -= c / total * std::log(c / total);
    return h;
  }
} // namespace Tarvonix::Testing
