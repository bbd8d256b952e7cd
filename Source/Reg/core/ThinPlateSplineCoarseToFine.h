// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

namespace Tarvonix
{
  class TPSImageRegistration;

  /// The coarse levels of a thin-plate-spline registration: before the registration runs on its images (the finest
  /// level), halved copies of both images (`PyramidLevelImages`) are registered, coarsest first, each level starting
  /// from the spline the one before left. The control points lie in world coordinates, so every level optimises the
  /// very spline of the registration (a copy of it, which becomes the registration's start at the end): no
  /// refinement between levels, and a spline that already has displacements goes coarse to fine as well.
  ///
  /// The number of levels follows `FreeFormLevelSchedule` ("levels" 0 chooses it from the reference image's size: 3
  /// for a brain MRI of 1 mm voxels, 1 below 64 voxels along an axis); a requested count is capped by what the
  /// pyramid can make. Each level is a thin-plate-spline registration of its own on the level images, configured
  /// like the registration (measure, optimiser settings, linear part) with one level; masks go down the pyramid with
  /// the images, weight images take part at full resolution only. With the linear part, the pose found on a level is
  /// the next level's start and ends on the moving set. The pyramids need the GL context current on the calling
  /// thread; without it the run stays at full resolution (logged).
  class TARVONIX_REG_EXPORT ThinPlateSplineCoarseToFine
  {
  public:
    /// `registration`: the full-resolution registration (not owned), whose images, spline and settings the levels
    /// use.
    explicit ThinPlateSplineCoarseToFine(TPSImageRegistration& registration);

    /// The number of levels of a run with "levels" `requestedLevels` on a reference image of `imageSize` voxels,
    /// the full resolution included (at least 1).
    static int levelCount(Eigen::Vector3i const& imageSize, int requestedLevels);

    /// Runs the coarse levels and leaves their spline on the moving set. Returns the number of levels of the whole
    /// run (1 when the registration runs at full resolution only, its spline unchanged): a coarse level that fails
    /// leaves the spline and pose as they were, with a warning.
    int runCoarseLevels(int requestedLevels);

  private:
    TPSImageRegistration& m_registration;
  };
} // namespace Tarvonix
