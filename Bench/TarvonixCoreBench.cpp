// SPDX-License-Identifier: Apache-2.0
// Costs of the host core services that sit on hot paths.
//   BM_RejectedLogLine: a log line below the global level (must cost no formatting).
#include "TarvonixCore/Log.h"

#include <benchmark/benchmark.h>

static void BM_RejectedLogLine(benchmark::State& state)
{
  Tarvonix::Log::g_globalLevel = Tarvonix::Log::Error;
  for (auto _ : state)
    Tarvonix::Log::write(Tarvonix::Log::Debug, "Bench", "value {} of {}", 1.5, 42);
}
BENCHMARK(BM_RejectedLogLine);
