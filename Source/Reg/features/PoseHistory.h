// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// The successive world matrices of one image set, so that a user can step back and forth between the poses a
  /// registration produced. Starts with the set's pose at construction; `addCurrentPose` records, `undo`, `redo`
  /// and `moveTo` only move the current index and write the stored pose onto the set. Recording after an undo drops
  /// the poses after the current one. Two poses are the same when no entry differs by more than `kTolerance`.
  class TARVONIX_REG_EXPORT PoseHistory
  {
  public:
    static constexpr double kTolerance = 1e-6;

    /// The set (not owned) must outlive the history.
    explicit PoseHistory(SharedImageSet& set);

    /// Drops every pose after the current one and appends the set's current pose (even when it equals the last).
    void addCurrentPose();
    bool canUndo() const;
    bool canRedo() const;
    void undo();
    void redo();
    /// Selects the pose at `index`, clamped to the recorded range, and writes it onto the set.
    void moveTo(int index);
    /// Whether the set's current pose differs from the current entry.
    bool poseHasChanged() const;

    int index() const { return m_index; }
    std::vector<Eigen::Matrix4d> const& poses() const { return m_poses; }

  private:
    SharedImageSet* m_set;
    std::vector<Eigen::Matrix4d> m_poses;
    int m_index = 0;
  };
} // namespace Tarvonix
