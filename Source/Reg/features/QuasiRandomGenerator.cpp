// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/QuasiRandomGenerator.h"

#include <cmath>

namespace Tarvonix
{
  // Precomputes one irrational-like step per dimension, then next multiplies the steps by a
  // counter and keeps the fractions.
  QuasiRandomGenerator::QuasiRandomGenerator(std::vector<double> const& lower, std::vector<double> const& upper)
    : m_lower(lower)
    , m_range(lower.size())
    , m_alpha(lower.size())
  {
    std::size_t const d = lower.size();
    // A dimension without an upper bound keeps range 0, so its coordinate stays at the lower
    // bound.
    for (std::size_t i = 0; i < d && i < upper.size(); ++i)
      m_range[i] = upper[i] - lower[i];
    // Fixed-point iteration towards φ_d; ten steps reach double precision for the dimensions used here.
    double phi = 2.0;
    for (int i = 0; i < 10; ++i)
      phi = std::pow(1.0 + phi, 1.0 / static_cast<double>(d + 1));
    for (std::size_t i = 0; i < d; ++i)
      m_alpha[i] = std::pow(phi, -static_cast<double>(i + 1));
  }

  std::vector<double> QuasiRandomGenerator::next()
  {
    ++m_counter;
    std::vector<double> point(m_lower.size());
    for (std::size_t i = 0; i < point.size(); ++i)
    {
      double integral = 0.0;
      // In one dimension alpha is about 0.618: the second point has 1.236, hence fraction 0.236 of
      // the range.
      point[i] = m_lower[i] + std::modf(m_counter * m_alpha[i], &integral) * m_range[i];
    }
    return point;
  }
} // namespace Tarvonix
