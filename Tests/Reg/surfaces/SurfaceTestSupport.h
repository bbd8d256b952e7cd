// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

namespace Tarvonix::Testing
{
  /// A closed latitude-longitude sphere (outward faces), each vertex moved radially by `bump` of its direction.
  inline std::unique_ptr<Mesh> makeSphere(double radius, int rings = 16, int segments = 24,
                                          std::function<double(Eigen::Vector3d const&)> const& bump = {})
  {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3i> faces;
    auto place = [&](Eigen::Vector3d const& direction)
    { vertices.push_back(direction * (radius + (bump ? bump(direction) : 0.0))); };
    place({0, 0, 1});
    for (int r = 1; r < rings; ++r)
    {
      double const theta = std::numbers::pi * r / rings;
      for (int s = 0; s < segments; ++s)
      {
        double const phi = 2.0 * std::numbers::pi * s / segments;
        place({std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
      }
    }
    place({0, 0, -1});
    int const south = static_cast<int>(vertices.size()) - 1;
    auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s)
      faces.emplace_back(0, ring(1, s), ring(1, s + 1));
    for (int r = 1; r + 1 < rings; ++r)
      for (int s = 0; s < segments; ++s)
      {
        faces.emplace_back(ring(r, s), ring(r + 1, s), ring(r + 1, s + 1));
        faces.emplace_back(ring(r, s), ring(r + 1, s + 1), ring(r, s + 1));
      }
    for (int s = 0; s < segments; ++s)
      faces.emplace_back(south, ring(rings - 1, s + 1), ring(rings - 1, s));
    return std::make_unique<Mesh>(std::move(vertices), std::move(faces));
  }

  /// A cubic float volume of `size` voxels of 1 mm, centred on the world origin, bright (100) inside a ball of
  /// `radius` mm with a one-voxel ramp at the surface.
  inline std::unique_ptr<SharedImageSet> makeBallVolume(int size, double radius)
  {
    auto image = std::make_unique<TypedImage<float>>(size, size, size);
    double const centre = 0.5 * (size - 1);
    for (int z = 0; z < size; ++z)
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
          double const r = Eigen::Vector3d(x - centre, y - centre, z - centre).norm();
          image->setValue(static_cast<float>(100.0 * std::clamp(radius - r + 0.5, 0.0, 1.0)), x, y, z);
        }
    return std::make_unique<SharedImageSet>(std::move(image));
  }
} // namespace Tarvonix::Testing
