// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/geometry/PointPositionCheck.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace Tarvonix::PointPositionCheck
{
  namespace
  {
    bool isUsable(Eigen::Vector3d const& world)
    {
      // Written so that a NaN coordinate fails.
      return (world.array().abs() <= kMaxCoordinateMm).all();
    }

    /// A coordinate in six significant digits where they give it exactly, otherwise in the fewest digits that do: a
    /// vertex just beyond the limit must not read as lying on it (-10000000.5, not -1e+07).
    std::string coordinateText(double value)
    {
      std::string const brief = fmt::format("{:g}", value);
      return std::isfinite(value) && std::strtod(brief.c_str(), nullptr) != value ? fmt::format("{}", value) : brief;
    }
  } // namespace

  std::string problem(Data const& data, std::string_view role)
  {
    std::vector<Eigen::Vector3d> const* positions = nullptr;
    char const* element = "";
    char const* kind = "";
    if (auto const* mesh = dynamic_cast<Mesh const*>(&data))
    {
      positions = &mesh->vertices();
      element = "vertex";
      kind = "mesh";
    }
    else if (auto const* cloud = dynamic_cast<PointCloud const*>(&data))
    {
      positions = &cloud->points();
      element = "point";
      kind = "point set";
    }
    else
      return {};
    Eigen::Matrix4d const toWorld = data.matrixToWorld();
    for (std::size_t i = 0; i < positions->size(); ++i)
    {
      // One that is not finite is shown as it is stored: through the pose an infinity would turn into NaN.
      Eigen::Vector3d const& stored = (*positions)[i];
      Eigen::Vector3d const world =
          stored.allFinite() ? Eigen::Vector3d((toWorld * stored.homogeneous()).head<3>()) : stored;
      if (isUsable(world))
        continue;
      std::string const whose = role.empty() ? fmt::format("the {} '{}'", kind, data.name())
                                             : fmt::format("the {} {} '{}'", role, kind, data.name());
      return fmt::format("{} {} of {} lies at ({}, {}, {}) mm: every {} must lie at finite coordinates within {:g} mm "
                         "of the origin on each axis",
                         element, i, whose, coordinateText(world.x()), coordinateText(world.y()),
                         coordinateText(world.z()), element, kMaxCoordinateMm);
    }
    return {};
  }
} // namespace Tarvonix::PointPositionCheck
