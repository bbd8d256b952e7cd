// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <vector>

namespace Tarvonix
{
  /// The analyses of a frame-to-frame similarity image of a sequence of n frames, without any host data: ordering
  /// frames by similarity (full matrix), finding stretches of steadily falling similarity (band) and finding
  /// periodic peaks by correlating the band with a kernel of one motion cycle.
  ///
  /// Similarity images are one-channel, row-major, n columns wide. A full matrix has n rows, the pixel (x, y) the
  /// similarity of frames x and y. A band has B rows, the pixel at column i and row r the similarity of frame i with
  /// frame i − (r + 1) (0 where that frame does not exist).
  class TARVONIX_REG_EXPORT SimilarityBandAnalysis
  {
  public:
    /// A read-only view of a row-major one-channel image.
    struct View
    {
      float const* pixels = nullptr;
      int width = 0;
      int height = 0;
      float at(int row, int column) const { return pixels[static_cast<long>(row) * width + column]; }
    };

    /// A stretch of frames start .. start + length − 1.
    struct Segment
    {
      int start = 0;
      int length = 0;
      bool operator==(Segment const&) const = default;
    };

    /// Frame indices by decreasing total similarity with all frames (full matrix, read from its upper triangle).
    static std::vector<int> orderBySimilarity(View const& matrix);

    /// The stretches, found from the last frame backwards, over which every column's similarity is positive and
    /// falls strictly with the lag over the first min(B, minLength) rows; each at least `minLength` frames long and
    /// starting before the previous one found. A stretch that would start before frame 0 is cut to start at frame
    /// 0 and kept only when it is still long enough.
    static std::vector<Segment> findSegments(View const& band, int minLength);

    /// Pearson correlation of the kernel (width u, height v) with the band at every start column
    /// 0 .. n − u − 1, over the first min(bandSize − 1, v) rows and the band pixels that are positive; 0 where fewer
    /// than one pair or no spread is found. Empty when the kernel is at least as wide as the band.
    static std::vector<double> kernelCorrelation(View const& band, View const& kernel, int bandSize);

    /// The least correlation with the kernel at a peak: a window that shares less than a quarter of its variance with
    /// one motion cycle does not repeat it (the bands of random frames reach about 0.15).
    static constexpr double kLeastPeakCorrelation = 0.5;

    /// Frames of the strict local maxima of the series above `percentThreshold` percent of its maximum and at least
    /// `kLeastPeakCorrelation`, each moved to the kernel centre (index + kernelWidth / 2). None for a series of
    /// fewer than three values.
    static std::vector<int> findPeaks(std::vector<double> const& series, int percentThreshold, int kernelWidth);

    /// The series aligned with the n − 1 frame pairs: u / 2 − 1 zeros in front when u > 3, zeros appended up to
    /// n − 1 values.
    static std::vector<double> alignToFramePairs(std::vector<double> series, int kernelWidth, int frameCount);

    /// Gaps between consecutive peaks: smallest, largest and the upper median. Needs at least two peaks.
    struct Gaps
    {
      int smallest = 0;
      int largest = 0;
      int median = 0;
      /// Whether the gaps vary by less than a tenth of their median (integer arithmetic).
      bool regular() const { return largest - smallest < median / 10; }
    };
    static Gaps gapsOf(std::vector<int> const& peaks, int frameCount);

    /// The most cycles one gap between peaks may span: cycles whose peak fell below the threshold.
    static constexpr int kMostCyclesPerGap = 3;
    /// How many cycles of `period` frames a gap of `gap` frames spans: k = 1 … kMostCyclesPerGap when it lies within
    /// period / 4 + 1 frames of k · period, else 0 (below half a period, half-way between two multiples, or more
    /// cycles). A peak lies on a whole frame (a gap is uncertain by a frame), and the cycles of real motion vary in
    /// length (breathing by 10 to 20 %).
    static int cyclesIn(int gap, int period);
    /// The gaps between consecutive peaks that span no whole number of cycles of `period` (see `cyclesIn`).
    static std::vector<int> gapsOffPeriod(std::vector<int> const& peaks, int period);
  };
} // namespace Tarvonix
