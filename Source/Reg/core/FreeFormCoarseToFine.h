// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/FreeFormLevelSchedule.h"

#include <vector>

namespace Tarvonix
{
  class FFDImageRegistration;

  /// The coarse levels of a free-form registration: before the registration runs on its images with its grid (the
  /// finest level), the levels of a `FreeFormLevelSchedule` but the last register halved copies of both images
  /// (`ImagePyramid`, smoothed before each halving) on coarser grids, each level starting from the field of the one
  /// before, refined exactly to its grid (`FreeFormGridRefinement`). The last coarse level's field, refined to the
  /// registration's grid, becomes the registration's start, so its run at full resolution only has the details left.
  ///
  /// Each level is a free-form registration of its own on the level images, configured like the registration (same
  /// measure, optimiser settings, smoothness, linear part) with one level; masks of the images go down the pyramid
  /// with them; weight images do not (they take part at full resolution only). With the linear part, the pose found
  /// on a level is the next level's start and ends on the moving set.
  ///
  /// Only a grid that starts at the identity goes coarse to fine: displacements the grid already has (a run before,
  /// a loaded deformation) have no exact coarser grid, so such a run stays at full resolution. The pyramids need the
  /// GL context current on the calling thread; without it, the run stays at full resolution as well (logged).
  class TARVONIX_REG_EXPORT FreeFormCoarseToFine
  {
  public:
    /// `registration`: the full-resolution registration (not owned), whose images, grid and settings the levels use.
    explicit FreeFormCoarseToFine(FFDImageRegistration& registration);

    /// The schedule for the registration's reference image and grid with "levels" `requestedLevels`; empty when
    /// there is no grid or image yet.
    std::vector<FreeFormLevel> schedule(int requestedLevels) const;

    /// Runs the coarse levels of the schedule and leaves their field, on the registration's grid, on the moving set.
    /// Returns the number of levels of the whole run (1 when the registration runs at full resolution only, with
    /// its grid unchanged): a coarse level that fails leaves the grid and pose as they were and the run at full
    /// resolution, with a warning.
    int runCoarseLevels(int requestedLevels);

  private:
    FFDImageRegistration& m_registration;
  };
} // namespace Tarvonix
