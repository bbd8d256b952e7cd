// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/GatingSignals.h"

#include "TarvonixLib/data/Tensor.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Turns per-frame similarity signals into places and numbers that the gating can use. Extrema
    // are detected on a smoothed signal and then moved onto the raw one, and lists of such places
    // serve as input for levelling a signal or for dropping weak peaks. Other functions align two
    // signals by shifting one, derive a band width from a spectrum, and pack values for debug
    // output. The functions share no state, and results pass between them as plain vectors of
    // values or positions.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    /// The extrema of `findMaxima` (greater = true) and `findMinima`: `better(a, b)` tells whether a lies beyond b.
    template <class Better>
    std::vector<int> findExtrema(std::vector<double> const& signal, std::vector<double> const& smoothed, int radius,
                                 Better better)
    {
      std::vector<int> result;
      int const n = static_cast<int>(signal.size());
      int const m = static_cast<int>(smoothed.size());
      auto const at = [](std::vector<double> const& v, int i) { return v[static_cast<std::size_t>(i)]; };
      // Starting and stopping `radius` short of the ends keeps i − j and i + j inside `smoothed`,
      // so no extremum is detected on those margins.
      for (int i = radius; i < m - radius; ++i)
      {
        bool candidate = true;
        for (int j = 1; j <= radius && candidate; ++j)
          candidate = better(at(smoothed, i), at(smoothed, i + j)) && better(at(smoothed, i), at(smoothed, i - j));
        // A smoothed signal longer than the raw one has candidates without a raw value to climb from.
        if (!candidate || i >= n)
          continue;
        // Smoothing can move an extremum, so the smoothed position is only a starting point for
        // the climb on the raw signal. The strict comparison stops the climb at a plateau or a
        // NaN.
        int k = i;
        while (k + 1 < n && better(at(signal, k + 1), at(signal, k)))
          ++k;
        while (k >= 1 && better(at(signal, k - 1), at(signal, k)))
          --k;
        // Neighbouring candidates can climb to the same raw position. Comparing with the last
        // entry alone drops such repeats only when they follow each other.
        if (result.empty() || result.back() != k)
          result.push_back(k);
      }
      return result;
    }
  } // namespace

  std::vector<double> smooth(std::vector<double> const& signal, int radius)
  {
    int const n = static_cast<int>(signal.size());
    std::vector<double> result(signal.size(), kNaN);
    if (radius < 0)
      return result;
    for (int i = 0; i < n; ++i)
    {
      double sum = 0.0;
      int count = 0;
      // The window shrinks at the ends: with n = 10 and radius 2, value 0 averages positions 0 to
      // 2 and divides by 3. Position i itself is in the window, so `count` is at least 1. A NaN
      // spreads to every window that holds it.
      for (int j = std::max(0, i - radius); j <= std::min(n - 1, i + radius); ++j, ++count)
        sum += signal[static_cast<std::size_t>(j)];
      result[static_cast<std::size_t>(i)] = sum / count;
    }
    return result;
  }

  std::vector<int> findMaxima(std::vector<double> const& signal, std::vector<double> const& smoothed, int radius)
  {
    return findExtrema(signal, smoothed, radius, [](double a, double b) { return a > b; });
  }

  std::vector<int> findMinima(std::vector<double> const& signal, std::vector<double> const& smoothed, int radius)
  {
    return findExtrema(signal, smoothed, radius, [](double a, double b) { return a < b; });
  }

  std::vector<double> detrendAndNormalize(std::vector<double> const& signal, std::vector<int> const& minima)
  {
    int const n = static_cast<int>(signal.size());
    if (minima.empty())
      return signal; // nothing to level against
    // Reads the untouched input, not `out`, so levelling one segment cannot move the minima of the
    // next.
    auto const snap = [&](int p)
    {
      int k = p;
      while (k < n - 1 && signal[static_cast<std::size_t>(k)] > signal[static_cast<std::size_t>(k + 1)])
        ++k;
      while (k >= 1 && signal[static_cast<std::size_t>(k)] > signal[static_cast<std::size_t>(k - 1)])
        --k;
      return k;
    };
    std::vector<double> out = signal;
    auto const v = [&](int i) -> double& { return out[static_cast<std::size_t>(i)]; };
    for (std::size_t m = 0; m + 1 < minima.size(); ++m)
    {
      int const a = snap(minima[m]);
      int const b = snap(minima[m + 1]);
      double const delta = v(b) - v(a);
      // A minimum without a finite value leaves its segment as it is; subtracting such a delta
      // would spread it to the rest of the signal.
      if (!std::isfinite(delta))
        continue;
      int const length = b - a;
      if (length >= 1)
      {
        double highest = 0.0;
        for (int l = 1; l <= length; ++l)
        {
          // Removes a ramp that reaches the full delta at b. With v(a) = 1, v(b) = 3 and length 4,
          // the first step loses 0.5 and b loses 2, ending level with a.
          v(a + l) -= delta * l / length;
          highest = std::max(highest, v(a + l));
        }
        if (length >= 2)
          for (int k = a + 1; k < b; ++k)
            v(k) = v(a) + (v(k) - v(a)) / (highest - v(a));
      }
      // Everything after b drops by the same delta, which avoids a step at b and gives the next
      // segment a levelled start.
      for (int l = b + 1; l < n; ++l)
        v(l) -= delta;
    }

    double const base = signal[static_cast<std::size_t>(snap(minima.front()))];
    for (double& value : out)
      value -= base;
    double highest = 0.0;
    for (int i = minima.front(); i <= minima.back(); ++i)
      highest = std::max(highest, v(i));
    for (double& value : out)
      value /= highest;
    return out;
  }

  int sequenceShift(std::vector<double> const& a, std::vector<double> const& b, double& ratio,
                    std::vector<double>* shifted)
  {
    if (a.size() != b.size())
      return 0;
    int const n = static_cast<int>(a.size());
    std::vector<double> candidate(a.size());
    double best = -std::numeric_limits<double>::max();
    double atZero = 0.0;
    int bestShift = 0;
    // Both ends truncate towards zero: n = 5 tries −2 to 2. At least half of the positions
    // therefore overlap at each shift.
    for (int s = -n / 2; s <= n / 2; ++s)
    {
      double sum = 0.0;
      for (int k = 0; k < n; ++k)
      {
        bool const inside = k - s >= 0 && k - s < n;
        candidate[static_cast<std::size_t>(k)] = inside ? b[static_cast<std::size_t>(k - s)] : 0.0;
        double const product = a[static_cast<std::size_t>(k)] * candidate[static_cast<std::size_t>(k)];
        if (!std::isnan(product))
          sum += product;
      }
      // Divides by the overlap, so large shifts are not penalised for their zero padding. Skipped
      // NaN products still count in this divisor.
      double const mean = sum / (n - std::abs(s));
      if (s == 0)
        atZero = mean;
      if (mean > best)
      {
        best = mean;
        bestShift = s;
        if (shifted)
          *shifted = candidate;
      }
    }
    ratio = best / atZero;
    return bestShift;
  }

  std::vector<int> findStrictMinima(std::vector<double> const& x)
  {
    std::vector<int> result;
    // Written as c + 2 < size because size − 2 would wrap around for signals shorter than two
    // values.
    for (std::size_t c = 2; c + 2 < x.size(); ++c)
      if (x[c] < x[c - 1] && x[c] < x[c - 2] && x[c] < x[c + 1] && x[c] < x[c + 2])
        result.push_back(static_cast<int>(c));
    return result;
  }

  std::vector<int> keepStandoutMaxima(std::vector<double> const& signal, std::vector<int> const& list)
  {
    std::vector<int> kept;
    auto const at = [&](std::size_t i) { return signal[static_cast<std::size_t>(list[i])]; };
    // Neighbours come from `list`, not from `kept`, so a dropped entry still counts against the
    // next one. Between neighbours of 1.0 and 0.5, a value of 0.4 stays and 0.3 goes.
    for (std::size_t i = 1; i + 1 < list.size(); ++i)
      if (at(i) > 0.35 * at(i - 1) && at(i) > 0.35 * at(i + 1))
        kept.push_back(list[i]);
    return kept;
  }

  BandWidthEstimate bandWidthFromSpectrum(std::vector<double> const& magnitudes,
                                          std::vector<double> const& ratesPerMinute, double lowestRate,
                                          double highestRate, int frames, double durationSeconds)
  {
    // The strongest bin within the rate range, and the one that was strongest before it.
    int best = -1, previous = -1;
    double bestMagnitude = 0.0, previousMagnitude = 0.0;
    for (std::size_t k = 0; k < magnitudes.size() && k < ratesPerMinute.size(); ++k)
    {
      // The negated form also skips a NaN rate.
      if (!(lowestRate <= ratesPerMinute[k] && ratesPerMinute[k] <= highestRate))
        continue;
      if (magnitudes[k] > bestMagnitude)
      {
        // `previous` is the record that `best` replaced, not the second strongest bin overall: a
        // strong bin after `best` is not remembered.
        previous = best, previousMagnitude = bestMagnitude;
        best = static_cast<int>(k), bestMagnitude = magnitudes[k];
      }
    }

    // At most 3.9 seconds of frames; the constant is this very double.
    double const frameTime = durationSeconds / (frames - 1);
    // A frame time of 0.04 s gives 97.5, rounded up to 98 frames.
    int width = frameTime > 0.0 ? static_cast<int>(std::ceil(3.9000000000000004 / frameTime)) : 250;
    BandWidthEstimate estimate;
    // Bin 0 does not count as found, even if it is the strongest in range.
    estimate.found = best >= 1;
    if (estimate.found)
    {
      if (previous >= 1 && previous < best && previousMagnitude / bestMagnitude > 0.8)
      {
        double const q = static_cast<double>(best) / previous;
        // Tests whether `best` lies within about one bin of a multiple of `previous`. For bins 10
        // and 21, q is 2.1 and the distance 0.1 · 10 = 1, so bin 10 is taken.
        if (std::abs(q - std::round(q)) * previous < 1.1)
          best = previous; // the strongest peak is a harmonic of the earlier one
      }
      double const minutes = durationSeconds / 60.0;
      // Frames per minute over cycles per minute gives frames per cycle: 300 frames in 30 s at a
      // rate of 60 make 600 / 60 = 10.
      int const cycle = static_cast<int>(std::ceil(frames / minutes / ratesPerMinute[static_cast<std::size_t>(best)]));
      width = std::min(width, cycle);
    }
    estimate.width = std::max(width, 5);
    return estimate;
  }

  std::unique_ptr<Tensor<1>> toTensor(std::vector<double> const& values, std::string const& name)
  {
    auto tensor = std::make_unique<Tensor<1>>(Tensor<1>::Shape{static_cast<int>(values.size())}, values);
    if (!name.empty())
      tensor->setName(name);
    return tensor;
  }

  std::unique_ptr<Tensor<1>> indicesToDeltaPeaks(std::vector<int> const& indices, std::string const& name, int n)
  {
    // A negative n gives an empty vector; cast directly to an unsigned size it would become huge.
    std::vector<double> values(static_cast<std::size_t>(std::max(n, 0)), 0.0);
    for (int i : indices)
      if (i >= 0 && i < n)
        values[static_cast<std::size_t>(i)] = 1.0;
    return toTensor(values, name);
  }
} // namespace Tarvonix
