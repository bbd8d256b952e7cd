// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <omp.h>

namespace Tarvonix::Testing
{
  /// Runs OpenMP loops on `threads` threads while it exists: tests that evaluate a measure many times stay quick
  /// on a busy machine, where every parallel loop waits for all its threads, and results can be compared across
  /// thread counts.
  class ScopedThreadCount
  {
  public:
    explicit ScopedThreadCount(int threads)
      : m_saved(omp_get_max_threads())
    {
      omp_set_num_threads(threads);
    }
    ~ScopedThreadCount() { omp_set_num_threads(m_saved); }
    ScopedThreadCount(ScopedThreadCount const&) = delete;
    ScopedThreadCount& operator=(ScopedThreadCount const&) = delete;

  private:
    int m_saved;
  };
} // namespace Tarvonix::Testing
