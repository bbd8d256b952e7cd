// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <omp.h>

#include <atomic>
#include <climits>

namespace Tarvonix::Testing
{
  /// The sizes of the OpenMP teams that ran a parallel loop, seen from inside it: the loop calls `see()` through
  /// something it calls for every element (a deformation it samples through, a mask it asks), without any hook in
  /// the loop itself. A parallel region of one thread is a team of one; calls outside every parallel region (a query
  /// before the loop) are no loop's and are not counted.
  class LoopTeams
  {
  public:
    void see()
    {
      if (omp_get_level() == 0)
        return;
      int const team = omp_get_num_threads();
      int seen = m_largest.load(std::memory_order_relaxed);
      while (team > seen && !m_largest.compare_exchange_weak(seen, team, std::memory_order_relaxed))
      {
      }
      seen = m_smallest.load(std::memory_order_relaxed);
      while (team < seen && !m_smallest.compare_exchange_weak(seen, team, std::memory_order_relaxed))
      {
      }
    }

    /// The smallest and the largest team seen; 0 for both before the first call.
    int smallest() const { return largest() > 0 ? m_smallest.load() : 0; }
    int largest() const { return m_largest.load(); }

  private:
    std::atomic<int> m_smallest{INT_MAX};
    std::atomic<int> m_largest{0};
  };
} // namespace Tarvonix::Testing
