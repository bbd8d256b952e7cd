// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Tarvonix
{
  /// The cubic B-spline Parzen window with which the mutual information spreads a value over four neighbouring
  /// bins of a histogram, so that the histogram changes smoothly with the value instead of jumping from bin to bin.
  ///
  /// A value's continuous bin position is t = (v − min) / (max − min) · bins − ½, bin k centred at t = k; positions
  /// are clamped to −1 … bins (a value outside the range counts as at its end). The window covers the bins
  /// ⌊t⌋ − 1 … ⌊t⌋ + 2; their weights sum to 1 and `slopes` are the weights' derivatives with respect to t (0 where t
  /// was clamped). Bins below 0 or above bins − 1 are the caller's to fold onto the edge bins or pad.
  struct ParzenWindow
  {
    int first = 0;
    double weights[4] = {1.0, 0.0, 0.0, 0.0};
    double slopes[4] = {0.0, 0.0, 0.0, 0.0};

    /// The window at continuous position t among `bins` bins. Always inlined, as the helpers below: the mutual
    /// information's pixel loops call them for every pair, and a call there costs a third of the loop.
    [[gnu::always_inline]] static ParzenWindow at(double t, int bins)
    {
      bool clamped = false;
      if (!(t > -1.0))
      {
        t = -1.0;
        clamped = true;
      }
      else if (t > bins)
      {
        t = bins;
        clamped = true;
      }
      double const base = std::floor(t);
      double const u = t - base;
      double const s = 1.0 - u;
      double const u2 = u * u;
      double const u3 = u2 * u;
      ParzenWindow w;
      w.first = static_cast<int>(base) - 1;
      w.weights[0] = s * s * s / 6.0;
      w.weights[1] = (3.0 * u3 - 6.0 * u2 + 4.0) / 6.0;
      w.weights[2] = (-3.0 * u3 + 3.0 * u2 + 3.0 * u + 1.0) / 6.0;
      w.weights[3] = u3 / 6.0;
      if (!clamped)
      {
        w.slopes[0] = -0.5 * s * s;
        w.slopes[1] = 1.5 * u2 - 2.0 * u;
        w.slopes[2] = -1.5 * u2 + u + 0.5;
        w.slopes[3] = 0.5 * u2;
      }
      return w;
    }

    /// Bin `first + k` folded onto the bins 0 … bins − 1.
    [[gnu::always_inline]] int bin(int k, int bins) const { return std::clamp(first + k, 0, bins - 1); }
  };

  /// The window of a value binned over min … max with `inverseWidth` = bins / (max − min): the window at
  /// (v − min) · inverseWidth − ½, or everything in bin 0 for an empty range (inverseWidth 0), as hard binning puts
  /// a constant image.
  [[gnu::always_inline]] inline ParzenWindow parzenWindowOf(double value, double min, double inverseWidth, int bins)
  {
    if (!(inverseWidth > 0.0))
      return {};
    return ParzenWindow::at((value - min) * inverseWidth - 0.5, bins);
  }

  /// The integer unit of one pixel pair in a smooth joint histogram of unsigned 32-bit counts: each pair adds
  /// round(w_f · unit) · round(w_m · unit) to a cell, at most unit² in all, so that `pairs` pairs never overflow one
  /// cell (pairs · unit² ≤ 2^31). Between 2 and 256; the same on both devices for the same fixed image.
  inline int parzenUnit(std::uint64_t pairs)
  {
    if (pairs == 0)
      return 256;
    double const unit = std::floor(std::sqrt(2147483648.0 / static_cast<double>(pairs)));
    return static_cast<int>(std::clamp(unit, 2.0, 256.0));
  }

  /// A window weight in units of `unit`, rounded to the nearest.
  [[gnu::always_inline]] inline std::uint32_t parzenCount(double weight, int unit)
  {
    return static_cast<std::uint32_t>(std::floor(weight * unit + 0.5));
  }
} // namespace Tarvonix
