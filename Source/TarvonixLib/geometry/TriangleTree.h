// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace Tarvonix
{
  /// Nearest points on a triangle soup, through a bounding-volume tree of the triangles' boxes. Build once, query
  /// many times; queries are const and may run concurrently.
  class TARVONIX_LIB_EXPORT TriangleTree
  {
  public:
    struct Nearest
    {
      double distance = std::numeric_limits<double>::infinity();
      Eigen::Vector3d point = Eigen::Vector3d::Zero();
      int face = -1; ///< -1 for an empty tree
    };

    /// Faces with an index outside the vertices are skipped.
    TriangleTree(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> const& faces);
    ~TriangleTree();
    TriangleTree(TriangleTree const&) = delete;
    TriangleTree& operator=(TriangleTree const&) = delete;

    bool empty() const;
    /// The nearest point of any triangle to `query`. A `hintFace` (for instance the answer for a neighbouring query)
    /// only speeds the search up: its distance bounds the search from the start.
    Nearest nearest(Eigen::Vector3d const& query, int hintFace = -1) const;

    /// The point of triangle (a, b, c) nearest to p (exact, also for degenerate triangles).
    static Eigen::Vector3d closestPointOnTriangle(Eigen::Vector3d const& p, Eigen::Vector3d const& a,
                                                  Eigen::Vector3d const& b, Eigen::Vector3d const& c);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
  };
} // namespace Tarvonix
