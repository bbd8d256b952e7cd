// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Mesh.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace Tarvonix
{
  // Keeps an indexed triangle surface consistent while its vertices and faces are edited.
  // Replacing either one first drops the faces whose indices no longer fit, because the normal
  // code indexes the vertices unchecked, and then goes through geometryChanged, which recomputes
  // the normals and emits signalChanged. Single-vertex moves reach the same step through a nesting
  // counter, so a batch pays for it once. Assignment copies the stored normals instead of
  // recomputing them.
  Mesh::Mesh() = default;

  Mesh::Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces)
    : m_vertices(std::move(vertices))
    , m_faces(std::move(faces))
  {
    dropInvalidFaces();
    updateNormals();
  }

  // The unused int tells this constructor apart from the deleted public copy constructor, so
  // copies are made through clone. The update depth is not copied: a clone starts outside any
  // batch.
  Mesh::Mesh(Mesh const& other, int)
    : Data(other)
    , m_vertices(other.m_vertices)
    , m_faces(other.m_faces)
    , m_normals(other.m_normals)
    , m_faceNormals(other.m_faceNormals)
    , m_labels(other.m_labels)
    , m_weighting(other.m_weighting)
    , m_keepFaceNormals(other.m_keepFaceNormals)
  {
  }

  Mesh::~Mesh() = default;

  Mesh& Mesh::operator=(Mesh const& other)
  {
    if (this == &other)
      return *this;
    m_vertices = other.m_vertices;
    m_faces = other.m_faces;
    m_normals = other.m_normals;
    m_faceNormals = other.m_faceNormals;
    m_labels = other.m_labels;
    m_weighting = other.m_weighting;
    m_keepFaceNormals = other.m_keepFaceNormals;
    signalChanged.emitSignal(this);
    return *this;
  }

  std::unique_ptr<Mesh> Mesh::clone() const
  {
    return std::unique_ptr<Mesh>(new Mesh(*this, 0));
  }

  void Mesh::setVertices(std::vector<Eigen::Vector3d> vertices)
  {
    // Must run before the move, while the old count is still known: labels belong to vertices by
    // index and survive only an equal count.
    if (vertices.size() != m_vertices.size())
      m_labels.clear();
    m_vertices = std::move(vertices);
    dropInvalidFaces();
    geometryChanged();
  }

  void Mesh::setFaces(std::vector<Eigen::Vector3i> faces)
  {
    m_faces = std::move(faces);
    dropInvalidFaces();
    geometryChanged();
  }

  void Mesh::beginUpdate()
  {
    ++m_updateDepth;
  }

  void Mesh::endUpdate()
  {
    // An unmatched call is ignored, so the depth cannot become negative.
    if (m_updateDepth == 0)
      return;
    if (--m_updateDepth == 0)
      geometryChanged();
  }

  void Mesh::setVertex(int index, Eigen::Vector3d const& position)
  {
    // Inside an outer batch the depth goes 1, 2, 1 and nothing is recomputed; alone it goes 0, 1,
    // 0 and endUpdate refreshes the normals and emits.
    beginUpdate();
    m_vertices[static_cast<std::size_t>(index)] = position;
    endUpdate();
  }

  bool Mesh::setVertexLabels(std::vector<int> labels)
  {
    if (!labels.empty() && labels.size() != m_vertices.size())
    {
      Log::write(Log::Warning, "Mesh", "{} labels given for {} vertices", labels.size(), m_vertices.size());
      return false;
    }
    m_labels = std::move(labels);
    signalChanged.emitSignal(this);
    return true;
  }

  void Mesh::computeFaceNormals()
  {
    // The flag makes geometryChanged refresh these normals from now on; without it they would go
    // stale at the next edit.
    m_keepFaceNormals = true;
    m_faceNormals.resize(m_faces.size());
    for (int f = 0; f < numberOfFaces(); ++f)
      m_faceNormals[static_cast<std::size_t>(f)] = faceNormal(f);
  }

  void Mesh::geometryChanged()
  {
    // The update depth is not consulted here, so setVertices and setFaces recompute and emit at
    // once even inside a batch.
    updateNormals();
    if (m_keepFaceNormals)
      computeFaceNormals();
    signalChanged.emitSignal(this);
  }

  void Mesh::computeVertexNormals(VertexNormalWeighting weighting)
  {
    m_weighting = weighting;
    // Within a batch storing the weighting is enough, since the outermost endUpdate recomputes the
    // normals with it.
    if (m_updateDepth == 0)
      updateNormals();
  }

  void Mesh::dropInvalidFaces()
  {
    int const n = numberOfVertices();
    auto const invalid = [n](Eigen::Vector3i const& f) { return (f.array() < 0).any() || (f.array() >= n).any(); };
    auto const removed = std::erase_if(m_faces, invalid);
    if (removed > 0)
      Log::write(Log::Warning, "Mesh", "Dropped {} faces with vertex indices outside the {} vertices", removed, n);
  }

  Eigen::Vector3d Mesh::faceNormal(int face) const
  {
    if (face < 0 || face >= numberOfFaces())
      return Eigen::Vector3d::Zero();
    Eigen::Vector3i const& f = m_faces[static_cast<std::size_t>(face)];
    // For (0,0,0), (2,0,0), (0,2,0) the cross product is (0,0,4); divided by its length 4 it gives
    // (0,0,1).
    Eigen::Vector3d const n = (m_vertices[f[1]] - m_vertices[f[0]]).cross(m_vertices[f[2]] - m_vertices[f[0]]);
    double const length = n.norm();
    return length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
  }

  void Mesh::updateNormals()
  {
    m_normals.assign(m_vertices.size(), Eigen::Vector3d::Zero());
    for (Eigen::Vector3i const& f : m_faces)
    {
      // The cross product's length is twice the face area, so it carries the area weight by itself.
      Eigen::Vector3d const cross = (m_vertices[f[1]] - m_vertices[f[0]]).cross(m_vertices[f[2]] - m_vertices[f[0]]);
      double const doubleArea = cross.norm();
      // A face without area has no direction, and dividing by its zero length would spread NaN to
      // its vertices.
      if (doubleArea == 0.0)
        continue;
      Eigen::Vector3d const unit = cross / doubleArea;
      for (int corner = 0; corner < 3; ++corner)
      {
        double weight = 1.0;
        if (m_weighting == FaceArea)
          weight = doubleArea;
        else if (m_weighting == FaceAngle || m_weighting == FaceAngleArea)
        {
          Eigen::Vector3d const& p = m_vertices[f[corner]];
          Eigen::Vector3d const a = m_vertices[f[(corner + 1) % 3]] - p;
          Eigen::Vector3d const b = m_vertices[f[(corner + 2) % 3]] - p;
          // The corner angle in [0, pi], without normalising a and b first. A right angle between
          // legs of 2 weighs 1.571, which FaceAngleArea turns into 1.571 * 2 = 3.142.
          weight = std::atan2(a.cross(b).norm(), a.dot(b));
          if (m_weighting == FaceAngleArea)
            weight *= 0.5 * doubleArea;
        }
        m_normals[f[corner]] += weight * unit;
      }
    }
    // A vertex without a contributing face keeps the zero vector.
    for (Eigen::Vector3d& n : m_normals)
      if (double const length = n.norm(); length > 0.0)
        n /= length;
  }

  bool Mesh::isWatertight(bool requireOrientation) const
  {
    if (m_faces.empty())
      return false;
    // Directed edge (a, b) -> number of faces running along it that way.
    std::map<std::pair<int, int>, int> directed;
    for (Eigen::Vector3i const& f : m_faces)
      for (int corner = 0; corner < 3; ++corner)
        ++directed[{f[corner], f[(corner + 1) % 3]}];
    for (auto const& [edge, count] : directed)
    {
      auto const reverse = directed.find({edge.second, edge.first});
      int const opposite = reverse == directed.end() ? 0 : reverse->second;
      // Two faces sharing an edge count 1 and 1 when wound consistently, but 2 and 0 when not,
      // which passes only without requireOrientation. A border edge counts 1 + 0 and fails either
      // way.
      if (requireOrientation ? (count != 1 || opposite != 1) : (count + opposite != 2))
        return false;
    }
    return true;
  }

  Eigen::AlignedBox3d Mesh::boundingBox() const
  {
    Eigen::AlignedBox3d box;
    for (Eigen::Vector3d const& v : m_vertices)
      box.extend(v);
    return box;
  }
} // namespace Tarvonix
