// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/geometry/MeshProcessing.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/geometry/TriangleTree.h"

#include <Eigen/LU>

#include <utility>

namespace Tarvonix::MeshProcessing::Geometry
{
  // Moves mesh geometry between coordinate frames and measures how far one mesh's vertices lie
  // from another's surface. The measurement brings both meshes into world coordinates first, if
  // asked, then builds one triangle tree over the target and queries it from several threads. A
  // sign, where wanted, comes from the winding of the nearest face.
  std::vector<Eigen::Vector3d> worldVertices(Mesh const& mesh)
  {
    Eigen::Matrix4d const toWorld = mesh.matrixToWorld();
    std::vector<Eigen::Vector3d> world;
    world.reserve(mesh.vertices().size());
    for (Eigen::Vector3d const& v : mesh.vertices())
      world.push_back((toWorld * v.homogeneous()).head<3>());
    return world;
  }

  void transformGeometry(Eigen::Matrix4d const& matrix, std::vector<Eigen::Vector3d>& points,
                         std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3i>& faces)
  {
    // The fourth coordinate is dropped without a division, which relies on the matrix being
    // affine.
    for (Eigen::Vector3d& p : points)
      p = (matrix * p.homogeneous()).head<3>();
    Eigen::Matrix3d const linear = matrix.topLeftCorner<3, 3>();
    // Scaling x by 2 turns the normal (1, 1, 0) into (0.5, 1, 0) before normalising, still
    // perpendicular to the stretched tangent (2, -1, 0).
    Eigen::Matrix3d const normalMap = linear.inverse().transpose();
    for (Eigen::Vector3d& n : normals)
      n = (normalMap * n).normalized();
    // A mirror turns counter-clockwise into clockwise: the faces would face inward.
    if (linear.determinant() < 0.0)
      for (Eigen::Vector3i& f : faces)
        std::swap(f[1], f[2]);
  }

  bool meshDistance(Mesh const& a, Mesh const& b, std::vector<double>& distances, bool inWorld, bool signedDistance)
  {
    distances.clear();
    if (b.numberOfFaces() == 0)
      return false;
    std::vector<Eigen::Vector3d> const queries = inWorld ? worldVertices(a) : a.vertices();
    TriangleTree const tree(inWorld ? worldVertices(b) : b.vertices(), b.faces());
    // Sized before the loop, so that each iteration writes only its own element and needs no lock.
    distances.resize(queries.size());
    std::vector<Eigen::Vector3d> const targetVertices = inWorld ? worldVertices(b) : b.vertices();
    int const n = static_cast<int>(queries.size());
#pragma omp parallel for schedule(dynamic, 256) if (n > 4096)
    for (int i = 0; i < n; ++i)
    {
      TriangleTree::Nearest const nearest = tree.nearest(queries[static_cast<std::size_t>(i)]);
      double d = nearest.distance;
      if (signedDistance && nearest.face >= 0)
      {
        Eigen::Vector3i const& f = b.faceVertices(nearest.face);
        Eigen::Vector3d const normal =
            (targetVertices[f[1]] - targetVertices[f[0]]).cross(targetVertices[f[2]] - targetVertices[f[0]]);
        // Only the sign counts, so the normal needs no normalising. A dot product of 0 keeps the
        // distance positive.
        if (normal.dot(queries[static_cast<std::size_t>(i)] - nearest.point) < 0.0)
          d = -d;
      }
      distances[static_cast<std::size_t>(i)] = d;
    }
    return true;
  }
} // namespace Tarvonix::MeshProcessing::Geometry
