// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/FreeFormLevelSchedule.h"

#include "TarvonixLib/processing/ImagePyramid.h"

#include "TarvonixCore/Properties.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace Tarvonix
{
  // Plans a coarse-to-fine run from sizes alone, keeping no state between calls, and attaches the
  // matching explanations to user parameters. Planning first settles a level count, either
  // requested or derived from the image size, then lets the image pyramid turn it into actual
  // sizes. Grids are derived from the finest level downwards, because each depends on its finer
  // neighbour, and the list is reversed at the end.
  int FreeFormLevelSchedule::automaticLevelCount(Eigen::Vector3i const& imageSize)
  {
    std::vector<Eigen::Vector3i> const sizes = ImagePyramid::levelSizes(imageSize, maximumAutomaticLevels);
    // Full resolution counts without a size test, so even an image smaller than the minimum gets
    // one level.
    int count = sizes.empty() ? 0 : 1;
    for (std::size_t i = 1; i < sizes.size(); ++i)
    {
      // Only the axes the pyramid halved count: the single slice of a 2-D image is no reason to stop.
      int smallest = std::numeric_limits<int>::max();
      for (int a = 0; a < 3; ++a)
        if (sizes[i][a] != sizes[i - 1][a])
          smallest = std::min(smallest, sizes[i][a]);
      if (smallest < minimumAutomaticSize)
        break;
      ++count;
    }
    return count;
  }

  void FreeFormLevelSchedule::describeLevels(Properties& properties, char const* key)
  {
    properties.setParamAttribute(key, "min", "0");
    properties.setParamAttribute(key, "max", std::to_string(maximumLevels));
    properties.setParamAttribute(key, "meaning",
                                 "0: by image size (halving while every halved axis keeps 32 voxels, at most 4), "
                                 "1: full resolution only; more levels than the images make are cut to those they "
                                 "make");
  }

  void FreeFormLevelSchedule::describeLimitsPerLevel(Properties& properties, char const* optimizerBlock)
  {
    Properties* const block = properties.subProperties(optimizerBlock);
    if (!block)
      return;
    // A limit the optimiser block does not have is skipped, not created.
    for (auto const& [key, what] : {std::pair{"maxEvaluations", "evaluate the measure this many times"},
                                    std::pair{"maxIterations", "take this many iterations"}})
      if (block->hasParam(key))
        block->setParamAttribute(key, "meaning",
                                 fmt::format("0: no limit; a limit per level: each level of the coarse-to-fine run "
                                             "(see levels) may {}",
                                             what));
  }

  std::vector<FreeFormLevel> FreeFormLevelSchedule::levels(Eigen::Vector3i const& imageSize,
                                                           Eigen::Vector3i const& subdivisions, bool planar,
                                                           int requestedLevels)
  {
    int const count = requestedLevels == automatic ? automaticLevelCount(imageSize) : std::max(requestedLevels, 1);
    // There may be fewer sizes than `count`, so the code below goes by `sizes.size()`.
    std::vector<Eigen::Vector3i> const sizes = ImagePyramid::levelSizes(imageSize, count);
    if (sizes.empty())
      return {};

    // From the finest level down: each coarser level halves the axes whose finer interval its voxels cannot resolve.
    std::vector<FreeFormLevel> finestFirst;
    finestFirst.push_back({0, sizes.front(), subdivisions});
    for (std::size_t i = 1; i < sizes.size(); ++i)
    {
      // Starts from the grid already reduced for the finer level, so an axis halves at most once
      // per level.
      Eigen::Vector3i grid = finestFirst.back().subdivisions;
      for (int a = 0; a < (planar ? 2 : 3); ++a)
      {
        // An interval count of 1 is odd, so halving never brings an axis down to 0.
        bool const halvable = grid[a] % 2 == 0;
        // With 8 intervals and 32 voxels on this level, 32 < 8 · 8 halves the grid to 4; at 64
        // voxels it would stay 8.
        bool const tooFine = sizes[i][a] < minimumVoxelsPerInterval * grid[a];
        if (halvable && tooFine)
          grid[a] /= 2;
      }
      finestFirst.push_back({static_cast<int>(i), sizes[i], grid});
    }
    return {finestFirst.rbegin(), finestFirst.rend()};
  }
} // namespace Tarvonix
