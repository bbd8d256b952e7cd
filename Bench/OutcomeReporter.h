// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

namespace Tarvonix::Bench
{
  /// Passes every report on to the display reporter and counts how the runs ended, so that the program's exit code
  /// can say what Google Benchmark's does not: that a run reported an error (a failed computation, a value that
  /// disagrees with its baseline) or that nothing ran.
  class OutcomeReporter : public benchmark::BenchmarkReporter
  {
  public:
    /// Exit codes: 0 all went well, 1 an error or no benchmark matched, 77 every run was skipped as unavailable
    /// here (ctest's SKIP_RETURN_CODE of the smoke runs).
    static constexpr int kSkipped = 77;

    explicit OutcomeReporter(benchmark::BenchmarkReporter& display);

    bool ReportContext(Context const& context) override;
    void ReportRuns(std::vector<Run> const& runs) override;
    void Finalize() override;

    /// The exit code after a call of RunSpecifiedBenchmarks that matched `matched` benchmarks.
    int exitCode(std::size_t matched) const;

  private:
    benchmark::BenchmarkReporter& m_display;
    std::size_t m_runs = 0;
    std::size_t m_errors = 0;
    std::size_t m_unavailable = 0;
  };
} // namespace Tarvonix::Bench
