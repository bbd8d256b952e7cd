// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace Tarvonix
{
  /// The bin of a value among equal bins over min … max, as the general pass of the CPU mutual information bins:
  /// ⌊(v − min) / ((max − min) / bins)⌋ in double precision, clamped to 0 … bins − 1; 0 for an empty range or a
  /// value that is not a number.
  ///
  /// Without a division per value: the rounded quotient grows with v − min, so bin k starts at the smallest
  /// v − min whose quotient reaches k, found once per bin (`m_starts`). A value's bin is estimated by multiplying
  /// with the reciprocal of the bin width and corrected against those starts, which gives the bins of the
  /// division exactly. A range where that cannot be done (not finite, or so narrow that the width is not a normal
  /// number) divides per value.
  class TARVONIX_REG_EXPORT HistogramBinning
  {
  public:
    /// Bins of equal width over min … max; a range that is empty or not a number puts every value into bin 0.
    HistogramBinning(double min, double max, int bins);

    /// The bin of `value`. Always inlined: it runs twice per pixel pair of the mutual information.
    [[gnu::always_inline]] int operator()(double value) const
    {
      if (m_empty)
        return 0;
      double const offset = value - m_min;
      if (m_divide)
        return dividedBin(offset);
      double const estimate = offset * m_inverse;
      // Not a number fails every comparison and stays in bin 0.
      int bin = 0;
      if (estimate >= m_last)
        bin = m_last;
      else if (estimate > 0.0)
        bin = static_cast<int>(estimate);
      if (bin > 0 && offset < m_starts[static_cast<std::size_t>(bin)])
        return bin - 1;
      if (bin < m_last && offset >= m_starts[static_cast<std::size_t>(bin) + 1])
        return bin + 1;
      return bin;
    }

  private:
    /// The bin by the division itself.
    int dividedBin(double offset) const
    {
      double const bin = std::floor(offset / m_width);
      if (!(bin > 0.0))
        return 0;
      return bin >= m_last ? m_last : static_cast<int>(bin);
    }

    /// Finds the start of bin k next to k · width, a few representable steps away at most; false when it is not
    /// there (a range that is not finite).
    bool findStart(int k);

    double m_min;
    double m_width;
    double m_inverse;
    int m_last;
    bool m_empty;
    bool m_divide = false;
    std::vector<double> m_starts; ///< [k]: the smallest v − min in bin k (k ≥ 1)
  };
} // namespace Tarvonix
