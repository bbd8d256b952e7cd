// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/Random.h"

#include <cstdint>
#include <vector>

namespace Tarvonix
{
  /// Draws category indices 0 .. n−1 with probabilities proportional to given non-negative weights, on a seeded
  /// `Random::Generator`, so that equal seeds give equal draws.
  class TARVONIX_CORE_EXPORT Multinomial
  {
  public:
    /// Negative and non-finite weights count as 0.
    explicit Multinomial(std::vector<double> probabilities);

    void setSeed(std::uint64_t seed) { m_generator.setSeed(seed); }

    /// Number of categories with a positive weight.
    int positiveCount() const { return m_positiveCount; }

    /// `count` indices. With `distinct` true no index repeats (a draw without replacement, as for the sample of
    /// a robust fit), and the result holds at most `positiveCount()` indices; with false indices may repeat.
    /// Empty when no weight is positive or `count` is below 1.
    std::vector<int> multisample(int count, bool distinct);

  private:
    int drawOne();

    std::vector<double> m_cumulative; ///< running sums of the weights
    int m_positiveCount = 0;
    Random::Generator m_generator;
  };
} // namespace Tarvonix
