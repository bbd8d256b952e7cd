// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/Mesh.h"

#include <Eigen/Core>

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
    // `direction` is expected to have unit length, so the vertex lands at distance radius + bump
    // from the origin. An empty `bump` tests false and adds nothing.
    auto place = [&](Eigen::Vector3d const& direction)
    { vertices.push_back(direction * (radius + (bump ? bump(direction) : 0.0))); };
    place({0, 0, 1});
    // The poles are left out here and placed once each, so the end caps share a single vertex.
    // With the defaults this gives 15 rings of 24 vertices, 362 in all with both poles.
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
    // Vertex 0 is the north pole, hence the leading 1. The modulo joins the last segment to the
    // first without duplicate seam vertices: with 24 segments, ring(1, 24) is vertex 1 again.
    auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s)
      faces.emplace_back(0, ring(1, s), ring(1, s + 1));
    for (int r = 1; r + 1 < rings; ++r)
      for (int s = 0; s < segments; ++s)
      {
        faces.emplace_back(ring(r, s), ring(r + 1, s), ring(r + 1, s + 1));
        faces.emplace_back(ring(r, s), ring(r + 1, s + 1), ring(r, s + 1));
      }
    // The ring vertices run in the opposite order to the north cap, because this cap faces down
    // and its normals must still point outward.
    for (int s = 0; s < segments; ++s)
      faces.emplace_back(south, ring(rings - 1, s + 1), ring(rings - 1, s));
    return std::make_unique<Mesh>(std::move(vertices), std::move(faces));
  }

  /// Appends an axis-aligned closed box of `halfSize` mm about `centre` (outward faces, two per side) to the lists.
  inline void appendBox(std::vector<Eigen::Vector3d>& vertices, std::vector<Eigen::Vector3i>& faces,
                        Eigen::Vector3d const& centre, double halfSize)
  {
    // Taken before the corners are pushed, so the face indices stay right when the lists already
    // hold other geometry.
    int const base = static_cast<int>(vertices.size());
    // Bits 0, 1 and 2 of `i` choose the sign along x, y and z: corner 5 is (+, -, +).
    for (int i = 0; i < 8; ++i)
      vertices.push_back(centre + halfSize * Eigen::Vector3d(i & 1 ? 1 : -1, i & 2 ? 1 : -1, i & 4 ? 1 : -1));
    // Corners run counter-clockwise seen from outside. Both triangles start at q[0] and keep that
    // winding.
    int const sides[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (auto const& q : sides)
    {
      faces.emplace_back(base + q[0], base + q[1], base + q[2]);
      faces.emplace_back(base + q[0], base + q[2], base + q[3]);
    }
  }

  /// A tetrahedron with outward faces: the smallest closed mesh.
  inline std::unique_ptr<Mesh> makeTetrahedron(double size = 10.0)
  {
    // Three faces lie in the coordinate planes and the fourth closes the slanted side. The winding
    // points outward for a positive `size`.
    return std::make_unique<Mesh>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {size, 0, 0}, {0, size, 0}, {0, 0, size}},
                                  std::vector<Eigen::Vector3i>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
  }
} // namespace Tarvonix::Testing
