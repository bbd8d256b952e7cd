// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/GlPointBasedAnnotation.h"

#include "TarvonixGL/GlLinePipeline.h"
#include "TarvonixGL/GlView.h"
#include "TarvonixGL/VertexBuffer.h"

namespace Tarvonix
{
  // Draws each stored point as a cross of three lines. draw() rebuilds the vertex data from the
  // points on every call, so replaced points show at the next draw without another step; the
  // vertex buffer is created once and then refilled.
  GlPointBasedAnnotation::GlPointBasedAnnotation(std::vector<Eigen::Vector3d> points, std::string name)
    : m_points(std::move(points))
    , m_name(std::move(name))
  {
  }

  GlPointBasedAnnotation::~GlPointBasedAnnotation() = default;

  void GlPointBasedAnnotation::draw(GlView const& view)
  {
    GlLinePipeline* lines = GlLinePipeline::instance();
    if (!lines || m_points.empty())
      return;
    // A cross of 2 mm arms along each world axis, in yellow.
    constexpr float arm = 2.0f;
    std::vector<float> interleaved;
    for (Eigen::Vector3d const& p : m_points)
      for (int axis = 0; axis < 3; ++axis)
        for (float sign : {-1.0f, 1.0f})
        {
          // Each axis adds its two ends in a row, which GL_LINES joins into one line. A point at x
          // = 10 gets an x line from 8 to 12.
          Eigen::Vector3f end = p.cast<float>();
          end[axis] += sign * arm;
          interleaved.insert(interleaved.end(), {end.x(), end.y(), end.z(), 1.0f, 1.0f, 0.0f, 1.0f});
        }
    if (!m_vertices)
      m_vertices = std::make_unique<GL::VertexBuffer>(GL::VertexBuffer::Usage::DynamicDraw);
    // A vertex is 7 floats, 3 for position and 4 for colour, so one point gives 42 floats and 6
    // vertices.
    m_vertices->setData(interleaved.data(), interleaved.size() / 7, {3, 4});
    lines->enable(view.state());
    m_vertices->draw(GL_LINES);
    lines->disable();
  }

  // Covers the points themselves, not the arms of the crosses; without points the box stays empty
  // in Eigen's sense.
  Eigen::AlignedBox3d GlPointBasedAnnotation::bounds() const
  {
    Eigen::AlignedBox3d box;
    for (Eigen::Vector3d const& p : m_points)
      box.extend(p);
    return box;
  }

  GlPoint::GlPoint(Eigen::Vector3d const& point, std::string name)
    : GlPointBasedAnnotation({point}, std::move(name))
  {
  }
} // namespace Tarvonix
