// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  /// A history of named poses of one data object, oldest first, with the pose it started from. Tools that move
  /// data in steps append the pose each step reached, so that a later session can tell how far the data came and
  /// go back a step. The main window's data model gives one to every image set it takes over, starting from the
  /// set's pose at that moment.
  class TARVONIX_LIB_EXPORT TransformationStashDataComponent : public DataComponent<TransformationStashDataComponent>
  {
  public:
    TransformationStashDataComponent() = default;
    explicit TransformationStashDataComponent(Eigen::Matrix4d const& original)
      : m_original(original)
    {
    }

    int numStored() const { return static_cast<int>(m_names.size()); }
    /// One name per stored pose, oldest first.
    std::vector<std::string> const& names() const { return m_names; }
    std::vector<Eigen::Matrix4d> const& transformations() const { return m_transformations; }
    /// The pose from before the first entry; none when the stash was made without one.
    std::optional<Eigen::Matrix4d> const& original() const { return m_original; }
    void setOriginal(Eigen::Matrix4d const& original) { m_original = original; }

    void append(Eigen::Matrix4d const& matrix, std::string name);
    /// Removes entry `index`; false (nothing removed) when there is no such entry.
    bool erase(int index);

  private:
    std::vector<std::string> m_names;
    std::vector<Eigen::Matrix4d> m_transformations;
    std::optional<Eigen::Matrix4d> m_original;
  };
} // namespace Tarvonix
