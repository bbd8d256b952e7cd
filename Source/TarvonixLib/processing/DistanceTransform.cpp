// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/DistanceTransform.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Core>

#include <cstdlib>
#include <limits>
#include <numeric>
#include <vector>

namespace Tarvonix::DistanceTransform
{
  namespace
  {
    constexpr std::string_view g_category = "DistanceTransform";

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
  } // namespace

  std::unique_ptr<TypedImage<float>> computeChamfer(TypedImage<unsigned char> const& mask, bool largeMask,
                                                    bool signedDistance, int label)
  {
    ImageDescriptor const& d = mask.descriptor();
    if (!d.isValid() || d.channels < 1)
    {
      Log::write(Log::Error, g_category, "Cannot compute a distance map of a mask without pixels");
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
      Log::write(Log::Error, g_category, "The mask has no voxel, so distances to it are not defined");
      return nullptr;
    }

    std::vector<Step> const steps = forwardSteps(largeMask, d.spacing, d.slices == 1);
    std::vector<float> distance(voxels);
    propagate(distance, inside, d.size(), steps);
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
        propagate(depth, outside, d.size(), steps);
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
} // namespace Tarvonix::DistanceTransform
