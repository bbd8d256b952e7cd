// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/SparseCore>

namespace Tarvonix
{
  class Mesh;

  /// The discrete Laplacian of a mesh's vertex graph with uniform ("umbrella") weights: row i holds 1 for every
  /// vertex that shares an edge with vertex i and minus the number of those neighbours on the diagonal, so every
  /// row sums to 0 and L · x is the offset of each vertex from the mean of its neighbours (times their count).
  ///
  /// Uniform rather than cotangent weights: they depend on the connectivity only, stay well defined on
  /// degenerate or obtuse triangles, and give a symmetric matrix, which suits a regulariser of a deformation.
  /// A vertex of no face has an empty row.
  class TARVONIX_LIB_EXPORT MeshLaplacian
  {
  public:
    /// Reads the faces of `mesh` now; the mesh may change afterwards.
    explicit MeshLaplacian(Mesh const& mesh);

    /// The n x n matrix, n the number of vertices.
    Eigen::SparseMatrix<double> const& getLaplacian() const { return m_laplacian; }

  private:
    Eigen::SparseMatrix<double> m_laplacian;
  };
} // namespace Tarvonix
