// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"

#include <Eigen/Core>

#include <string>
#include <utility>
#include <vector>

namespace Tarvonix
{
  /// Named lists of 3-D points (landmarks, annotations) kept with a data object, in the order they were created.
  /// Points are in the data object's own coordinates, so they move with it.
  class TARVONIX_LIB_EXPORT PointsStorageComponent : public DataComponent<PointsStorageComponent>
  {
  public:
    using Points = std::vector<Eigen::Vector3d>;

    std::vector<std::string> names() const;
    bool has(std::string const& name) const;
    /// The points of a list, or null when there is no list of that name.
    Points const* points(std::string const& name) const;
    /// The points of a list, created empty when missing.
    Points& getOrCreate(std::string const& name);
    void setPoints(std::string const& name, Points points);
    bool remove(std::string const& name);
    void clear() { m_lists.clear(); }

  private:
    std::vector<std::pair<std::string, Points>> m_lists;
  };
} // namespace Tarvonix
