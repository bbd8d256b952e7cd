// SPDX-License-Identifier: Apache-2.0
// Costs of the host core services that sit on hot paths.
//   BM_RejectedLogLine: a log line below the global level (must cost no formatting).
//   BM_Murmur64: hash throughput over buffers from 64 bytes to 16 MiB (image pixel buffers are hashed whole).
//   BM_ThreadPoolSubmitAndWait: overhead of queueing N empty tasks on a 4-thread pool and waiting for them.
#include "TarvonixCore/Hashing.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <numeric>

static void BM_RejectedLogLine(benchmark::State& state)
{
  Tarvonix::Log::g_globalLevel = Tarvonix::Log::Error;
  for (auto _ : state)
    Tarvonix::Log::write(Tarvonix::Log::Debug, "Bench", "value {} of {}", 1.5, 42);
}
BENCHMARK(BM_RejectedLogLine);

static void BM_Murmur64(benchmark::State& state)
{
  Tarvonix::ByteBuffer bytes(static_cast<std::size_t>(state.range(0)));
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  for (auto _ : state)
    benchmark::DoNotOptimize(Tarvonix::Hashing::murmur64(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Murmur64)->RangeMultiplier(16)->Range(64, 16 << 20);

static void BM_ThreadPoolSubmitAndWait(benchmark::State& state)
{
  Tarvonix::Threading::ThreadPool pool(4);
  std::atomic<int> done{0};
  for (auto _ : state)
  {
    for (std::int64_t i = 0; i < state.range(0); ++i)
      pool.submit([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    pool.waitUntilFinished(std::chrono::milliseconds(0));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ThreadPoolSubmitAndWait)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime();
