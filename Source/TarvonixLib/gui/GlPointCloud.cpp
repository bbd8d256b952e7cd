// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/GlPointCloud.h"

#include "TarvonixLib/data/PointCloud.h"

namespace Tarvonix
{
  // Draws a cloud by handing its points, transformed to world coordinates, to the base annotation,
  // once at construction and again at the start of each draw.
  GlPointCloud::GlPointCloud(PointCloud const& cloud, std::string name)
    : GlPointBasedAnnotation({}, std::move(name))
    , m_cloud(cloud)
  {
    setPoints(worldPoints());
  }

  void GlPointCloud::draw(GlView const& view)
  {
    // The cloud may have moved or changed since the last frame.
    setPoints(worldPoints());
    GlPointBasedAnnotation::draw(view);
  }

  std::vector<Eigen::Vector3d> GlPointCloud::worldPoints() const
  {
    Eigen::Matrix4d const toWorld = m_cloud.matrixToWorld();
    std::vector<Eigen::Vector3d> points;
    points.reserve(m_cloud.points().size());
    // homogeneous() appends a 1 so that the translation of the matrix applies too; head<3>() drops
    // the fourth component again.
    for (Eigen::Vector3d const& p : m_cloud.points())
      points.push_back((toWorld * p.homogeneous()).head<3>());
    return points;
  }
} // namespace Tarvonix
