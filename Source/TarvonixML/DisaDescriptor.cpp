// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/DisaDescriptor.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Tarvonix::ML
{
  namespace
  {
    /// Linear voxel index of (x, y, z) with coordinates clamped into the volume.
    long long clampedIndex(Eigen::Vector3i const& n, int x, int y, int z)
    {
      x = std::clamp(x, 0, n.x() - 1);
      y = std::clamp(y, 0, n.y() - 1);
      z = std::clamp(z, 0, n.z() - 1);
      return (static_cast<long long>(z) * n.y() + y) * n.x() + x;
    }

    /// Channel 0 of `source` as a volume of one channel.
    Volume firstChannel(Volume const& source)
    {
      Volume result(source.size, 1, source.spacingMm);
      for (long long v = 0; v < source.voxels(); ++v)
        result.at(v, 0) = source.at(v, 0);
      return result;
    }

    /// Mean over the voxels of channel `c`, summed serially (the same whatever the number of threads).
    double channelMean(Volume const& volume, int c)
    {
      double sum = 0.0;
      for (long long v = 0; v < volume.voxels(); ++v)
        sum += volume.at(v, c);
      return volume.voxels() > 0 ? sum / static_cast<double>(volume.voxels()) : 0.0;
    }

    /// The trace-normalised structure tensor at scale σ into channels [offset, offset + 6) of `out`.
    void orientation(Volume const& intensity, double sigmaMm, Volume& out, int offset)
    {
      Volume smooth = intensity;
      gaussianSmooth(smooth, sigmaMm);
      Eigen::Vector3i const n = intensity.size;
      Volume tensor(n, 6, intensity.spacingMm);
      double const sqrt2 = std::sqrt(2.0);
#pragma omp parallel for schedule(static)
      for (int z = 0; z < n.z(); ++z)
        for (int y = 0; y < n.y(); ++y)
          for (int x = 0; x < n.x(); ++x)
          {
            Eigen::Vector3d g;
            g.x() = (smooth.at(clampedIndex(n, x + 1, y, z), 0) - smooth.at(clampedIndex(n, x - 1, y, z), 0)) /
                    (2.0 * intensity.spacingMm.x());
            g.y() = (smooth.at(clampedIndex(n, x, y + 1, z), 0) - smooth.at(clampedIndex(n, x, y - 1, z), 0)) /
                    (2.0 * intensity.spacingMm.y());
            g.z() = (smooth.at(clampedIndex(n, x, y, z + 1), 0) - smooth.at(clampedIndex(n, x, y, z - 1), 0)) /
                    (2.0 * intensity.spacingMm.z());
            long long const v = clampedIndex(n, x, y, z);
            std::array<double, 6> const t{g.x() * g.x(),         g.y() * g.y(),         g.z() * g.z(),
                                          sqrt2 * g.x() * g.y(), sqrt2 * g.x() * g.z(), sqrt2 * g.y() * g.z()};
            for (int c = 0; c < 6; ++c)
              tensor.at(v, c) = static_cast<float>(t[static_cast<std::size_t>(c)]);
          }
      gaussianSmooth(tensor, sigmaMm);
      double const meanTrace = channelMean(tensor, 0) + channelMean(tensor, 1) + channelMean(tensor, 2);
      double const floor = 1e-3 * meanTrace + 1e-30;
#pragma omp parallel for schedule(static)
      for (long long v = 0; v < tensor.voxels(); ++v)
      {
        double const trace = tensor.at(v, 0) + tensor.at(v, 1) + tensor.at(v, 2);
        for (int c = 0; c < 6; ++c)
          out.at(v, offset + c) = static_cast<float>(tensor.at(v, c) / (trace + floor));
      }
    }

    /// Self-similarity over the six axis neighbours at distance σ into channels [offset, offset + 6) of `out`.
    void selfSimilarity(Volume const& intensity, double sigmaMm, Volume& out, int offset)
    {
      Eigen::Vector3i const n = intensity.size;
      Volume distances(n, 6, intensity.spacingMm);
      std::array<Eigen::Vector3i, 6> offsets;
      for (int axis = 0; axis < 3; ++axis)
      {
        int const d = std::max(1, static_cast<int>(std::lround(sigmaMm / intensity.spacingMm[axis])));
        offsets[static_cast<std::size_t>(2 * axis)] = Eigen::Vector3i::Unit(axis) * d;
        offsets[static_cast<std::size_t>(2 * axis + 1)] = -Eigen::Vector3i::Unit(axis) * d;
      }
#pragma omp parallel for schedule(static)
      for (int z = 0; z < n.z(); ++z)
        for (int y = 0; y < n.y(); ++y)
          for (int x = 0; x < n.x(); ++x)
          {
            long long const v = clampedIndex(n, x, y, z);
            for (int k = 0; k < 6; ++k)
            {
              Eigen::Vector3i const r = offsets[static_cast<std::size_t>(k)];
              double const diff =
                  intensity.at(v, 0) - intensity.at(clampedIndex(n, x + r.x(), y + r.y(), z + r.z()), 0);
              distances.at(v, k) = static_cast<float>(diff * diff);
            }
          }
      gaussianSmooth(distances, sigmaMm);
      double meanDistance = 0.0;
      for (int k = 0; k < 6; ++k)
        meanDistance += channelMean(distances, k) / 6.0;
      double const floor = 1e-3 * meanDistance + 1e-30;
#pragma omp parallel for schedule(static)
      for (long long v = 0; v < distances.voxels(); ++v)
      {
        double variance = 0.0;
        for (int k = 0; k < 6; ++k)
          variance += distances.at(v, k) / 6.0;
        for (int k = 0; k < 6; ++k)
          out.at(v, offset + k) = static_cast<float>(std::exp(-distances.at(v, k) / (variance + floor)));
      }
    }
  } // namespace

  Volume DisaDescriptor::compute(Volume const& intensity) const
  {
    Volume const image = firstChannel(intensity);
    Volume result(image.size, channels, image.spacingMm);
    orientation(image, fineScaleMm, result, 0);
    orientation(image, coarseScaleMm, result, 6);
    selfSimilarity(image, fineScaleMm, result, 12);
    normaliseVoxels(result);
    return result;
  }

  void normaliseVoxels(Volume& volume)
  {
    int const c = volume.channels;
#pragma omp parallel for schedule(static)
    for (long long v = 0; v < volume.voxels(); ++v)
    {
      double norm = 0.0;
      for (int k = 0; k < c; ++k)
        norm += static_cast<double>(volume.at(v, k)) * volume.at(v, k);
      if (norm <= 0.0)
        continue;
      double const inverse = 1.0 / std::sqrt(norm);
      for (int k = 0; k < c; ++k)
        volume.at(v, k) = static_cast<float>(volume.at(v, k) * inverse);
    }
  }
} // namespace Tarvonix::ML
