// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <string>
#include <string_view>

namespace Tarvonix
{
  class Data;

  /// Refuses meshes and point sets whose positions no registration can work with, before an algorithm runs on them:
  /// a vertex that is not a number poisons every sum, interpolation and bounding box it enters, and one at 1e30 mm
  /// spans a volume no grid can cover.
  namespace PointPositionCheck
  {
    /// The largest magnitude of a world coordinate taken, in millimetres: the largest image extent the host takes.
    inline constexpr double kMaxCoordinateMm = 1e7;

    /// Why the vertices of a mesh or the points of a point cloud cannot be registered: the first one whose world
    /// position is not finite or lies beyond `kMaxCoordinateMm` on an axis, named with its index, the data's role
    /// ("moving", "fixed", or empty) and name ("vertex 7 of the moving mesh 'organ' lies at (nan, nan, nan) mm…").
    /// Empty when every position is usable, and for other kinds of data.
    TARVONIX_LIB_EXPORT std::string problem(Data const& data, std::string_view role);
  } // namespace PointPositionCheck
} // namespace Tarvonix
