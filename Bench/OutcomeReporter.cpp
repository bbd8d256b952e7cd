// SPDX-License-Identifier: Apache-2.0
#include "OutcomeReporter.h"

#include "Unavailable.h"

#include <iostream>

namespace Tarvonix::Bench
{
  // Keeps only a reference, so `display` must outlive this reporter.
  OutcomeReporter::OutcomeReporter(benchmark::BenchmarkReporter& display)
    : m_display(display)
  {
  }

  bool OutcomeReporter::ReportContext(Context const& context)
  {
    // The display's answer is passed on because it decides whether the benchmarks run at all.
    return m_display.ReportContext(context);
  }

  void OutcomeReporter::ReportRuns(std::vector<Run> const& runs)
  {
    for (Run const& run : runs)
    {
      if (run.run_type != Run::RT_Iteration)
        continue; // aggregates repeat their runs' outcome
      ++m_runs;
      if (!run.error_occurred)
        continue;
      // The message alone tells a run that cannot work here from a failed one.
      if (isUnavailable(run.error_message))
        ++m_unavailable;
      else
        ++m_errors;
    }
    m_display.ReportRuns(runs);
  }

  void OutcomeReporter::Finalize()
  {
    m_display.Finalize();
  }

  int OutcomeReporter::exitCode(std::size_t matched) const
  {
    if (matched == 0)
    {
      std::cerr << "No benchmark matches the filter.\n";
      return 1;
    }
    if (m_errors > 0)
    {
      std::cerr << m_errors << " of " << m_runs << " benchmark runs reported an error.\n";
      return 1;
    }
    // With 3 runs, 3 unavailable give 77, but 2 unavailable and one good run give 0.
    if (m_runs > 0 && m_unavailable == m_runs)
      return kSkipped;
    return 0;
  }
} // namespace Tarvonix::Bench
