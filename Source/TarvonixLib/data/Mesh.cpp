// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Mesh.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  Mesh::Mesh() = default;

  Mesh::Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces)
    : m_vertices(std::move(vertices))
    , m_faces(std::move(faces))
  {
    dropInvalidFaces();
    updateNormals();
  }

  Mesh::Mesh(Mesh const& other, int)
    : Data(other)
    , m_vertices(other.m_vertices)
    , m_faces(other.m_faces)
    , m_normals(other.m_normals)
    , m_weighting(other.m_weighting)
  {
  }

  Mesh::~Mesh() = default;

  std::unique_ptr<Mesh> Mesh::clone() const
  {
    return std::unique_ptr<Mesh>(new Mesh(*this, 0));
  }

  void Mesh::setVertices(std::vector<Eigen::Vector3d> vertices)
  {
    m_vertices = std::move(vertices);
    dropInvalidFaces();
    updateNormals();
    signalChanged.emitSignal(this);
  }

  void Mesh::setFaces(std::vector<Eigen::Vector3i> faces)
  {
    m_faces = std::move(faces);
    dropInvalidFaces();
    updateNormals();
    signalChanged.emitSignal(this);
  }

  void Mesh::computeVertexNormals(VertexNormalWeighting weighting)
  {
    m_weighting = weighting;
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
      if (doubleArea == 0.0)
        continue;
      Eigen::Vector3d const unit = cross / doubleArea;
      for (int corner = 0; corner < 3; ++corner)
      {
        double weight = 1.0;
        if (m_weighting == FaceArea)
          weight = doubleArea;
        else if (m_weighting == FaceAngle)
        {
          Eigen::Vector3d const& p = m_vertices[f[corner]];
          Eigen::Vector3d const a = m_vertices[f[(corner + 1) % 3]] - p;
          Eigen::Vector3d const b = m_vertices[f[(corner + 2) % 3]] - p;
          weight = std::atan2(a.cross(b).norm(), a.dot(b));
        }
        m_normals[f[corner]] += weight * unit;
      }
    }
    for (Eigen::Vector3d& n : m_normals)
      if (double const length = n.norm(); length > 0.0)
        n /= length;
  }

  Eigen::AlignedBox3d Mesh::boundingBox() const
  {
    Eigen::AlignedBox3d box;
    for (Eigen::Vector3d const& v : m_vertices)
      box.extend(v);
    return box;
  }
} // namespace Tarvonix
