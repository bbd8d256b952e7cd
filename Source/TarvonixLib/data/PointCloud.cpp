// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/PointCloud.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Stores points with optional normals, colours and labels in parallel vectors, where index i
  // means the same point throughout. Each optional vector is either empty or as long as the
  // points: the setters refuse other sizes, and setPoints clears all three when the count changes.
  // Points therefore have to be set before their attributes. Accepted changes end with
  // signalChanged, so listeners see the finished state.
  PointCloud::PointCloud() = default;

  PointCloud::PointCloud(std::vector<Eigen::Vector3d> points)
    : m_points(std::move(points))
  {
  }

  // The unused int separates this constructor from the deleted public copy constructor.
  PointCloud::PointCloud(PointCloud const& other, int)
    : Data(other)
    , m_points(other.m_points)
    , m_normals(other.m_normals)
    , m_colors(other.m_colors)
    , m_labels(other.m_labels)
  {
  }

  PointCloud::~PointCloud() = default;

  PointCloud& PointCloud::operator=(PointCloud const& other)
  {
    // Self-assignment returns without emitting, as nothing changes.
    if (this == &other)
      return *this;
    m_points = other.m_points;
    m_normals = other.m_normals;
    m_colors = other.m_colors;
    m_labels = other.m_labels;
    signalChanged.emitSignal(this);
    return *this;
  }

  std::unique_ptr<PointCloud> PointCloud::clone() const
  {
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<PointCloud>(new PointCloud(*this, 0));
  }

  void PointCloud::setPoints(std::vector<Eigen::Vector3d> points)
  {
    // Compared before the move, while the old count is still there. With an equal count the
    // attributes stay attached by index, so moving 100 points keeps their 100 colours, whereas 101
    // points drop them.
    if (points.size() != m_points.size())
    {
      m_normals.clear();
      m_colors.clear();
      m_labels.clear();
    }
    m_points = std::move(points);
    signalChanged.emitSignal(this);
  }

  bool PointCloud::setNormals(std::vector<Eigen::Vector3d> normals)
  {
    // An empty vector passes the check and removes the normals.
    if (!normals.empty() && normals.size() != m_points.size())
    {
      Log::write(Log::Warning, "PointCloud", "{} normals given for {} points", normals.size(), m_points.size());
      return false;
    }
    m_normals = std::move(normals);
    signalChanged.emitSignal(this);
    return true;
  }

  bool PointCloud::setColors(std::vector<Eigen::Vector4f> colors)
  {
    if (!colors.empty() && colors.size() != m_points.size())
    {
      Log::write(Log::Warning, "PointCloud", "{} colours given for {} points", colors.size(), m_points.size());
      return false;
    }
    m_colors = std::move(colors);
    signalChanged.emitSignal(this);
    return true;
  }

  bool PointCloud::setLabels(std::vector<int> labels)
  {
    if (!labels.empty() && labels.size() != m_points.size())
    {
      Log::write(Log::Warning, "PointCloud", "{} labels given for {} points", labels.size(), m_points.size());
      return false;
    }
    m_labels = std::move(labels);
    signalChanged.emitSignal(this);
    return true;
  }

  Eigen::AlignedBox3d PointCloud::boundingBox() const
  {
    Eigen::AlignedBox3d box;
    for (Eigen::Vector3d const& p : m_points)
      box.extend(p);
    return box;
  }

  Eigen::Vector3d PointCloud::center() const
  {
    if (m_points.empty())
      return Eigen::Vector3d::Zero();
    // Eigen leaves a default-constructed vector uninitialised, so the sum needs an explicit zero.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (Eigen::Vector3d const& p : m_points)
      sum += p;
    return sum / static_cast<double>(m_points.size());
  }
} // namespace Tarvonix
