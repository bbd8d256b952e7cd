// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/SimilarityBandAnalysis.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Tarvonix
{
  // Ranks frames by total similarity, finds runs of falling similarity in a band, and locates
  // repeats of a kernel in it. For the repeats, kernelCorrelation() yields a series, findPeaks()
  // turns it into positions, and gapsOf(), cyclesIn() and gapsOffPeriod() judge the distances
  // between them. findPeaks() needs the series as kernelCorrelation() returns it:
  // alignToFramePairs() shifts it as well, so peaks of an aligned series would be displaced twice.
  // The ranking reads only the upper triangle of its matrix and leaves ties in frame order.
  std::vector<int> SimilarityBandAnalysis::orderBySimilarity(View const& matrix)
  {
    int const n = matrix.width;
    std::vector<double> sums(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        sums[static_cast<std::size_t>(i)] += matrix.at(std::min(i, j), std::max(i, j));
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b)
                     { return sums[static_cast<std::size_t>(a)] > sums[static_cast<std::size_t>(b)]; });
    return order;
  }

  std::vector<SimilarityBandAnalysis::Segment> SimilarityBandAnalysis::findSegments(View const& band, int minLength)
  {
    std::vector<Segment> segments;
    int const n = band.width;
    int const rows = std::min(band.height, minLength);
    int lastStart = n;
    for (int end = n - 1; end >= 1; --end)
    {
      int x = 1, k = 1;
      if (rows >= 2)
      {
        // These values stand if no column fails: the run then reaches column 1 at full depth.
        x = 1;
        k = rows;
        for (int column = end; column >= 1; --column)
        {
          int failing = 0;
          for (int row = 1; row < rows && failing == 0; ++row)
          {
            float const s = band.at(row, column);
            // Written as a negation so that NaN fails too, like zero, a negative value or one
            // equal to the row before.
            if (!(s > 0.0f && s < band.at(row - 1, column)))
              failing = row;
          }
          if (failing != 0)
          {
            x = column;
            k = failing;
            break;
          }
        }
      }
      // Makes start equal to x - k - 1: end = 20 with column 12 failing at row 3 gives length 11
      // and start 8.
      int length = end - x + k;
      int start = end - length - 1;
      if (start < 0)
      {
        // The falling run reaches the first columns: it cannot start before frame 0.
        length += start;
        start = 0;
      }
      // Ends are tried from the last backwards, so the longest run for a start comes first. After
      // {8, 11} from end 20, end 19 gives {8, 10} and is dropped. Segments therefore come out with
      // descending starts.
      if (length >= minLength && start < lastStart)
      {
        segments.push_back({start, length});
        lastStart = start;
      }
    }
    return segments;
  }

  std::vector<double> SimilarityBandAnalysis::kernelCorrelation(View const& band, View const& kernel, int bandSize)
  {
    std::vector<double> series;
    int const t = band.width;
    int const u = kernel.width;
    // The bound keeps the row index valid in both views, whatever bandSize is.
    int const rows = std::min({bandSize - 1, kernel.height, band.height});
    for (int i = 0; i + u < t; ++i)
    {
      double sd = 0, se = 0, sde = 0, sdd = 0, see = 0;
      int pairs = 0;
      for (int k = 0; k < rows; ++k)
        for (int x = 0; x < u; ++x)
        {
          double const d = band.at(k, i + x);
          // Skips the kernel value along with the band value, so both means cover the same
          // positions.
          if (!(d > 0.0))
            continue;
          double const e = kernel.at(k, x);
          sd += d;
          se += e;
          sde += d * e;
          sdd += d * d;
          see += e * e;
          ++pairs;
        }
      double m = 0.0;
      if (pairs > 0)
      {
        double const j = pairs;
        double const spreadE = see - se * se / j;
        double const spreadD = sdd - sd * sd / j;
        // A flat window or a single pair has no spread and keeps 0 instead of dividing by zero.
        // For d = 1, 2, 3 and e = 2, 4, 6 this is (28 - 24) / sqrt(8 * 2) = 1.
        if (spreadE > 0.0 && spreadD > 0.0)
          m = (sde - sd * se / j) / std::sqrt(spreadE * spreadD);
      }
      series.push_back(m);
    }
    return series;
  }

  std::vector<int> SimilarityBandAnalysis::findPeaks(std::vector<double> const& series, int percentThreshold,
                                                     int kernelWidth)
  {
    std::vector<int> peaks;
    // Also protects the dereference of max_element below from an empty series.
    if (series.size() < 3)
      return peaks;
    double const highest = *std::max_element(series.begin(), series.end());
    double const threshold = highest * percentThreshold / 100.0;
    // The first and last values lack a neighbour and cannot be peaks, nor can a plateau, as both
    // comparisons are strict. Half the kernel width moves the window's left edge to its middle:
    // index 10 with width 8 gives 14.
    for (std::size_t q = 1; q + 1 < series.size(); ++q)
      if (series[q] > threshold && series[q] >= kLeastPeakCorrelation && series[q] > series[q - 1] &&
          series[q] > series[q + 1])
        peaks.push_back(static_cast<int>(q) + kernelWidth / 2);
    return peaks;
  }

  std::vector<double> SimilarityBandAnalysis::alignToFramePairs(std::vector<double> series, int kernelWidth,
                                                                int frameCount)
  {
    // Width 8 inserts three zeros. Widths 2 and 3 would insert none, and below 2 the count would
    // be negative and wrap to a huge size.
    if (kernelWidth > 3)
      series.insert(series.begin(), static_cast<std::size_t>(kernelWidth / 2 - 1), 0.0);
    // Only ever lengthens. The signed comparison matters for a frame count of 0, where -1 must not
    // become a large unsigned number.
    if (static_cast<int>(series.size()) < frameCount - 1)
      series.resize(static_cast<std::size_t>(frameCount - 1), 0.0);
    return series;
  }

  SimilarityBandAnalysis::Gaps SimilarityBandAnalysis::gapsOf(std::vector<int> const& peaks, int frameCount)
  {
    Gaps gaps{frameCount, 0, 0};
    std::vector<int> differences;
    for (std::size_t p = 1; p < peaks.size(); ++p)
    {
      int const gap = peaks[p] - peaks[p - 1];
      differences.push_back(gap);
      gaps.smallest = std::min(gaps.smallest, gap);
      gaps.largest = std::max(gaps.largest, gap);
    }
    if (differences.empty())
      return gaps;
    // Equals half the number of gaps, so an even count takes the upper middle: 10, 12, 14, 20
    // gives 14.
    auto const middle = differences.begin() + static_cast<std::ptrdiff_t>((peaks.size() - 1) / 2);
    std::nth_element(differences.begin(), middle, differences.end());
    gaps.median = *middle;
    return gaps;
  }

  int SimilarityBandAnalysis::cyclesIn(int gap, int period)
  {
    if (period < 1)
      return 0;
    double const cycles = std::round(static_cast<double>(gap) / period);
    // For period 20 the tolerance is 6: a gap of 30 rounds to two cycles but misses 40 by 10 and
    // yields 0. The added 1 leaves short periods some room.
    bool const fits = cycles >= 1.0 && cycles <= kMostCyclesPerGap &&
                      std::abs(gap - cycles * period) <= period / 4.0 + 1.0;
    return fits ? static_cast<int>(cycles) : 0;
  }

  std::vector<int> SimilarityBandAnalysis::gapsOffPeriod(std::vector<int> const& peaks, int period)
  {
    std::vector<int> off;
    // With a period below 1, cyclesIn() returns 0 throughout and every gap is listed.
    for (std::size_t p = 1; p < peaks.size(); ++p)
      if (int const gap = peaks[p] - peaks[p - 1]; cyclesIn(gap, period) == 0)
        off.push_back(gap);
    return off;
  }
} // namespace Tarvonix
