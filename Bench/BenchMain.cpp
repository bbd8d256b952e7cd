// SPDX-License-Identifier: Apache-2.0
// The main of every benchmark program: Google Benchmark's own, but the exit code is not 0 when a run reported an
// error or no benchmark matched the filter (Google Benchmark exits 0 after SkipWithError), so that the smoke runs
// under ctest fail then. See OutcomeReporter for the codes.
#include "OutcomeReporter.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  // The default display reporter honours --benchmark_format; the library keeps it for the whole run.
  Tarvonix::Bench::OutcomeReporter reporter(*benchmark::CreateDefaultDisplayReporter());
  std::size_t const matched = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.exitCode(matched);
}
