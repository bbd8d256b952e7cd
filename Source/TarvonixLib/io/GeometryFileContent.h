// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <Eigen/Core>

#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  /// What a mesh or point file holds, in world coordinates, before it becomes a Mesh or a PointCloud. Internal to
  /// the geometry file codecs.
  struct GeometryFileContent
  {
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector3d> normals; ///< one per point or none
    std::vector<int> labels;              ///< one per point or none
    std::vector<Eigen::Vector3i> faces;   ///< triangles; none for a point cloud
  };

  /// PLY: parses the whole file content; a defect throws `FileDefect`.
  GeometryFileContent readPly(std::string_view bytes);
  /// PLY as ASCII text.
  std::string formatPly(GeometryFileContent const& content);
  /// Appends the fan of triangles (first, i, i + 1) of a polygon to `faces`.
  void fanIntoTriangles(std::vector<int> const& polygon, std::vector<Eigen::Vector3i>& faces);
} // namespace Tarvonix
