// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  class Progress;
  class SharedImageSet;
  class Table;

  /// The registration measurement of an unsigned 8-bit 2-D sequence: every frame is registered onto the frame before
  /// it (one LinearImageRegistration on the GPU, re-pointed from pair to pair) with the pose type "poseType" (0
  /// translation, 1 rigid, 2 rigid and scale, 3 affine); the pose parameters and the similarity before and after go
  /// into the table. For a tracked set the accumulated motion, with its drift spread over the steps (around the
  /// "peaks" of the set's properties when there are any), becomes a new active tracking sequence.
  class TARVONIX_REG_EXPORT MotionRegistrationPass
  {
  public:
    MotionRegistrationPass(Table& table, int poseType, Progress* progress);
    /// The frames keep the poses they had; only a tracked set gets something new, its tracking sequence.
    void run(SharedImageSet& images);

    /// The motion of every registered pair (frame i relative to frame i − 1, image to world), in pair order.
    std::vector<Eigen::Matrix4d> const& motions() const { return m_motions; }
    /// The frames i whose registration onto frame i − 1 failed in the last run (the pair has no row of parameters
    /// and similarities; its registration logged why), ascending.
    std::vector<int> const& failedFrames() const { return m_failedFrames; }

  private:
    void registerPairs(SharedImageSet& images);
    void distribute(SharedImageSet& images) const;

    Table& m_table;
    int m_poseType;
    Progress* m_progress;
    std::vector<Eigen::Matrix4d> m_motions;
    std::vector<int> m_failedFrames;
  };
} // namespace Tarvonix
