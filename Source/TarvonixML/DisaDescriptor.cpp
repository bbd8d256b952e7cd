// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/DisaDescriptor.h"

#include "TarvonixLib/processing/ImageSampling.h"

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

    /// Mean over the voxels of channel `c` whose value is finite (the others are left out), summed serially (the
    /// same whatever the number of threads); 0 without any.
    double channelMean(Volume const& volume, int c)
    {
      double sum = 0.0;
      long long count = 0;
      for (long long v = 0; v < volume.voxels(); ++v)
        if (float const value = volume.at(v, c); std::isfinite(value))
        {
          sum += value;
          ++count;
        }
      return count > 0 ? sum / static_cast<double>(count) : 0.0;
    }

    /// Structure at scale σ into channels [offset, offset + 3) of `out`: with w = t / (t + floor) the strength of
    /// the structure tensor T (trace t) and a = (3 tr(T²) / t² − 1) / 2 its anisotropy (0 isotropic, 1 one
    /// direction): w · a, w · (1 − a) and the gradient strength relative to the local intensity variation,
    /// g / (1 + g) with g = |∇I| σ / √(mean patch distance). All three are invariant to rotations and to a · I + b.
    void structure(Volume const& intensity, double sigmaMm, Volume const& variation, Volume& out, int offset)
    {
      Volume smooth = intensity;
      gaussianSmooth(smooth, sigmaMm);
      Eigen::Vector3i const n = intensity.size;
      Volume tensor(n, 7, intensity.spacingMm);
#pragma omp parallel for schedule(static)                                                                              \
    num_threads(ImageSampling::loopThreads(intensity.voxels(), DisaDescriptor::kGradientWork))
      for (int z = 0; z < n.z(); ++z)
        for (int y = 0; y < n.y(); ++y)
          for (int x = 0; x < n.x(); ++x)
          {
            Eigen::Vector3d g;
            g.x() = (smooth.at(clampedIndex(n, x + 1, y, z), 0) - smooth.at(clampedIndex(n, x - 1, y, z), 0)) /
                    (2.0 * intensity.spacingMm.x());
            g.y() = (smooth.at(clampedIndex(n, x, y + 1, z), 0) - smooth.at(clampedIndex(n, x, y - 1, z), 0)) /
                    (2.0 * intensity.spacingMm.y());
            g.z() = n.z() > 1
                        ? (smooth.at(clampedIndex(n, x, y, z + 1), 0) - smooth.at(clampedIndex(n, x, y, z - 1), 0)) /
                              (2.0 * intensity.spacingMm.z())
                        : 0.0;
            long long const v = clampedIndex(n, x, y, z);
            std::array<double, 7> const t{g.x() * g.x(), g.y() * g.y(), g.z() * g.z(), g.x() * g.y(),
                                          g.x() * g.z(), g.y() * g.z(), g.norm()};
            for (int c = 0; c < 7; ++c)
              tensor.at(v, c) = static_cast<float>(t[static_cast<std::size_t>(c)]);
          }
      gaussianSmooth(tensor, sigmaMm);
      double const meanTrace = channelMean(tensor, 0) + channelMean(tensor, 1) + channelMean(tensor, 2);
      double const floor = 0.1 * meanTrace + 1e-30;
      double const variationFloor = 0.1 * channelMean(variation, 0) + 1e-30;
#pragma omp parallel for schedule(static)                                                                              \
    num_threads(ImageSampling::loopThreads(tensor.voxels(), DisaDescriptor::kTensorShapeWork))
      for (long long v = 0; v < tensor.voxels(); ++v)
      {
        Eigen::Matrix3d T;
        T << tensor.at(v, 0), tensor.at(v, 3), tensor.at(v, 4), tensor.at(v, 3), tensor.at(v, 1), tensor.at(v, 5),
            tensor.at(v, 4), tensor.at(v, 5), tensor.at(v, 2);
        double const trace = T.trace();
        double const weight = trace / (trace + floor);
        double const anisotropy =
            trace > 0.0 ? std::clamp((3.0 * (T * T).trace() / (trace * trace) - 1.0) / 2.0, 0.0, 1.0) : 0.0;
        double const g = tensor.at(v, 6) * sigmaMm / std::sqrt(variation.at(v, 0) + variationFloor);
        out.at(v, offset) = static_cast<float>(weight * anisotropy);
        out.at(v, offset + 1) = static_cast<float>(weight * (1.0 - anisotropy));
        out.at(v, offset + 2) = static_cast<float>(weight * g / (1.0 + g));
      }
    }

    /// The Gaussian-weighted patch distance to the six axis neighbours at distance r, averaged over them:
    /// Gσ ∗ mean_k (I(x) − I(x + r e_k))², an (almost) rotation-invariant measure of the variation at that range.
    Volume patchDistance(Volume const& intensity, double radiusMm, double sigmaMm)
    {
      Eigen::Vector3i const n = intensity.size;
      Volume distance(n, 1, intensity.spacingMm);
      std::array<Eigen::Vector3i, 6> offsets;
      for (int axis = 0; axis < 3; ++axis)
      {
        int const d =
            n[axis] > 1 ? std::max(1, static_cast<int>(std::lround(radiusMm / intensity.spacingMm[axis]))) : 0;
        offsets[static_cast<std::size_t>(2 * axis)] = Eigen::Vector3i::Unit(axis) * d;
        offsets[static_cast<std::size_t>(2 * axis + 1)] = -Eigen::Vector3i::Unit(axis) * d;
      }
#pragma omp parallel for schedule(static)                                                                              \
    num_threads(ImageSampling::loopThreads(intensity.voxels(), DisaDescriptor::kPatchDistanceWork))
      for (int z = 0; z < n.z(); ++z)
        for (int y = 0; y < n.y(); ++y)
          for (int x = 0; x < n.x(); ++x)
          {
            long long const v = clampedIndex(n, x, y, z);
            double sum = 0.0;
            for (Eigen::Vector3i const& r : offsets)
            {
              double const diff =
                  intensity.at(v, 0) - intensity.at(clampedIndex(n, x + r.x(), y + r.y(), z + r.z()), 0);
              sum += diff * diff;
            }
            distance.at(v, 0) = static_cast<float>(sum / 6.0);
          }
      gaussianSmooth(distance, sigmaMm);
      return distance;
    }
  } // namespace

  Volume DisaDescriptor::compute(Volume const& intensity) const
  {
    Volume const image = firstChannel(intensity);
    Volume result(image.size, channels, image.spacingMm);
    Volume const nearDistance = patchDistance(image, fineScaleMm, fineScaleMm);
    Volume const farDistance = patchDistance(image, coarseScaleMm, fineScaleMm);
    structure(image, fineScaleMm, nearDistance, result, 0);
    structure(image, coarseScaleMm, farDistance, result, 3);

    // Self-similarity over two ranges: exp(−D / V) with V the sum of both distances, weighted by V / (V + floor)
    // so that flat regions (constant background, no data) fade to 0.
    double const floor = 0.1 * (channelMean(nearDistance, 0) + channelMean(farDistance, 0)) + 1e-30;
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(result.voxels(), kSelfSimilarityWork))
    for (long long v = 0; v < result.voxels(); ++v)
    {
      double const near = nearDistance.at(v, 0);
      double const far = farDistance.at(v, 0);
      double const variation = near + far;
      double const weight = variation / (variation + floor);
      double const scale = variation + 1e-6 * floor;
      result.at(v, 6) = static_cast<float>(weight * std::exp(-near / scale));
      result.at(v, 7) = static_cast<float>(weight * std::exp(-far / scale));
    }
    normaliseVoxels(result);
    return result;
  }

  void normaliseVoxels(Volume& volume)
  {
    int const c = volume.channels;
#pragma omp parallel for schedule(static)                                                                              \
    num_threads(ImageSampling::loopThreads(c* volume.voxels(), kNormaliseWorkPerValue))
    for (long long v = 0; v < volume.voxels(); ++v)
    {
      double norm = 0.0;
      for (int k = 0; k < c; ++k)
        norm += static_cast<double>(volume.at(v, k)) * volume.at(v, k);
      // Vectors shorter than 1 (weak structure) keep their length, so that they do not become as strong as edges.
      if (norm <= 1.0)
        continue;
      double const inverse = 1.0 / std::sqrt(norm);
      for (int k = 0; k < c; ++k)
        volume.at(v, k) = static_cast<float>(volume.at(v, k) * inverse);
    }
  }
} // namespace Tarvonix::ML
