// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/PoseHistory.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include <algorithm>

namespace Tarvonix
{
  // Keeps a linear list of poses and a current index into it; the constructor stores one pose, so
  // the list is never empty and moveTo has a valid entry to clamp to.
  PoseHistory::PoseHistory(SharedImageSet& set)
    : m_set(&set)
    , m_poses{set.matrix()}
  {
  }

  void PoseHistory::addCurrentPose()
  {
    // With five poses and index 2, entries 0 to 2 stay and the new pose becomes entry 3.
    m_poses.resize(static_cast<std::size_t>(m_index) + 1);
    m_poses.push_back(m_set->matrix());
    m_index = static_cast<int>(m_poses.size()) - 1;
  }

  bool PoseHistory::canUndo() const
  {
    return m_index > 0;
  }

  bool PoseHistory::canRedo() const
  {
    return m_index < static_cast<int>(m_poses.size()) - 1;
  }

  void PoseHistory::undo()
  {
    moveTo(m_index - 1);
  }

  void PoseHistory::redo()
  {
    moveTo(m_index + 1);
  }

  void PoseHistory::moveTo(int index)
  {
    m_index = std::max(0, std::min(static_cast<int>(m_poses.size()) - 1, index));
    m_set->setMatrix(m_poses[static_cast<std::size_t>(m_index)]);
  }

  bool PoseHistory::poseHasChanged() const
  {
    return (m_set->matrix() - m_poses[static_cast<std::size_t>(m_index)]).cwiseAbs().maxCoeff() > kTolerance;
  }
} // namespace Tarvonix
