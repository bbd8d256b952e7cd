// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;
  template <typename T>
  class TypedImage;

  /// Votes for frame pairings: frame → (partner frame → count), both ordered by frame. A vote for (a, b) counts
  /// for both a and b.
  using FrameVotes = std::map<int, std::map<int, int>>;

  /// Per frame the previous (index 0) and the next (index 1) frame of the same motion phase, one cycle earlier and
  /// later. A predicted partner may lie outside the sequence.
  using FrameMatches = std::vector<std::array<int, 2>>;

  /// One vote for the pair (a, b).
  TARVONIX_REG_EXPORT void voteForPair(FrameVotes& votes, int a, int b);

  /// The partners of frame c among the sorted `places` (c inserted when missing): the entries `minimalPhases`
  /// places before and after c receive a vote each, where they exist.
  TARVONIX_REG_EXPORT void voteForNeighbours(FrameVotes& votes, int c, std::vector<int> places, int minimalPhases);

  /// Reduces the votes to one previous and one next frame per frame of a sequence of n frames:
  /// 1. per side of every frame only the partners with the highest count stay;
  /// 2. where one side has one partner left, the other side keeps the partners whose distance matches best;
  /// 3. the most common offset per side chooses among the rest, within 20 % of it; a frame without a fitting
  ///    partner gets the frame at that offset.
  /// Only the frame's own entry changes in steps 1 and 2. `debugSet`, when given, receives the pairing image after
  /// steps 1 and 2.
  TARVONIX_REG_EXPORT FrameMatches cleanMatchingFrameCandidates(FrameVotes& votes, int n, SharedImageSet* debugSet);

  /// An n × n 8-bit image: 1 on the diagonal, at (partner, frame) the low 8 bits of the vote count.
  TARVONIX_REG_EXPORT std::unique_ptr<TypedImage<unsigned char>> framePairingsToImage(FrameVotes& votes, int n);

  /// The step j (1, 2, …) whose mean similarity means[j − 1] is greatest, a later step winning only when strictly
  /// greater; 0 when none is positive (NaN never wins).
  TARVONIX_REG_EXPORT int mostSimilarStep(std::vector<double> const& means);

  /// Period statistics of frame matches: over the frames whose next match lies below n, the mean distance to it
  /// (0 when none), the smallest (at most n) and the largest (at least 0).
  struct MatchedPeriods
  {
    double mean = 0.0;
    int smallest = 0;
    int largest = 0;
  };
  TARVONIX_REG_EXPORT MatchedPeriods matchedPeriods(FrameMatches const& matches);

  /// Whether a mean period of frame matches is a period of the frames themselves. Frames that look alike within a
  /// cycle (the way in and the way out of a symmetric motion pass the same places) can chain the matching at a half
  /// or one and a half cycles; frames a true period apart are alike all along the sequence, at every phase.
  struct PeriodCheck
  {
    enum class Verdict
    {
      Fundamental, ///< frames one period apart are as alike as frames any other candidate apart
      Multiple,    ///< frames `multiple` periods apart are clearly more alike: the period is a part of the cycle
      Ambiguous,   ///< frames a fraction of the period apart are clearly more alike: no chain of matches fits
      Multiplied,  ///< frames half the period apart are as alike: the period holds `multiple` cycles
    };
    Verdict verdict = Verdict::Fundamental;
    int multiple = 1;
    double candidate = 0.0; ///< the spacing, in frames, that beat the period (0 for `Fundamental`)
  };

  /// How much less alike frames of a candidate spacing may be than frames of a spacing whose mean similarity is
  /// `score`, and still count as alike: a tenth of what `score` lacks to 1, plus a quarter of what neighbouring frames
  /// (mean similarity `neighbours` at lag 1) lack to it, plus 0.01. A spacing of no whole number of frames pairs frames
  /// half a frame apart in phase at worst: the similarity falls with the square of the shift, so that costs about a
  /// quarter of what a one-frame shift costs.
  TARVONIX_REG_EXPORT double asAlikeAllowance(double score, double neighbours);

  /// Compares how alike frames are one mean period apart with two periods apart and a half and two thirds of a
  /// period apart. For a spacing c, every frame i counts with its best similarity to the frames i − k for k within a
  /// fifth of the period of c (cycles vary in length), `similarity(i, k)` giving it (NaN when unknown); both spacings
  /// of a comparison are averaged over the frames that reach back the longer one (at least 3 of the n frames). Two
  /// periods win when they exceed the period's score by more than a quarter of what that lacks to 1, plus 0.01; a
  /// fraction, which drift between frames also favours, by more than a half of it, plus 0.01. When neither wins,
  /// half the period is a period of the motion too (`Multiplied`: the smaller period is the motion's own) when its
  /// frames fall short of the period's score by at most a tenth of what that lacks to 1, plus a quarter of what
  /// neighbouring frames (mean similarity at lag 1) lack to it, plus 0.01.
  TARVONIX_REG_EXPORT PeriodCheck checkPeriod(double meanPeriod, std::function<double(int, int)> const& similarity,
                                              int n);
} // namespace Tarvonix
