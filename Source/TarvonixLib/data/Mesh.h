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
  /// faces of three vertex indices, counter-clockwise seen from outside, and optionally one integer label per vertex.
  /// Vertex normals (and face normals, once asked for) are recomputed whenever the geometry changes.
  class TARVONIX_LIB_EXPORT Mesh : public Data
  {
  public:
    /// How the normals of the faces around a vertex are weighted into the vertex normal.
    enum VertexNormalWeighting : int
    {
      Uniform = 0,   ///< every face counts the same
      FaceArea = 1,  ///< by face area
      FaceAngle = 2, ///< by the face's angle at the vertex
      /// by the face's angle at the vertex times its area: large, well-shaped faces dominate, slivers count little
      FaceAngleArea = 3,
    };

    Mesh();
    /// Faces with an index outside the vertices are reported and dropped.
    Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces);
    Mesh(Mesh const&) = delete;
    ~Mesh() override;
    /// Takes over geometry, normals and labels of `other` (for undoing an edit); name, pose, components, identity
    /// and signal connections stay. Emits `signalChanged` once.
    Mesh& operator=(Mesh const& other);

    /// A copy of geometry, normals, name, modality, pose and components.
    std::unique_ptr<Mesh> clone() const;
    Kind kind() const override { return MeshKind; }

    std::vector<Eigen::Vector3d> const& vertices() const { return m_vertices; }
    std::vector<Eigen::Vector3i> const& faces() const { return m_faces; }
    std::vector<Eigen::Vector3d> const& vertexNormals() const { return m_normals; }
    int numberOfVertices() const { return static_cast<int>(m_vertices.size()); }
    int numberOfFaces() const { return static_cast<int>(m_faces.size()); }
    /// The three vertex indices of a face; the index must be valid.
    Eigen::Vector3i const& faceVertices(int face) const { return m_faces[static_cast<std::size_t>(face)]; }

    /// Starts a batch of `setVertex` calls: normals and `signalChanged` wait for the matching `endUpdate`.
    /// Batches nest; the outermost `endUpdate` updates the normals once and emits once.
    void beginUpdate();
    void endUpdate();
    /// Moves one vertex (the index must be valid); outside a batch it is a batch of its own.
    void setVertex(int index, Eigen::Vector3d const& position);

    bool hasVertexLabels() const { return !m_labels.empty(); }
    /// One integer label per vertex (for example the organ or region it belongs to), or none.
    std::vector<int> const& vertexLabels() const { return m_labels; }
    int vertexLabel(int vertex) const { return m_labels[static_cast<std::size_t>(vertex)]; }
    /// One label per vertex, or none (empty); another count is reported and refused.
    bool setVertexLabels(std::vector<int> labels);

    /// Unit face normals, zero for degenerate faces; empty until `computeFaceNormals` was called.
    std::vector<Eigen::Vector3d> const& faceNormals() const { return m_faceNormals; }
    /// Computes the face normals, which later geometry changes then keep up to date.
    void computeFaceNormals();

    /// Replaces the vertices; faces that no longer fit are reported and dropped.
    void setVertices(std::vector<Eigen::Vector3d> vertices);
    /// Replaces the faces; faces with an index outside the vertices are reported and dropped.
    void setFaces(std::vector<Eigen::Vector3i> faces);
    /// Recomputes the vertex normals with this weighting, which later geometry changes keep using.
    void computeVertexNormals(VertexNormalWeighting weighting);

    /// Unit normal of a face (zero for a degenerate face or a bad index).
    Eigen::Vector3d faceNormal(int face) const;
    /// Whether the surface is closed: every edge belongs to exactly two faces, and, with `requireOrientation`, those
    /// two faces run along it in opposite directions (consistent winding). False without faces.
    bool isWatertight(bool requireOrientation) const;
    /// Bounding box of the vertices in mesh coordinates; empty without vertices.
    Eigen::AlignedBox3d boundingBox() const;

  private:
    Mesh(Mesh const& other, int /*cloneTag*/);
    void dropInvalidFaces();
    void updateNormals();
    void geometryChanged();

    std::vector<Eigen::Vector3d> m_vertices;
    std::vector<Eigen::Vector3i> m_faces;
    std::vector<Eigen::Vector3d> m_normals;
    std::vector<Eigen::Vector3d> m_faceNormals;
    std::vector<int> m_labels;
    VertexNormalWeighting m_weighting = FaceArea;
    bool m_keepFaceNormals = false;
    int m_updateDepth = 0;
  };
} // namespace Tarvonix
