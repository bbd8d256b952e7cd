// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/geometry/TriangleTree.h"

#include <unsupported/Eigen/BVH>

#include <limits>
#include <utility>

namespace Tarvonix
{
  namespace TriangleTreeDetail
  {
    /// One triangle as the tree stores it: its index and box (found by the tree through `bounding_box`).
    struct Triangle
    {
      int face;
      Eigen::AlignedBox3d box;
    };

    inline Eigen::AlignedBox3d bounding_box(Triangle const& t)
    {
      return t.box;
    }
  } // namespace TriangleTreeDetail

  using TriangleTreeDetail::Triangle;

  struct TriangleTree::Impl
  {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3i> faces;
    Eigen::KdBVH<double, 3, Triangle> tree;
  };

  TriangleTree::TriangleTree(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> const& faces)
    : m_impl(std::make_unique<Impl>())
  {
    m_impl->vertices = std::move(vertices);
    int const n = static_cast<int>(m_impl->vertices.size());
    std::vector<Triangle> triangles;
    triangles.reserve(faces.size());
    for (Eigen::Vector3i const& f : faces)
    {
      if (f.minCoeff() < 0 || f.maxCoeff() >= n)
        continue;
      Eigen::AlignedBox3d box(m_impl->vertices[f[0]]);
      box.extend(m_impl->vertices[f[1]]).extend(m_impl->vertices[f[2]]);
      triangles.push_back({static_cast<int>(m_impl->faces.size()), box});
      m_impl->faces.push_back(f);
    }
    m_impl->tree.init(triangles.begin(), triangles.end());
  }

  TriangleTree::~TriangleTree() = default;

  bool TriangleTree::empty() const
  {
    return m_impl->faces.empty();
  }

  TriangleTree::Nearest TriangleTree::nearest(Eigen::Vector3d const& query, int hintFace) const
  {
    if (empty())
      return {};
    using BoundingVolumeTree = Eigen::KdBVH<double, 3, Triangle>;
    BoundingVolumeTree const& tree = m_impl->tree;
    Nearest best;
    double bestSquared = std::numeric_limits<double>::infinity();
    auto const visitFace = [&](int face)
    {
      Eigen::Vector3i const& f = m_impl->faces[static_cast<std::size_t>(face)];
      std::vector<Eigen::Vector3d> const& v = m_impl->vertices;
      Eigen::Vector3d const point = closestPointOnTriangle(query, v[f[0]], v[f[1]], v[f[2]]);
      double const squared = (point - query).squaredNorm();
      // Equal distances go to the lower face index, so that the answer does not depend on the hint.
      if (squared < bestSquared || (squared == bestSquared && face < best.face) || best.face < 0)
      {
        bestSquared = squared;
        best = {std::sqrt(squared), point, face};
      }
    };
    if (hintFace >= 0 && hintFace < static_cast<int>(m_impl->faces.size()))
      visitFace(hintFace);

    // Depth first, the nearer child first, skipping every node whose box is farther than the best triangle found
    // so far. (Eigen's BVMinimize expands queued nodes even after a nearer triangle has made them useless, which
    // costs most of the time of queries away from the surface.)
    struct Pending
    {
      double lowerBound;
      BoundingVolumeTree::Index node;
    };
    std::vector<Pending> stack{{0.0, tree.getRootIndex()}};
    stack.reserve(64);
    while (!stack.empty())
    {
      Pending const pending = stack.back();
      stack.pop_back();
      if (pending.lowerBound > bestSquared)
        continue;
      BoundingVolumeTree::VolumeIterator volume = nullptr, volumeEnd = nullptr;
      BoundingVolumeTree::ObjectIterator object = nullptr, objectEnd = nullptr;
      tree.getChildren(pending.node, volume, volumeEnd, object, objectEnd);
      for (; object != objectEnd; ++object)
        if (object->box.squaredExteriorDistance(query) <= bestSquared)
          visitFace(object->face);
      Pending children[2];
      int count = 0;
      for (; volume != volumeEnd && count < 2; ++volume)
        if (double const bound = tree.getVolume(*volume).squaredExteriorDistance(query); bound <= bestSquared)
          children[count++] = {bound, *volume};
      if (count == 2 && children[0].lowerBound < children[1].lowerBound)
        std::swap(children[0], children[1]);
      for (int i = 0; i < count; ++i)
        stack.push_back(children[i]);
    }
    return best;
  }

  Eigen::Vector3d TriangleTree::closestPointOnTriangle(Eigen::Vector3d const& p, Eigen::Vector3d const& a,
                                                       Eigen::Vector3d const& b, Eigen::Vector3d const& c)
  {
    // Voronoi regions of the vertices, edges and face, in turn (Ericson, Real-Time Collision Detection 5.1.5).
    Eigen::Vector3d const ab = b - a, ac = c - a, ap = p - a;
    double const d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0.0 && d2 <= 0.0)
      return a;
    Eigen::Vector3d const bp = p - b;
    double const d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0.0 && d4 <= d3)
      return b;
    double const vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0 && d1 - d3 > 0.0)
      return a + ab * (d1 / (d1 - d3));
    Eigen::Vector3d const cp = p - c;
    double const d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0.0 && d5 <= d6)
      return c;
    double const vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0 && d2 - d6 > 0.0)
      return a + ac * (d2 / (d2 - d6));
    double const va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0 && (d4 - d3) + (d5 - d6) > 0.0)
      return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    double const sum = va + vb + vc;
    if (!(sum > 0.0))
    {
      // Degenerate triangle: the nearest of its three edges.
      auto onSegment = [&](Eigen::Vector3d const& s, Eigen::Vector3d const& e)
      {
        Eigen::Vector3d const d = e - s;
        double const len2 = d.squaredNorm();
        double const t = len2 > 0.0 ? std::clamp((p - s).dot(d) / len2, 0.0, 1.0) : 0.0;
        return Eigen::Vector3d(s + t * d);
      };
      Eigen::Vector3d best = onSegment(a, b);
      for (Eigen::Vector3d const& q : {onSegment(b, c), onSegment(c, a)})
        if ((q - p).squaredNorm() < (best - p).squaredNorm())
          best = q;
      return best;
    }
    return a + ab * (vb / sum) + ac * (vc / sum);
  }
} // namespace Tarvonix
