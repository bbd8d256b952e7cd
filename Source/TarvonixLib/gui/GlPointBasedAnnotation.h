// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixGL/GlObject.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  namespace GL
  {
    // Declares annotations that own their points, name and vertex buffer, with a single-point
    // variant built on the general one. This forward declaration is enough for the buffer member
    // because the annotation's destructor is defined in the source file, where the buffer type is
    // complete.
    class VertexBuffer;
  }

  /// An annotation made of points in world millimetres, drawn as small crosses: landmarks, point lists.
  class TARVONIX_LIB_EXPORT GlPointBasedAnnotation : public GlObject
  {
  public:
    explicit GlPointBasedAnnotation(std::vector<Eigen::Vector3d> points, std::string name = {});
    ~GlPointBasedAnnotation() override;

    virtual std::string name() const { return m_name; }
    virtual void setName(std::string name) { m_name = std::move(name); }
    std::vector<Eigen::Vector3d> const& points() const { return m_points; }
    // Replaces the whole list; draw() and bounds() read it afresh on their next call.
    void setPoints(std::vector<Eigen::Vector3d> points) { m_points = std::move(points); }

    void draw(GlView const& view) override;
    Eigen::AlignedBox3d bounds() const override;

  private:
    std::vector<Eigen::Vector3d> m_points;
    std::string m_name;
    // Null until the first draw that has points and a line pipeline, then reused.
    std::unique_ptr<GL::VertexBuffer> m_vertices;
  };

  /// A point annotation: one landmark.
  class TARVONIX_LIB_EXPORT GlPoint : public GlPointBasedAnnotation
  {
  public:
    explicit GlPoint(Eigen::Vector3d const& point, std::string name = {});
    std::string typeName() const override { return "GlPoint"; }
  };
} // namespace Tarvonix
