// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/DistanceTransform.h"

#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

namespace Tarvonix::DistanceTransform
{
  namespace
  {
    constexpr std::string_view g_distanceTransformCategory = "DistanceTransform";

    struct Step
    {
      int dx, dy, dz;
      float lengthMm;
    };

    /// The neighbour offsets that precede a voxel in raster order (z, then y, then x), each with its length in
    /// millimetres: the forward pass reads these, the backward pass their mirror images. The large mask keeps
    /// only offsets whose components have no common divisor, since the others are sums of shorter steps.
    std::vector<Step> forwardSteps(bool largeMask, Eigen::Vector3d const& spacing, bool flat)
    {
      int const r = largeMask ? 2 : 1;
      std::vector<Step> steps;
      for (int dz = flat ? 0 : -r; dz <= 0; ++dz)
        for (int dy = -r; dy <= r; ++dy)
          for (int dx = -r; dx <= r; ++dx)
          {
            bool const precedes = dz < 0 || (dz == 0 && (dy < 0 || (dy == 0 && dx < 0)));
            if (!precedes || std::gcd(std::gcd(std::abs(dx), std::abs(dy)), std::abs(dz)) != 1)
              continue;
            double const length = Eigen::Vector3d(dx * spacing.x(), dy * spacing.y(), dz * spacing.z()).norm();
            steps.push_back({dx, dy, dz, static_cast<float>(length)});
          }
      return steps;
    }

    /// Chamfer distances to the voxels where `seed` is true, in place in `distance` (0 on seeds).
    void propagate(std::vector<float>& distance, std::vector<bool> const& seed, Eigen::Vector3i const& size,
                   std::vector<Step> const& steps)
    {
      float const far = std::numeric_limits<float>::max();
      for (std::size_t i = 0; i < distance.size(); ++i)
        distance[i] = seed[i] ? 0.0f : far;
      long const w = size.x(), h = size.y(), d = size.z();
      auto const pass = [&](int sign)
      {
        long const z0 = sign > 0 ? 0 : d - 1, y0 = sign > 0 ? 0 : h - 1, x0 = sign > 0 ? 0 : w - 1;
        for (long z = z0; z >= 0 && z < d; z += sign)
          for (long y = y0; y >= 0 && y < h; y += sign)
            for (long x = x0; x >= 0 && x < w; x += sign)
            {
              float& here = distance[static_cast<std::size_t>((z * h + y) * w + x)];
              if (here == 0.0f)
                continue;
              for (Step const& s : steps)
              {
                long const nx = x + sign * s.dx, ny = y + sign * s.dy, nz = z + sign * s.dz;
                if (nx < 0 || ny < 0 || nz < 0 || nx >= w || ny >= h || nz >= d)
                  continue;
                float const there = distance[static_cast<std::size_t>((nz * h + ny) * w + nx)];
                if (there != far && there + s.lengthMm < here)
                  here = there + s.lengthMm;
              }
            }
      };
      pass(+1);
      pass(-1);
    }
    /// Exact Euclidean distances to the voxels where `seed` is true, in place in `distance` (0 on seeds): the
    /// separable transform of Felzenszwalb and Huttenlocher (2012), one lower-envelope pass per axis over squared
    /// distances, with the axis's spacing.
    void propagateExact(std::vector<float>& distance, std::vector<bool> const& seed, Eigen::Vector3i const& size,
                        Eigen::Vector3d const& spacing)
    {
      double const far = std::numeric_limits<double>::max() / 4.0;
      std::vector<double> squared(distance.size());
      for (std::size_t i = 0; i < distance.size(); ++i)
        squared[i] = seed[i] ? 0.0 : far;
      long const w = size.x(), h = size.y(), d = size.z();
      long const strides[3] = {1, w, w * h};
      for (int axis = 0; axis < 3; ++axis)
      {
        long const n = size[axis];
        if (n < 2)
          continue;
        double const s2 = spacing[axis] * spacing[axis];
        long const lines = static_cast<long>(distance.size()) / n;
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(lines* n, kExactWorkPerVoxel))
        for (long line = 0; line < lines; ++line)
        {
          // The first voxel of the line: all voxels with coordinate 0 along the axis, enumerated in raster order.
          long start = 0;
          if (axis == 0)
            start = line * w;
          else if (axis == 1)
            start = (line / w) * w * h + (line % w);
          else
            start = line;
          long const stride = strides[axis];
          std::vector<double> f(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
          std::vector<long> v(static_cast<std::size_t>(n));
          std::vector<double> z(static_cast<std::size_t>(n + 1));
          for (long i = 0; i < n; ++i)
            f[static_cast<std::size_t>(i)] = squared[static_cast<std::size_t>(start + i * stride)];
          // Lower envelope of the parabolas s2 (q - i)^2 + f(i) over the finite samples.
          long k = -1;
          for (long q = 0; q < n; ++q)
          {
            if (f[static_cast<std::size_t>(q)] >= far)
              continue;
            double cut = -std::numeric_limits<double>::infinity();
            while (k >= 0)
            {
              long const p = v[static_cast<std::size_t>(k)];
              cut = ((f[static_cast<std::size_t>(q)] + s2 * q * q) - (f[static_cast<std::size_t>(p)] + s2 * p * p)) /
                    (2.0 * s2 * (q - p));
              if (cut > z[static_cast<std::size_t>(k)])
                break;
              --k;
            }
            ++k;
            v[static_cast<std::size_t>(k)] = q;
            z[static_cast<std::size_t>(k)] = k == 0 ? -std::numeric_limits<double>::infinity() : cut;
            z[static_cast<std::size_t>(k + 1)] = std::numeric_limits<double>::infinity();
          }
          if (k < 0)
            continue; // no finite sample on this line yet
          long j = 0;
          for (long q = 0; q < n; ++q)
          {
            while (z[static_cast<std::size_t>(j + 1)] < q)
              ++j;
            long const p = v[static_cast<std::size_t>(j)];
            out[static_cast<std::size_t>(q)] = s2 * (q - p) * (q - p) + f[static_cast<std::size_t>(p)];
          }
          for (long i = 0; i < n; ++i)
            squared[static_cast<std::size_t>(start + i * stride)] = out[static_cast<std::size_t>(i)];
        }
        (void)d;
      }
      for (std::size_t i = 0; i < distance.size(); ++i)
        distance[i] = static_cast<float>(std::sqrt(squared[i]));
    }

    using Propagation = std::function<void(std::vector<float>&, std::vector<bool> const&, ImageDescriptor const&)>;

    /// The distance core shared by the transforms: selects the mask's voxels, propagates distances to them and,
    /// for signed maps, the depth of the mask's voxels below its surface.
    std::unique_ptr<TypedImage<float>> computeWith(TypedImage<unsigned char> const& mask, bool signedDistance,
                                                   int label, Propagation const& propagation)
    {
      ImageDescriptor const& d = mask.descriptor();
      if (!d.isValid() || d.channels < 1)
      {
        Log::write(Log::Error, g_distanceTransformCategory, "Cannot compute a distance map of a mask without pixels");
        return nullptr;
      }
      std::size_t const voxels = d.numberOfPixels();
      std::vector<bool> inside(voxels);
      bool any = false;
      unsigned char const* values = mask.pointer();
      for (std::size_t i = 0; i < voxels; ++i)
      {
        unsigned char const v = values[i * static_cast<std::size_t>(d.channels)];
        inside[i] = label > 0 ? v == label : v != 0;
        any = any || inside[i];
      }
      if (!any)
      {
        Log::write(Log::Error, g_distanceTransformCategory,
                   "The mask has no voxel, so distances to it are not defined");
        return nullptr;
      }

      std::vector<float> distance(voxels);
      propagation(distance, inside, d);
      if (signedDistance)
      {
        std::vector<bool> outside(voxels);
        bool anyOutside = false;
        for (std::size_t i = 0; i < voxels; ++i)
        {
          outside[i] = !inside[i];
          anyOutside = anyOutside || outside[i];
        }
        if (anyOutside)
        {
          std::vector<float> depth(voxels);
          propagation(depth, outside, d);
          for (std::size_t i = 0; i < voxels; ++i)
            if (inside[i])
              distance[i] = -depth[i];
        }
      }

      auto result = std::make_unique<TypedImage<float>>(d.width, d.height, d.slices, 1);
      result->setSpacing(d.spacing, d.isMetric);
      std::copy(distance.begin(), distance.end(), result->pointer());
      return result;
    }
  } // namespace

  std::unique_ptr<TypedImage<float>> computeChamfer(TypedImage<unsigned char> const& mask, bool largeMask,
                                                    bool signedDistance, int label)
  {
    return computeWith(
        mask, signedDistance, label,
        [largeMask](std::vector<float>& distance, std::vector<bool> const& seed, ImageDescriptor const& d)
        { propagate(distance, seed, d.size(), forwardSteps(largeMask, d.spacing, d.slices == 1)); });
  }

  std::unique_ptr<TypedImage<float>> computeExact(TypedImage<unsigned char> const& mask, bool signedDistance, int label)
  {
    return computeWith(mask, signedDistance, label,
                       [](std::vector<float>& distance, std::vector<bool> const& seed, ImageDescriptor const& d)
                       { propagateExact(distance, seed, d.size(), d.spacing); });
  }
} // namespace Tarvonix::DistanceTransform
