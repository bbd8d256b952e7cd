// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Multinomial.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

namespace Tarvonix
{
  Multinomial::Multinomial(std::vector<double> probabilities)
  {
    m_cumulative.reserve(probabilities.size());
    double sum = 0.0;
    for (double p : probabilities)
    {
      if (std::isfinite(p) && p > 0.0)
      {
        sum += p;
        ++m_positiveCount;
      }
      m_cumulative.push_back(sum);
    }
  }

  int Multinomial::drawOne()
  {
    // The first category whose running sum exceeds a uniform draw in [0, total); zero weights are never hit.
    double const u = m_generator.uniformDouble(0.0, m_cumulative.back());
    auto const it = std::upper_bound(m_cumulative.begin(), m_cumulative.end(), u);
    return static_cast<int>(
        std::min<std::ptrdiff_t>(it - m_cumulative.begin(), static_cast<std::ptrdiff_t>(m_cumulative.size()) - 1));
  }

  std::vector<int> Multinomial::multisample(int count, bool distinct)
  {
    std::vector<int> drawn;
    if (m_positiveCount == 0 || count < 1)
      return drawn;
    if (!distinct)
    {
      drawn.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i)
        drawn.push_back(drawOne());
      return drawn;
    }
    int const wanted = std::min(count, m_positiveCount);
    drawn.reserve(static_cast<std::size_t>(wanted));
    std::unordered_set<int> seen;
    // Rejecting repeats is fast while at most half of the categories are taken; beyond that, take the largest
    // keys u^(1 / w) (weighted sampling without replacement after Efraimidis and Spirakis).
    if (2 * wanted <= m_positiveCount)
    {
      while (static_cast<int>(drawn.size()) < wanted)
        if (int const index = drawOne(); seen.insert(index).second)
          drawn.push_back(index);
      return drawn;
    }
    std::vector<std::pair<double, int>> keys;
    for (std::size_t i = 0; i < m_cumulative.size(); ++i)
    {
      double const weight = m_cumulative[i] - (i == 0 ? 0.0 : m_cumulative[i - 1]);
      if (weight > 0.0)
        keys.emplace_back(std::log(m_generator.uniformDouble(1e-300, 1.0)) / weight, static_cast<int>(i));
    }
    std::partial_sort(keys.begin(), keys.begin() + wanted, keys.end(), std::greater<>());
    for (int i = 0; i < wanted; ++i)
      drawn.push_back(keys[static_cast<std::size_t>(i)].second);
    return drawn;
  }
} // namespace Tarvonix
