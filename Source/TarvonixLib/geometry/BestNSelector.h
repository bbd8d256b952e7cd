// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace Tarvonix
{
  /// Keeps the N candidates of highest score offered to it, best first. A candidate displaces a kept one only
  /// with a strictly greater score, so among equal scores the earlier offer stays.
  template <class T>
  class BestNSelector
  {
  public:
    explicit BestNSelector(std::size_t n = 1)
      : m_capacity(n)
    {
    }

    /// Whether a candidate of this score would be kept.
    bool wouldKeep(double score) const { return m_kept.size() < m_capacity || score > worstKeptScore(); }

    /// Offers a candidate; returns whether it was kept.
    bool offer(T candidate, double score)
    {
      if (m_capacity == 0 || !wouldKeep(score))
        return false;
      // After every kept entry of an equal or greater score: earlier offers win ties.
      auto const position = std::find_if(m_kept.begin(), m_kept.end(), [&](auto const& e) { return e.second < score; });
      m_kept.insert(position, {std::move(candidate), score});
      if (m_kept.size() > m_capacity)
        m_kept.pop_back();
      return true;
    }

    bool empty() const { return m_kept.empty(); }
    std::size_t size() const { return m_kept.size(); }
    std::size_t capacity() const { return m_capacity; }
    /// The best score so far; −infinity while nothing is kept.
    double bestScore() const
    {
      return m_kept.empty() ? -std::numeric_limits<double>::infinity() : m_kept.front().second;
    }
    /// The lowest kept score; −infinity while nothing is kept.
    double worstKeptScore() const
    {
      return m_kept.empty() ? -std::numeric_limits<double>::infinity() : m_kept.back().second;
    }
    /// Kept candidates with their scores, best first.
    std::vector<std::pair<T, double>> const& kept() const { return m_kept; }
    std::vector<std::pair<T, double>>& kept() { return m_kept; }

  private:
    std::size_t m_capacity;
    std::vector<std::pair<T, double>> m_kept;
  };
} // namespace Tarvonix
