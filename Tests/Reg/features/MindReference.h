// SPDX-License-Identifier: Apache-2.0
#pragma once

// The CPU reference of the MIND descriptors, written from the formula rather than from the shader: Gaussian
// smoothing of 3 weights per axis, patch distances sampled trilinearly (clamped to the edge, as GL samples a
// texture) on the full-resolution volume at the centres of the coarse grid, the mean distance V clamped to
// [0.001, 1000] times the median of its positive values, and exp(-D / V).

#include "Reg/features/MINDDescriptorAlgorithm.h"

#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/image/MemImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace Tarvonix::Testing
{
  /// A volume of doubles, x fastest.
  struct Volume
  {
    Eigen::Vector3i size;
    std::vector<double> values;

    double at(int x, int y, int z) const
    {
      x = std::clamp(x, 0, size.x() - 1);
      y = std::clamp(y, 0, size.y() - 1);
      z = std::clamp(z, 0, size.z() - 1);
      return values[(static_cast<std::size_t>(z) * size.y() + y) * size.x() + x];
    }
    /// Trilinear at a continuous voxel position (voxel centres at integers), clamped to the edge.
    double sample(Eigen::Vector3d const& p) const
    {
      Eigen::Vector3d const f = p.array().floor();
      Eigen::Vector3d const t = p - f;
      int const x = static_cast<int>(f.x()), y = static_cast<int>(f.y()), z = static_cast<int>(f.z());
      double result = 0.0;
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i)
            result += (i ? t.x() : 1.0 - t.x()) * (j ? t.y() : 1.0 - t.y()) * (k ? t.z() : 1.0 - t.z()) *
                      at(x + i, y + j, z + k);
      return result;
    }
  };

  inline Volume volumeOf(MemImage const& image)
  {
    ImageDescriptor const& d = image.descriptor();
    Volume v{d.size(), std::vector<double>(d.numberOfPixels())};
    for (std::size_t i = 0; i < v.values.size(); ++i)
      v.values[i] = d.storedToOriginal(image.valueDouble(i * static_cast<std::size_t>(d.channels)));
    return v;
  }

  inline Volume smoothed(Volume const& input)
  {
    // Size 3 with the derived deviation (size - 1) / 4 = 0.5 voxels, as setKernelSize(3, -1.0) chooses.
    std::vector<float> const weights = GlSmoothingFilter::gaussianWeights(3, 0.5);
    int const r = static_cast<int>(weights.size() / 2);
    Volume current = input;
    for (int axis = 0; axis < 3; ++axis)
    {
      Volume next = current;
      for (int z = 0; z < input.size.z(); ++z)
        for (int y = 0; y < input.size.y(); ++y)
          for (int x = 0; x < input.size.x(); ++x)
          {
            double sum = 0.0;
            for (int k = -r; k <= r; ++k)
            {
              Eigen::Vector3i p(x, y, z);
              p[axis] += k;
              sum += weights[static_cast<std::size_t>(k + r)] * current.at(p.x(), p.y(), p.z());
            }
            next.values[(static_cast<std::size_t>(z) * input.size.y() + y) * input.size.x() + x] = sum;
          }
      current = std::move(next);
    }
    return current;
  }

  /// The twelve descriptor channels on a grid of `gridSize`, channel-interleaved like the algorithm's output.
  /// `order` gives the row of the offset table behind each channel (the table's own order by default).
  inline std::vector<double> mindReference(MemImage const& input, Eigen::Vector3i const& gridSize, int radius, int step,
                                           std::array<int, 12> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})
  {
    Volume const volume = smoothed(volumeOf(input));
    auto const& table = MINDDescriptorAlgorithm::offsets();
    std::size_t const voxels = static_cast<std::size_t>(gridSize.prod());
    std::vector<double> distances(voxels * 12), variance(voxels, 0.0);
    double const n = std::pow(2.0 * radius + 1.0, 3.0);
    for (int z = 0; z < gridSize.z(); ++z)
      for (int y = 0; y < gridSize.y(); ++y)
        for (int x = 0; x < gridSize.x(); ++x)
        {
          std::size_t const voxel = (static_cast<std::size_t>(z) * gridSize.y() + y) * gridSize.x() + x;
          // The centre of the coarse voxel in continuous input voxel coordinates.
          Eigen::Vector3d const centre = ((Eigen::Vector3d(x, y, z).array() + 0.5) / gridSize.cast<double>().array() *
                                              volume.size.cast<double>().array() -
                                          0.5)
                                             .matrix();
          for (int c = 0; c < 12; ++c)
          {
            auto const& [a, b] = table[static_cast<std::size_t>(order[static_cast<std::size_t>(c)])];
            Eigen::Vector3d const pa = centre + step * (a - Eigen::Vector3i::Ones()).cast<double>();
            Eigen::Vector3d const pb = centre + step * (b - Eigen::Vector3i::Ones()).cast<double>();
            double sum = 0.0;
            for (int k = -radius; k <= radius; ++k)
              for (int j = -radius; j <= radius; ++j)
                for (int i = -radius; i <= radius; ++i)
                {
                  Eigen::Vector3d const p(i, j, k);
                  double const d = volume.sample(pa + p) - volume.sample(pb + p);
                  sum += d * d;
                }
            distances[voxel * 12 + c] = sum / n;
            variance[voxel] += sum / n / 12.0;
          }
        }
    // The median of the positive values of V; the floor relative to the values' typical magnitude, the 99.9th
    // percentile of the non-zero ones.
    std::vector<double> positive;
    for (double v : variance)
      if (v > 0.0)
        positive.push_back(v);
    std::sort(positive.begin(), positive.end());
    double const mean = positive.empty() ? 0.0 : positive[positive.size() / 2];
    std::vector<double> magnitudes;
    for (double v : volumeOf(input).values)
      if (v != 0.0)
        magnitudes.push_back(std::abs(v));
    std::sort(magnitudes.begin(), magnitudes.end());
    double const typical =
        magnitudes.empty() ? 0.0 : magnitudes[static_cast<std::size_t>(0.999 * static_cast<double>(magnitudes.size() - 1))];
    double const floor = typical > 0.0 ? MINDDescriptorAlgorithm::kMinimumRelativeVariance * typical * typical
                                       : static_cast<double>(std::numeric_limits<float>::min());
    double const lo = std::max(0.001 * mean, floor);
    double const hi = std::max(1000.0 * mean, lo);
    for (std::size_t voxel = 0; voxel < voxels; ++voxel)
      for (int c = 0; c < 12; ++c)
      {
        double& d = distances[voxel * 12 + static_cast<std::size_t>(c)];
        d = std::exp(-d / std::clamp(variance[voxel], lo, hi));
      }
    return distances;
  }
} // namespace Tarvonix::Testing
