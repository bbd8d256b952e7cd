// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "MeasureTestSupport.h"

#include "TarvonixLib/processing/PatchSpreadRule.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>

namespace Tarvonix::Testing
{
  /// A float image of `channels` channels whose value at (x, y, z, c) is `value(x, y, z, c)`.
  inline std::unique_ptr<SharedImage> makeChannels(Eigen::Vector3i const& size, int channels,
                                                   std::function<double(int, int, int, int)> const& value,
                                                   Eigen::Vector3d const& spacing = Eigen::Vector3d::Ones())
  {
    auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), channels);
    image->setSpacing(spacing, true);
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          for (int c = 0; c < channels; ++c)
            image->setValue(static_cast<float>(value(x, y, z, c)), x, y, z, c);
    return std::make_unique<SharedImage>(std::move(image));
  }

  /// An independent copy of the pixels (and the spacing) of an image.
  inline std::unique_ptr<SharedImage> copyOf(SharedImage const& image)
  {
    return std::make_unique<SharedImage>(image.mem()->clone());
  }

  /// A volume or image and its gradient-magnitude-like second channel: the two-channel image LC2 regresses on.
  inline std::unique_ptr<SharedImage> intensityAndGradient(Eigen::Vector3i const& size, unsigned seed)
  {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    return makeChannels(size, 2,
                        [&](int x, int y, int z, int c)
                        {
                          double const i = smoothPattern(x, y, z);
                          double const g = std::abs(std::cos(0.7 * x + 0.3 * z)) * 0.3 + std::abs(std::sin(0.45 * y));
                          return (c == 0 ? i : 0.5 * g) + noise(random);
                        });
  }

  /// An ultrasound-like image of a two-channel image: a mix of its channels, `noise` and a bias that varies slowly.
  inline std::unique_ptr<SharedImage> ultrasoundLike(SharedImage const& multi, double noise, unsigned seed)
  {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> n(-noise, noise);
    MemImage const& m = *multi.mem();
    return makeChannels(m.descriptor().size(), 1,
                        [&](int x, int y, int z, int)
                        {
                          double const i = m.valueDouble(x, y, z, 0);
                          double const g = m.valueDouble(x, y, z, 1);
                          return 0.2 + 0.3 * i + 0.9 * g + 0.02 * std::sin(0.05 * x) + n(random);
                        });
  }

  /// A copy of an image moved by whole pixels: the value at (x, y, z) is the source's at (x + dx, y + dy, z + dz),
  /// clamped at the border.
  inline std::unique_ptr<SharedImage> shifted(SharedImage const& source, Eigen::Vector3i const& by)
  {
    MemImage const& m = *source.mem();
    Eigen::Vector3i const size = m.descriptor().size();
    return makeChannels(size, m.channels(),
                        [&](int x, int y, int z, int c)
                        {
                          Eigen::Vector3i const q = (Eigen::Vector3i(x, y, z) + by)
                                                        .cwiseMax(Eigen::Vector3i::Zero())
                                                        .cwiseMin(size - Eigen::Vector3i::Ones());
                          return m.valueDouble(q.x(), q.y(), q.z(), c);
                        });
  }

  /// The largest less the smallest finite value of channel 0: the range a patch's spread is judged against.
  inline double finiteRange(MemImage const& image)
  {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    Eigen::Vector3i const size = image.descriptor().size();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          if (double const v = image.valueDouble(x, y, z, 0); std::isfinite(v))
          {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
    return hi >= lo ? hi - lo : 0.0;
  }

  /// LNCC as the GPU shaders define it, evaluated plainly in double precision on one grid (no masks, no weights):
  /// the reference for the volumes, which the CPU measure does not evaluate. A patch in which B or A varies by no more
  /// than `PatchSpreadRule` of its image's range counts for nothing.
  inline double lnccReference(MemImage const& fixed, MemImage const& moving, int p, bool absCorr, bool weighting)
  {
    double const smallestB = PatchSpreadRule::smallestDeviation(finiteRange(fixed));
    double const smallestA = PatchSpreadRule::smallestDeviation(finiteRange(moving));
    Eigen::Vector3i const size = fixed.descriptor().size();
    bool const volume = size.z() > 1;
    int const pz = volume ? p : 0;
    long long const side = 2LL * p + 1;
    double const needed = static_cast<double>((volume ? side * side * side : side * side) / 2);
    double weighted = 0.0;
    double weights = 0.0;
    for (int z = pz; z < size.z() - pz; ++z)
      for (int y = p; y < size.y() - p; ++y)
        for (int x = p; x < size.x() - p; ++x)
        {
          if (fixed.valueDouble(x, y, z, 0) == 0.0)
            continue;
          double sb = 0, sa = 0, sbb = 0, saa = 0, sba = 0, n = 0;
          for (int dz = -pz; dz <= pz; ++dz)
            for (int dy = -p; dy <= p; ++dy)
              for (int dx = -p; dx <= p; ++dx)
              {
                double const a = moving.valueDouble(x + dx, y + dy, z + dz, 0);
                if (a == 0.0)
                  continue;
                double const b = fixed.valueDouble(x + dx, y + dy, z + dz, 0);
                sb += b;
                sa += a;
                sbb += b * b;
                saa += a * a;
                sba += b * a;
                n += 1.0;
              }
          if (!(n > needed))
            continue;
          double const vb = sbb - sb * sb / n;
          double const va = saa - sa * sa / n;
          if (!(vb > n * smallestB * smallestB) || !(va > n * smallestA * smallestA))
            continue;
          double ncc = std::clamp((sba - sb * sa / n) / std::sqrt(vb * va), -1.0, 1.0);
          if (absCorr)
            ncc = std::abs(ncc);
          double const w = weighting ? std::sqrt(va) : 1.0;
          weighted += ncc * w;
          weights += w;
        }
    return weights > 0.0 ? weighted / weights : 0.0;
  }
} // namespace Tarvonix::Testing
