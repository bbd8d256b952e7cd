// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/Data.h"

#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace Tarvonix
{
  /// A triangle surface: vertices in the mesh's own coordinates (millimetres; `matrix()` maps world to them) and
  /// faces of three vertex indices, counter-clockwise seen from outside. Vertex normals are recomputed whenever the
  /// geometry changes.
  class TARVONIX_LIB_EXPORT Mesh : public Data
  {
  public:
    /// How the normals of the faces around a vertex are weighted into the vertex normal.
    enum VertexNormalWeighting : int
    {
      Uniform = 0,   ///< every face counts the same
      FaceArea = 1,  ///< by face area
      FaceAngle = 2, ///< by the face's angle at the vertex
    };

    Mesh();
    /// Faces with an index outside the vertices are reported and dropped.
    Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces);
    Mesh(Mesh const&) = delete;
    ~Mesh() override;

    /// A copy of geometry, normals, name, modality, pose and components.
    std::unique_ptr<Mesh> clone() const;
    Kind kind() const override { return MeshKind; }

    std::vector<Eigen::Vector3d> const& vertices() const { return m_vertices; }
    std::vector<Eigen::Vector3i> const& faces() const { return m_faces; }
    std::vector<Eigen::Vector3d> const& vertexNormals() const { return m_normals; }
    int numberOfVertices() const { return static_cast<int>(m_vertices.size()); }
    int numberOfFaces() const { return static_cast<int>(m_faces.size()); }

    /// Replaces the vertices; faces that no longer fit are reported and dropped.
    void setVertices(std::vector<Eigen::Vector3d> vertices);
    /// Replaces the faces; faces with an index outside the vertices are reported and dropped.
    void setFaces(std::vector<Eigen::Vector3i> faces);
    /// Recomputes the vertex normals with this weighting, which later geometry changes keep using.
    void computeVertexNormals(VertexNormalWeighting weighting);

    /// Unit normal of a face (zero for a degenerate face or a bad index).
    Eigen::Vector3d faceNormal(int face) const;
    /// Bounding box of the vertices in mesh coordinates; empty without vertices.
    Eigen::AlignedBox3d boundingBox() const;

  private:
    Mesh(Mesh const& other, int /*cloneTag*/);
    void dropInvalidFaces();
    void updateNormals();

    std::vector<Eigen::Vector3d> m_vertices;
    std::vector<Eigen::Vector3i> m_faces;
    std::vector<Eigen::Vector3d> m_normals;
    VertexNormalWeighting m_weighting = FaceArea;
  };
} // namespace Tarvonix
