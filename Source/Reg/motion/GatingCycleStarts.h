// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/motion/FrameMatching.h"

#include <vector>

namespace Tarvonix
{
  /// The steps of the image-based gating that place the cycle starts on the integrated similarity signals and turn
  /// the chain of matching frames into phases. Positions are frame numbers.
  namespace GatingCycleStarts
  {
    /// Pairs every backward minimum with each forward minimum within `radius` frames, searching the forward list
    /// from the last one paired: the truncated midpoints, in order (a forward minimum may be paired repeatedly).
    TARVONIX_REG_EXPORT std::vector<int> matchMinima(std::vector<int> const& backward, std::vector<int> const& forward,
                                                     int radius);

    /// Cycle starts and the offset of the first one, in frames.
    struct Placement
    {
      std::vector<int> starts;
      double offset = 0.0;
    };

    /// The histogram fit: the phase (0 … ⌊period⌋) that most minima share, the minima within 5 frames of its
    /// grid, and starts inserted into gaps longer than 1.5 periods. The offset is the first start; no starts when
    /// no minimum is kept.
    TARVONIX_REG_EXPORT Placement histogramFit(std::vector<int> const& minima, double period);

    /// The grid of `cycles` starts, one period apart from `offset` (in frames, 0 … period): each grid point takes
    /// the nearest minimum within 5 frames, otherwise its own rounded position unless that is `n` or beyond.
    TARVONIX_REG_EXPORT std::vector<int> snapGridToMinima(std::vector<int> const& minima, double offset, double period,
                                                          int cycles, int n);

    /// The offset (in frames, 0 … period) of the regular grid of `cycles` points one period apart that leaves the
    /// fewest points more than 2 frames away from every minimum, found by the XNES optimizer from offset 0.
    TARVONIX_REG_EXPORT double fitGridOffset(std::vector<int> const& minima, double period, int cycles);

    /// Moves a position to the local minimum of `signal`: right while the next value is smaller, then left.
    TARVONIX_REG_EXPORT int descendToMinimum(std::vector<double> const& signal, int position);

    /// The frame offset o in 0 … ⌈period⌉ − 1 at which the grid o, o + period, o + 2 · period, … (rounded, inside
    /// the signal) finds `signal` lowest on average over its finite values; −1 when no grid point has one. Ties
    /// keep the smaller offset.
    TARVONIX_REG_EXPORT int lowestPhase(std::vector<double> const& signal, double period);

    /// Cycle starts where `joint` (per frame the higher of its similarities to the frames before and after it) is
    /// lowest on average over the cycles: the rounded grid of `lowestPhase`, in order without repeats; empty when
    /// `lowestPhase` finds none. The mean over the cycles, not each cycle's own minimum: the frames near the ends of
    /// a sequence have fewer neighbours in the bands, so a minimum there can lie a frame off.
    TARVONIX_REG_EXPORT std::vector<int> startsAtLeastSimilarFrames(std::vector<double> const& joint, double period);
  } // namespace GatingCycleStarts

  /// The phase of every frame of n frames: 0 at `start` and at each next matching frame from there, rising
  /// linearly to the next start; frames before `start` lie in the cycle before, mirrored from the first one and
  /// wrapped by whole cycles. Requires 0 ≤ start < n; NaN where a cycle would have no positive length.
  TARVONIX_REG_EXPORT std::vector<double> computePhaseValues(FrameMatches const& matching, int n, int start);
} // namespace Tarvonix
