// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  class Properties;

  /// One level of a coarse-to-fine free-form registration: which image level it registers and on which grid.
  struct FreeFormLevel
  {
    /// Pyramid level of the images (`ImagePyramid`): 0 is the full resolution, each further one halves the axes.
    int imageLevel = 0;
    /// Voxels per axis of the reference image on that level.
    Eigen::Vector3i imageSize = Eigen::Vector3i::Zero();
    /// Grid intervals per axis on that level.
    Eigen::Vector3i subdivisions = Eigen::Vector3i::Ones();

    bool operator==(FreeFormLevel const&) const = default;
  };

  /// The levels of a coarse-to-fine free-form registration, coarsest first, finest (full resolution, the user's
  /// grid) last.
  ///
  /// Images: level i registers pyramid level i of the images (`ImagePyramid::levelSizes` of the reference image: the
  /// axes halved, thin ones kept). With "levels" 0 (`automatic`) the count follows the reference image: a level is
  /// added while every axis the pyramid halves keeps at least `minimumAutomaticSize` voxels on it, up to
  /// `maximumAutomaticLevels`; so a brain of 181 × 217 × 181 voxels gets 3 levels (down to 46 × 55 × 46), the 64 ×
  /// 64 × 48 example pair one, whose run stays as it was. A requested count is capped by what the pyramid can make.
  ///
  /// Grids: the finest level has the user's grid; going one level coarser, an axis with an even number of intervals
  /// halves it when an interval of the finer grid would span fewer than `minimumVoxelsPerInterval` voxels of the
  /// coarser level, and otherwise keeps it (so does an odd count, which has no exact halving). Each level thus starts
  /// from the coarser level's grid refined exactly (`FreeFormGridRefinement`), and the coarse levels only pay for the
  /// control points their voxels can tell apart. A planar grid keeps its z value.
  class TARVONIX_REG_EXPORT FreeFormLevelSchedule
  {
  public:
    /// The value of "levels" that chooses the count from the image size.
    static constexpr int automatic = 0;
    /// The parameter that holds the number of levels, on the free-form and thin-plate-spline models alike.
    static constexpr char const* levelsKey = "levels";
    /// Voxels an automatic level keeps at least on every axis that the pyramid halves.
    static constexpr int minimumAutomaticSize = 32;
    /// Levels chosen automatically at most.
    static constexpr int maximumAutomaticLevels = 4;
    /// Voxels of its level that a grid interval spans at least before the coarser level halves the grid.
    static constexpr int minimumVoxelsPerInterval = 8;
    /// "levels" a user may ask for at most. A count above what the images make is cut to what they make (the
    /// pyramid stops below 16 voxels along the longest axis), so the bound only refuses what cannot be meant: 16
    /// levels take an axis of 16 · 2^15 = 524 288 voxels, while the largest axis NIfTI can store (32 767) makes 13.
    static constexpr int maximumLevels = 16;

    /// Declares the range of "levels" (0, automatic, to `maximumLevels`) and its meaning on the parameter `key` of
    /// `properties`, for the free-form and thin-plate-spline models alike.
    static void describeLevels(Properties& properties, char const* key);
    /// Says on the limits of the optimiser block `optimizerBlock` (maxEvaluations, maxIterations) that each level has
    /// them to itself: a run of three levels with a limit of 50 evaluations may evaluate 150 times.
    static void describeLimitsPerLevel(Properties& properties, char const* optimizerBlock);

    /// The levels, coarsest first, for a reference image of `imageSize` voxels and a final grid of `subdivisions`
    /// intervals; `requestedLevels` is "levels": `automatic` or a count (a negative one acts as 1). Never empty for
    /// an image with voxels; one level (the full resolution) means no coarse-to-fine.
    static std::vector<FreeFormLevel> levels(Eigen::Vector3i const& imageSize, Eigen::Vector3i const& subdivisions,
                                             bool planar, int requestedLevels);

    /// The automatic count for a reference image of `imageSize` voxels (see the class comment).
    static int automaticLevelCount(Eigen::Vector3i const& imageSize);
  };
} // namespace Tarvonix
