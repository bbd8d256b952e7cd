// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  class Mesh;

  namespace MeshProcessing::Geometry
  {
    /// The vertices of `mesh` in world coordinates (its pose applied).
    TARVONIX_LIB_EXPORT std::vector<Eigen::Vector3d> worldVertices(Mesh const& mesh);

    /// Moves geometry by the affine `matrix`, as everything that puts a mesh or point set in other coordinates must:
    /// points by the matrix, normals by its inverse transpose (normalised, so they stay perpendicular to the surface
    /// under scaling and shear), and, where the matrix mirrors space (a negative determinant), every face's winding
    /// reversed, so that a closed surface keeps its outside out and its normals agree with its faces. Empty lists are
    /// left empty.
    TARVONIX_LIB_EXPORT void transformGeometry(Eigen::Matrix4d const& matrix, std::vector<Eigen::Vector3d>& points,
                                               std::vector<Eigen::Vector3d>& normals,
                                               std::vector<Eigen::Vector3i>& faces);

    /// For every vertex of `a`, its distance to the nearest point of the surface of `b` (any point of any face, not
    /// just the vertices), in `distances` (one per vertex of a).
    /// `inWorld`: true measures both meshes in world coordinates (their poses applied); false takes both in their
    ///   own coordinates as if they shared one frame.
    /// `signedDistance`: true makes a distance negative where the vertex lies behind the nearest face (against its
    ///   normal, i.e. inside a consistently wound closed surface).
    /// False (distances emptied) when `b` has no faces.
    TARVONIX_LIB_EXPORT bool meshDistance(Mesh const& a, Mesh const& b, std::vector<double>& distances, bool inWorld,
                                          bool signedDistance);
  } // namespace MeshProcessing::Geometry
} // namespace Tarvonix
