// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/motion/FrameMatching.h"

#include "TarvonixRegExport.h"

#include <functional>
#include <vector>

namespace Tarvonix
{
  /// How alike the frames of a sequence are at each lag: the mean similarity of every frame to the frame k before
  /// it. A motion that repeats every P frames makes frames P apart alike at every phase; frames that only look alike
  /// (the way in and the way out of a symmetric motion, a peak and a rest of a motion that pauses) are alike at a few
  /// phases only, so they raise no peak of the mean. The frame matching, which pairs each frame with the frames most
  /// like it, can chain such look-alikes; the profile tells which spacing is the motion's period.
  class TARVONIX_REG_EXPORT PeriodProfile
  {
  public:
    /// `similarity(frame, lag)`: how alike frame `frame` and frame `frame − lag` are (NaN when unknown).
    using Similarity = std::function<double(int, int)>;

    /// The profile of n frames for lags 1 … `longestLag`; a lag counts where at least 3 frames reach back it.
    PeriodProfile(Similarity const& similarity, int n, int longestLag);

    /// The mean similarity at `lag` (NaN outside 1 … longest lag, or where fewer than 3 frames know it).
    double at(int lag) const;
    int longestLag() const { return static_cast<int>(m_means.size()); }

    /// The period the profile shows, in frames (fractional), or 0 when it shows none. A peak counts where it rises
    /// from the least alike lag before it by a quarter of what that lag lacks to 1 and by half of what it lacks to
    /// the higher of the peak and the neighbouring frames' similarity; it is taken at the vertex of the parabola
    /// through it and its neighbouring lags (a period of no whole number of frames has its top between two lags).
    /// Of the peaks, the smallest vertex whose height falls short of the highest's by at most a tenth of what that
    /// lacks to 1, plus a quarter of what the neighbouring frames lack to it, plus 0.01: a motion's period and its
    /// multiples are alike, and the smallest is its own.
    double period() const;

    /// A spacing shorter than `period()` of which the period is a multiple (within a tenth), where the profile has
    /// a peak too low to count as alike; 0 when there is none. Three motions raise one: every other cycle unlike
    /// the ones between (the period is the motion's own); cycles that change length along the sequence (a common
    /// multiple of the two lengths is alike in both parts, each length in its own part only); a sharp pulse in
    /// cycles of no whole number of frames, whose lags each half a frame off its top fall far below it (the
    /// shorter spacing is the motion's own).
    double shorterAlikeSpacing() const;

  private:
    struct Peak
    {
      double lag;    ///< the vertex
      double height; ///< at the vertex
    };
    /// The peaks that count, in order of lag.
    std::vector<Peak> findPeaks() const;

    std::vector<double> m_means; ///< at lag k, index k − 1
    std::vector<Peak> m_peaks;   ///< `findPeaks` of the means
  };

  /// Per frame the previous and the next frame most like it within a fifth of `period` (at least one frame) of one
  /// period before and after it; a frame whose window lies outside the sequence gets the frame one rounded period
  /// away (which may lie outside it too), as `cleanMatchingFrameCandidates` predicts partners.
  TARVONIX_REG_EXPORT FrameMatches matchFramesAtPeriod(PeriodProfile::Similarity const& similarity, int n,
                                                       double period);
} // namespace Tarvonix
