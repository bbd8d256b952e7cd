// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/GlView.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Tarvonix
{
  class GlObject;
  namespace GL
  {
    class Framebuffer;
    class Texture;
  } // namespace GL

  /// A plane through the world that a slice view shows: a point on it, its normal and two in-plane axes (the
  /// view's right and up directions), all in world millimetres.
  struct TARVONIX_GL_EXPORT GlSlice
  {
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
    Eigen::Vector3d axisU = Eigen::Vector3d::UnitX();
    Eigen::Vector3d axisV = Eigen::Vector3d::UnitY();
  };

  /// An offscreen slice view: a slice plane seen through an orthographic camera looking along the negative
  /// normal, drawn into an RGBA8 colour target that callers read back. The slice point lies at the centre of the
  /// target; one pixel covers `millimetresPerPixel` along U and V. `state().unproject(x, y, 0)` is the point of
  /// the slice plane under window position (x, y); the depth range covers `depthRange` millimetres on either side
  /// of the plane.
  ///
  /// Needs a current GL context for its whole life (it owns a framebuffer, a container object).
  class TARVONIX_GL_EXPORT GlSliceView : public GlView
  {
  public:
    GlSliceView(int width, int height);
    ~GlSliceView() override;
    GlSliceView(GlSliceView const&) = delete;
    GlSliceView& operator=(GlSliceView const&) = delete;

    /// Shows `slice`; its normal and axes need not be normalised (they are normalised for the camera).
    void setSlice(GlSlice const& slice, double millimetresPerPixel, double depthRange = 1000.0);
    /// Shows nothing: `slice()` is null and objects that need a slice draw nothing.
    void clearSlice();
    GlSlice const* slice() const { return m_slice ? &*m_slice : nullptr; }

    /// Clears the target to transparent black and lets each object draw, in order.
    void render(std::vector<GlObject*> const& objects);
    /// The target's pixels as RGBA bytes, rows from the bottom (window y) up.
    std::vector<std::array<std::uint8_t, 4>> pixels() const;

  private:
    std::optional<GlSlice> m_slice;
    std::unique_ptr<GL::Texture> m_target;
    std::unique_ptr<GL::Framebuffer> m_framebuffer;
  };
} // namespace Tarvonix
