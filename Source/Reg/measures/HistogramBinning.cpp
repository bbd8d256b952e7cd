// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/HistogramBinning.h"

#include <limits>

namespace Tarvonix
{
  HistogramBinning::HistogramBinning(double min, double max, int bins)
    : m_min(min)
    , m_width((max - min) / bins)
    , m_inverse(bins / (max - min))
    , m_last(bins - 1)
    , m_empty(!(max - min > 0.0) || bins < 1)
  {
    if (m_empty)
      return;
    // Estimates are a few units in the last place off only with a normal width and a finite reciprocal.
    m_divide = !std::isnormal(m_width) || !std::isfinite(m_inverse);
    m_starts.resize(static_cast<std::size_t>(bins), 0.0);
    for (int k = 1; k < bins && !m_divide; ++k)
      m_divide = !findStart(k);
  }

  bool HistogramBinning::findStart(int k)
  {
    // The product k · width lies within a unit or two in the last place of the start.
    constexpr int steps = 64;
    constexpr double up = std::numeric_limits<double>::infinity();
    auto const reaches = [this, k](double offset) { return std::floor(offset / m_width) >= k; };
    double start = k * m_width;
    int step = 0;
    for (; step < steps && !reaches(start); ++step)
      start = std::nextafter(start, up);
    for (; step < steps && reaches(std::nextafter(start, -up)); ++step)
      start = std::nextafter(start, -up);
    m_starts[static_cast<std::size_t>(k)] = start;
    return step < steps && std::isfinite(start);
  }
} // namespace Tarvonix
