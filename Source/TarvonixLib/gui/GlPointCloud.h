// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/gui/GlPointBasedAnnotation.h"

namespace Tarvonix
{
  class PointCloud;

  /// Draws a point cloud where it currently is (its points through its pose), as crosses of the point size. The
  /// cloud is not owned and must outlive the object.
  class TARVONIX_LIB_EXPORT GlPointCloud : public GlPointBasedAnnotation
  {
  public:
    explicit GlPointCloud(PointCloud const& cloud, std::string name = {});

    PointCloud const& cloud() const { return m_cloud; }
    double pointSize() const { return m_pointSize; }
    void setPointSize(double size) { m_pointSize = size; }

    void draw(GlView const& view) override;
    std::string typeName() const override { return "GlPointCloud"; }

  private:
    /// The cloud's points in world coordinates.
    std::vector<Eigen::Vector3d> worldPoints() const;

    PointCloud const& m_cloud;
    double m_pointSize = 1.0;
  };
} // namespace Tarvonix
