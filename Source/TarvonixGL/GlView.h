// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include <Eigen/Core>

namespace Tarvonix
{
  /// The camera of a view as its objects see it while they draw: projection and view matrices (world to
  /// camera to clip space, as OpenGL takes them) and the viewport in window pixels.
  struct TARVONIX_GL_EXPORT GlViewState
  {
    Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d view = Eigen::Matrix4d::Identity();
    Eigen::Vector2i viewportOrigin = Eigen::Vector2i::Zero();
    Eigen::Vector2i viewportSize = Eigen::Vector2i::Ones();

    /// The world point under window position (x, y) (pixels, y up, pixel centres at +0.5) at normalised device
    /// depth z (−1 near, 1 far).
    Eigen::Vector3d unproject(double x, double y, double z) const;
    /// The window position (x, y) and normalised device depth of a world point; `unproject`'s inverse.
    Eigen::Vector3d project(Eigen::Vector3d const& world) const;
  };

  /// A view that draws `GlObject`s: its camera state, and its size in pixels.
  class TARVONIX_GL_EXPORT GlView
  {
  public:
    virtual ~GlView();

    GlViewState const& state() const { return m_state; }
    int width() const { return m_state.viewportSize.x(); }
    int height() const { return m_state.viewportSize.y(); }

  protected:
    GlViewState m_state;
  };
} // namespace Tarvonix
