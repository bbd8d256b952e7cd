// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/GlView.h"

#include <Eigen/Geometry>

namespace Tarvonix
{
  // Maps between window pixels and world points by undoing or applying the viewport, projection
  // and view steps in turn. In a viewport 100 pixels wide with origin 0, x = 75 becomes 0.5 in
  // device coordinates; the division by w makes perspective cameras work too. The viewport size
  // must not be zero, and the combined matrix must be invertible for unproject().
  Eigen::Vector3d GlViewState::unproject(double x, double y, double z) const
  {
    Eigen::Vector4d const ndc(2.0 * (x - viewportOrigin.x()) / viewportSize.x() - 1.0,
                              2.0 * (y - viewportOrigin.y()) / viewportSize.y() - 1.0, z, 1.0);
    Eigen::Vector4d const world = (projection * view).inverse() * ndc;
    return world.head<3>() / world.w();
  }

  Eigen::Vector3d GlViewState::project(Eigen::Vector3d const& world) const
  {
    Eigen::Vector4d clip = projection * view * world.homogeneous();
    clip /= clip.w();
    return {viewportOrigin.x() + (clip.x() + 1.0) * 0.5 * viewportSize.x(),
            viewportOrigin.y() + (clip.y() + 1.0) * 0.5 * viewportSize.y(), clip.z()};
  }

  GlView::~GlView() = default;
} // namespace Tarvonix
