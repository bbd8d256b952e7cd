// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/PeriodProfile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    /// The fewest frames a lag's mean is taken over.
    constexpr int kLeastFramesPerLag = 3;
    /// How far a peak must rise from the least alike lag before it, at least, as a share of what that lag lacks to
    /// 1: frames of noise alone, or of a still scene, raise bumps of a few hundredths of it.
    constexpr double kLeastRise = 0.25;
  } // namespace

  PeriodProfile::PeriodProfile(Similarity const& similarity, int n, int longestLag)
  {
    for (int k = 1; k <= longestLag; ++k)
    {
      double sum = 0.0;
      int count = 0;
      for (int i = k; i < n; ++i)
        if (double const s = similarity(i, k); std::isfinite(s))
          sum += s, ++count;
      m_means.push_back(count >= kLeastFramesPerLag ? sum / count : kNaN);
    }
    m_peaks = findPeaks();
  }

  double PeriodProfile::at(int lag) const
  {
    return lag >= 1 && lag <= longestLag() ? m_means[static_cast<std::size_t>(lag - 1)] : kNaN;
  }

  std::vector<PeriodProfile::Peak> PeriodProfile::findPeaks() const
  {
    std::vector<Peak> peaks;
    double const neighbours = at(1);
    if (!std::isfinite(neighbours))
      return peaks;
    double dip = neighbours;
    for (int k = 2; k < longestLag(); ++k)
    {
      double const before = at(k - 1), here = at(k), after = at(k + 1);
      if (!std::isfinite(here))
        continue;
      dip = std::min(dip, here);
      if (!(here > before && here >= after))
        continue;
      double const rise = here - dip;
      if (rise < kLeastRise * (1.0 - dip) || rise < 0.5 * (std::max(here, neighbours) - dip))
        continue;
      // The vertex of the parabola through the peak and its neighbours, within half a frame of the peak: a period
      // of no whole number of frames has its top between two lags, each half a frame off in phase.
      double const slope = 0.5 * (after - before);
      double const curvature = before - 2.0 * here + after;
      double const shift = curvature < 0.0 ? std::clamp(-slope / curvature, -0.5, 0.5) : 0.0;
      peaks.push_back({k + shift, here + slope * shift + 0.5 * curvature * shift * shift});
    }
    return peaks;
  }

  double PeriodProfile::period() const
  {
    std::vector<Peak> const& found = m_peaks;
    if (found.empty())
      return 0.0;
    double const highest =
        std::max_element(found.begin(), found.end(), [](Peak a, Peak b) { return a.height < b.height; })->height;
    double const allowed = asAlikeAllowance(highest, at(1));
    for (Peak const& peak : found)
      if (peak.height >= highest - allowed)
        return peak.lag;
    return 0.0;
  }

  double PeriodProfile::shorterAlikeSpacing() const
  {
    double const own = period();
    for (Peak const& peak : m_peaks)
    {
      if (peak.lag >= own)
        break;
      double const multiple = std::round(own / peak.lag);
      if (multiple >= 2.0 && std::abs(own - multiple * peak.lag) <= 0.1 * own)
        return peak.lag;
    }
    return 0.0;
  }

  FrameMatches matchFramesAtPeriod(PeriodProfile::Similarity const& similarity, int n, double period)
  {
    FrameMatches matches(static_cast<std::size_t>(std::max(n, 0)));
    int const rounded = std::max(1, static_cast<int>(std::lround(period)));
    int const shortest = std::max(1, rounded - std::max(1, static_cast<int>(std::lround(0.2 * period))));
    int const longest = 2 * rounded - shortest;
    // The most alike frame at lags shortest … longest, `alike(k)` giving the similarity at lag k. Where the sequence
    // ends inside the window, the best lag known may only be the last one the sequence holds, and the spacing of
    // the chain would shrink towards the end: the frame one rounded period away stands in.
    auto const mostAlike = [&](auto const& alike) -> int
    {
      int best = 0;
      double bestScore = -std::numeric_limits<double>::infinity();
      for (int k = shortest; k <= longest; ++k)
        if (double const s = alike(k); std::isfinite(s) && s > bestScore)
          bestScore = s, best = k;
      return best == 0 || (best < longest && !std::isfinite(alike(best + 1))) ? rounded : best;
    };
    for (int i = 0; i < n; ++i)
      matches[static_cast<std::size_t>(i)] = {i - mostAlike([&](int k) { return similarity(i, k); }),
                                              i + mostAlike([&](int k) { return similarity(i + k, k); })};
    return matches;
  }
} // namespace Tarvonix
