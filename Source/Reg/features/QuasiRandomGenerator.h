// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <vector>

namespace Tarvonix
{
  /// Low-discrepancy points in a box: the additive recurrence x_k = lower + frac(k · α) · range with
  /// α_i = φ_d^−(i+1), φ_d the generalised golden ratio of dimension d (the root of x^(d+1) = x + 1). Without a
  /// random offset the sequence is the same on every run.
  class TARVONIX_REG_EXPORT QuasiRandomGenerator
  {
  public:
    QuasiRandomGenerator(std::vector<double> const& lower, std::vector<double> const& upper);

    /// The next point of the sequence (the first call gives k = 1).
    std::vector<double> next();
    std::vector<double> const& alpha() const { return m_alpha; }

  private:
    std::vector<double> m_lower;
    std::vector<double> m_range;
    std::vector<double> m_alpha;
    int m_counter = 0;
  };
} // namespace Tarvonix
