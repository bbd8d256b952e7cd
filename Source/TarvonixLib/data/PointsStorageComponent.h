// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"
#include "TarvonixLib/data/PointsOnImage.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix
{
  class Properties;
  class SharedImageSet;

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

    /// The lists as a tree: one block per list, named after it, holding one block "Point" per point with the
    /// parameter "position".
    void configuration(Properties& tree) const;
    /// Replaces the lists by those of a tree written by `configuration`; a point without a readable position
    /// is skipped.
    void configure(Properties const& tree);
    /// The block of one list as `configuration` writes it; empty when there is no such list.
    Properties getConfiguration(std::string const& name) const;
    /// Replaces (or creates) one list from a block as `getConfiguration` returns it.
    void configureList(std::string const& name, Properties const& block);

    /// The list `name` bound to the image set it belongs to; null when there is no such list.
    std::shared_ptr<PointsOnImage> pointsOnImage(SharedImageSet* image, std::string const& name) const;

  private:
    std::vector<std::pair<std::string, Points>> m_lists;
  };
} // namespace Tarvonix
