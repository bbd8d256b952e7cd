// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/GatingCycleStarts.h"

#include "TarvonixLib/optimization/CostFunction.h"
#include "TarvonixLib/optimization/OptimizerXNES.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    /// Cost of a grid offset (x in periods): the number of grid points farther than the threshold from every
    /// matched minimum.
    class MyLittleCostFunction : public CostFunction
    {
    public:
      MyLittleCostFunction(std::vector<int> const& minima, double threshold, double period, int cycles)
        : m_minima(minima)
        , m_threshold(threshold)
        , m_period(period)
        , m_cycles(cycles)
      {
      }

      // With minima 10 and 30, period 20, two cycles and threshold 2, x = 0.5 puts the grid on 10
      // and 30 and costs 0; x = 0.25 gives 5 and 25, both 5 frames off, and costs 2. Without
      // minima every grid point counts as unmatched.
      double evaluate(int /*n*/, double const* x, double* /*gradient*/) override
      {
        m_offset = x[0] * m_period;
        int unmatched = 0;
        for (int k = 0; k < m_cycles; ++k)
        {
          double const point = m_offset + k * m_period;
          double nearest = std::numeric_limits<double>::infinity();
          for (int m : m_minima)
            nearest = std::min(nearest, std::abs(point - m));
          if (nearest > m_threshold)
            ++unmatched;
        }
        return unmatched;
      }

    private:
      // Held by reference: the caller's vector must outlive the cost object.
      std::vector<int> const& m_minima;
      double m_threshold;
      double m_offset = 0.0;
      double m_period;
      int m_cycles;
    };

    /// Rounds half away from zero, as the gating rounds everywhere.
    int roundToInt(double value)
    {
      return static_cast<int>(std::round(value));
    }
  } // namespace

  namespace GatingCycleStarts
  {
    // Pairs entries at most `radius` apart and returns their midpoints, truncated to a frame: 10
    // and 13 give 11. Both lists are expected in ascending order, because the search never goes
    // back before the last match.
    std::vector<int> matchMinima(std::vector<int> const& backward, std::vector<int> const& forward, int radius)
    {
      std::vector<int> matched;
      std::size_t q = 0;
      for (int a : backward)
        for (std::size_t k = q; k < forward.size(); ++k)
          if (std::abs(a - forward[k]) <= radius)
          {
            matched.push_back(static_cast<int>((a + forward[k]) / 2.0));
            // The next backward minimum starts at this entry, not after it, and the scan goes on
            // after a hit, so one minimum can take part in several pairs.
            q = k;
          }
      return matched;
    }

    // Finds the phase shared by most minima, drops the minima far from that grid and fills long
    // gaps with evenly spaced starts. `p` is the period in frames and must be positive. Without
    // minima the placement stays empty.
    Placement histogramFit(std::vector<int> const& minima, double p)
    {
      int const whole = static_cast<int>(p);
      // The phase that most minima fall on; ties keep the first.
      int best = -1, bestCount = 0;
      for (int j = 0; j <= whole; ++j)
      {
        int count = 0;
        for (int m : minima)
        {
          int d = m - j;
          if (d < 0)
            d += whole;
          int const k = static_cast<int>(d / p);
          // Counts a minimum less than one frame past a grid point. For p = 10.5 and phase 3, the
          // minimum 24 has d = 21, exactly two periods, and counts; 13 has d = 10 and does not.
          if (static_cast<int>(d - k * p) == 0)
            ++count;
        }
        if (count > bestCount)
          best = j, bestCount = count;
      }

      Placement placement;
      for (int m : minima)
      {
        double const u = (m - best) / p;
        // Distance in frames to the nearest grid point on either side. It cannot exceed p / 2, so
        // for periods up to 10 every minimum stays.
        if (p * std::abs(u - std::round(u)) <= 5.0)
          placement.starts.push_back(m);
      }
      std::vector<int>& starts = placement.starts;
      if (starts.empty())
        return placement;
      if (starts.size() > 1)
        for (std::size_t i = 0; i + 1 < starts.size(); ++i)
        {
          int const a = starts[i];
          int const gap = starts[i + 1] - a;
          if (gap <= 1.5 * whole)
            continue;
          // A gap of 60 at p = 20 misses two starts. The gap test uses the truncated period, so a
          // fractional one can still round to none: a gap of 16 at p = 10.9 gives 0.47.
          int const inserted = roundToInt(gap / p - 1.0);
          if (inserted < 1)
            continue;
          // Integer division; the frames left over lengthen the last interval.
          int const step = gap / (inserted + 1);
          for (int s = 1; s <= inserted; ++s)
            starts.insert(starts.begin() + static_cast<long>(i) + s, a + s * step);
          // Skips the inserted starts, so the loop goes on from the old right end of the gap.
          i += static_cast<std::size_t>(inserted);
        }
      placement.offset = starts.front();
      return placement;
    }

    // Takes for each grid point the nearest minimum less than 5 frames away, else the rounded
    // point if it lies below `n`. Offset 4, period 20, three cycles, minima 7 and 40 and n = 60
    // give 7, 24, 40. Only the upper end is checked, so the offset should not be negative.
    std::vector<int> snapGridToMinima(std::vector<int> const& minima, double offset, double period, int cycles, int n)
    {
      std::vector<int> starts;
      for (int k = 0; k < cycles; ++k)
      {
        double const u = offset + k * period;
        int nearest = -1;
        double distance = std::numeric_limits<double>::infinity();
        for (int m : minima)
          if (std::abs(m - u) < distance)
            nearest = m, distance = std::abs(m - u);
        if (nearest >= 0 && distance < 5.0)
          starts.push_back(nearest);
        else if (int const rounded = roundToInt(u); rounded < n)
          starts.push_back(rounded);
      }
      return starts;
    }

    double fitGridOffset(std::vector<int> const& minima, double period, int cycles)
    {
      MyLittleCostFunction cost(minima, 2.0, period, cycles);
      OptimizerXNES optimizer(1, &cost, {});
      optimizer.setMinimize(true);
      // The cost counts grid points, so it is flat almost everywhere: a wide first spread over the whole period and
      // a population large enough to find the steps. The generator's fixed seed makes runs repeat.
      optimizer.setStepSize(0.5);
      optimizer.setPopulationSize(16);
      optimizer.setMaxIterations(200);
      optimizer.setTolerance(1e-3);
      optimizer.setLogResult(false);
      optimizer.setReportProgress(false);
      double x = 0.0;
      optimizer.execute(&x);

      // The optimizer works in periods; the loops fold the result into 0 to one period, for
      // example −5 to 15 at period 20. This needs a positive period.
      double offset = period * x;
      while (offset < 0.0)
        offset += period;
      while (offset > period)
        offset -= period;
      return offset;
    }

    // Walks right while the signal strictly falls, and left only if the right side did not fall at
    // once. A plateau stops the walk. `position` must be a valid index.
    int descendToMinimum(std::vector<double> const& signal, int position)
    {
      int const n = static_cast<int>(signal.size());
      int k = position;
      auto const at = [&](int i) { return signal[static_cast<std::size_t>(i)]; };
      while (k < n - 1 && at(k + 1) < at(k))
        ++k;
      while (k >= 1 && at(k - 1) < at(k))
        --k;
      return k;
    }

    // Averages the signal over the frames of each whole-frame phase and returns the phase with the
    // lowest mean, the earlier one on a tie. At period 2.5, phase 0 reads frames 0, 3, 5, 8.
    // Values that are not finite are skipped; −1 means that no phase had a finite value or the
    // period was below 1 or NaN.
    int lowestPhase(std::vector<double> const& signal, double period)
    {
      int const n = static_cast<int>(signal.size());
      if (!(period >= 1.0))
        return -1;
      int best = -1;
      double bestMean = std::numeric_limits<double>::infinity();
      for (int offset = 0; offset < static_cast<int>(std::ceil(period)); ++offset)
      {
        double sum = 0.0;
        int count = 0;
        for (int k = 0;; ++k)
        {
          int const frame = roundToInt(offset + k * period);
          if (frame >= n)
            break;
          if (double const value = signal[static_cast<std::size_t>(frame)]; std::isfinite(value))
            sum += value, ++count;
        }
        if (count > 0 && sum / count < bestMean)
          best = offset, bestMean = sum / count;
      }
      return best;
    }

    // Lays the grid of lowestPhase over the whole sequence; empty when there is no such phase.
    std::vector<int> startsAtLeastSimilarFrames(std::vector<double> const& joint, double period)
    {
      std::vector<int> starts;
      int const offset = lowestPhase(joint, period);
      if (offset < 0)
        return starts;
      int const n = static_cast<int>(joint.size());
      for (int k = 0;; ++k)
      {
        int const frame = roundToInt(offset + k * period);
        if (frame >= n)
          break;
        if (starts.empty() || frame > starts.back())
          starts.push_back(frame);
      }
      return starts;
    }
  } // namespace GatingCycleStarts

  // Phase is 0 at each cycle start and rises linearly towards 1 at the next, following the next
  // matches from `start`. `matching` needs an entry for every frame below `n`. Frames without a
  // phase stay NaN.
  std::vector<double> computePhaseValues(FrameMatches const& matching, int n, int start)
  {
    std::vector<double> phases(static_cast<std::size_t>(std::max(n, 0)), std::numeric_limits<double>::quiet_NaN());
    if (start < 0 || start >= n)
      return phases;
    // Mirrors the first cycle to before `start`: start 5 with next match 15 gives −5, so frame 0
    // gets phase 0.5.
    int prev = 2 * start - matching[static_cast<std::size_t>(start)][1];
    int next = start;
    bool before = true;
    for (int i = 0; i < n; ++i)
    {
      double& phase = phases[static_cast<std::size_t>(i)];
      if (i == next)
      {
        phase = 0.0;
        before = false;
        int const matched = matching[static_cast<std::size_t>(i)][1];
        // A match beyond the sequence is replaced by repeating the last cycle's length, which
        // needs the old `prev`; it must be updated afterwards.
        next = matched < n ? matched : 2 * i - prev;
        prev = i;
      }
      else if (next - prev <= 0)
        continue; // a cycle without length gives no phase (and would never wrap)
      else if (before)
      {
        int const span = next - prev;
        int d = i - prev;
        // Frames more than one cycle before `start` wrap around: with start 25 and span 10, frame
        // 2 has d = −13, which becomes 7, phase 0.7.
        while (d < 0)
          d += span;
        phase = static_cast<double>(d) / span;
      }
      else
        phase = static_cast<double>(i - prev) / (next - prev);
    }
    return phases;
  }
} // namespace Tarvonix
