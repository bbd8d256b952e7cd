// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/GlSliceView.h"

#include "TarvonixGL/Framebuffer.h"
#include "TarvonixGL/GlObject.h"
#include "TarvonixGL/StateGuard.h"
#include "TarvonixGL/Texture.h"

namespace Tarvonix
{
  // Renders objects into an offscreen colour texture and reads the result back as bytes. The
  // constructor fixes the size and attaches the texture once; setSlice() turns a plane into the
  // view and projection matrices that objects read through state() while render() calls them.
  // pixels() then downloads whatever the last render() left in the texture.
  GlSliceView::GlSliceView(int width, int height)
    : m_target(std::make_unique<GL::Texture>(width, height, GL_RGBA8))
    , m_framebuffer(std::make_unique<GL::Framebuffer>())
  {
    m_state.viewportSize = Eigen::Vector2i(width, height);
    m_framebuffer->attach(0, m_target.get());
  }

  GlSliceView::~GlSliceView() = default;

  void GlSliceView::setSlice(GlSlice const& slice, double millimetresPerPixel, double depthRange)
  {
    m_slice = slice;
    Eigen::Vector3d const u = slice.axisU.normalized();
    Eigen::Vector3d const v = slice.axisV.normalized();
    Eigen::Vector3d const n = slice.normal.normalized();
    // Camera space: x along U, y along V, z along the normal, origin at the slice point.
    Eigen::Matrix4d view = Eigen::Matrix4d::Identity();
    // The unit axes form the rows, so multiplying by this block yields a point's components along
    // U, V and the normal.
    view.block<1, 3>(0, 0) = u.transpose();
    view.block<1, 3>(1, 0) = v.transpose();
    view.block<1, 3>(2, 0) = n.transpose();
    view.block<3, 1>(0, 3) = -view.block<3, 3>(0, 0) * slice.point;
    // Orthographic: the target spans width × height pixels of the given size; camera z maps to −depth…depth.
    double const halfWidth = 0.5 * width() * millimetresPerPixel;
    double const halfHeight = 0.5 * height() * millimetresPerPixel;
    Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
    // A target 200 pixels wide at 0.5 mm per pixel has halfWidth 50, so a point 50 mm along U from
    // the slice point lands on x = 1, the right edge.
    projection(0, 0) = 1.0 / halfWidth;
    projection(1, 1) = 1.0 / halfHeight;
    // The minus sign puts points on the normal's side nearer: z = +depthRange maps to -1, the near
    // end.
    projection(2, 2) = -1.0 / depthRange;
    m_state.view = view;
    m_state.projection = projection;
  }

  void GlSliceView::clearSlice()
  {
    // Only the slice goes; the camera matrices keep their last values.
    m_slice.reset();
  }

  void GlSliceView::render(std::vector<GlObject*> const& objects)
  {
    // Puts the caller's viewport and framebuffer binding back when the function returns.
    GL::StateGuard const guard(GL::StateGuard::Viewport | GL::StateGuard::Framebuffer);
    m_target->clear(Eigen::Vector4f::Zero());
    m_framebuffer->bind();
    glViewport(m_state.viewportOrigin.x(), m_state.viewportOrigin.y(), width(), height());
    for (GlObject* object : objects)
      if (object)
        object->draw(*this);
  }

  std::vector<std::array<std::uint8_t, 4>> GlSliceView::pixels() const
  {
    std::vector<std::uint8_t> const bytes = m_target->downloadAs<std::uint8_t>();
    std::vector<std::array<std::uint8_t, 4>> result(bytes.size() / 4);
    for (std::size_t i = 0; i < result.size(); ++i)
      result[i] = {bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], bytes[4 * i + 3]};
    return result;
  }
} // namespace Tarvonix
