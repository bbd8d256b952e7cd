// SPDX-License-Identifier: Apache-2.0
// The content hash by which registration results recognise images: one hash of a 256³ float volume (64 MiB).
//
// Counters:
//   ms_per_hash           wall time of DataHashAlgorithm::compute on the volume (milliseconds)
//   MB_per_s              pixel bytes hashed per second (10⁶ bytes)
//   baseline_ms_per_hash  a plain loop of the same 64-bit Murmur steps over the same bytes, without the image layer
//   ratio                 ms_per_hash / baseline_ms_per_hash (1 = as fast as the plain loop)
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

namespace
{
  using namespace Tarvonix;

  /// MurmurHash64A written out, little-endian blocks as on the benchmark machines.
  std::uint64_t plainMurmur64(void const* data, std::size_t size, std::uint64_t seed)
  {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    std::uint64_t h = seed ^ (size * m);
    auto const* bytes = static_cast<unsigned char const*>(data);
    std::size_t const blocks = size / 8;
    for (std::size_t i = 0; i < blocks; ++i)
    {
      std::uint64_t k;
      std::memcpy(&k, bytes + i * 8, 8);
      k *= m;
      k ^= k >> r;
      k *= m;
      h ^= k;
      h *= m;
    }
    unsigned char const* tail = bytes + blocks * 8;
    switch (size & 7)
    {
    case 7:
      h ^= std::uint64_t(tail[6]) << 48;
      [[fallthrough]];
    case 6:
      h ^= std::uint64_t(tail[5]) << 40;
      [[fallthrough]];
    case 5:
      h ^= std::uint64_t(tail[4]) << 32;
      [[fallthrough]];
    case 4:
      h ^= std::uint64_t(tail[3]) << 24;
      [[fallthrough]];
    case 3:
      h ^= std::uint64_t(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= std::uint64_t(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= std::uint64_t(tail[0]);
      h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
  }

  void BM_DataHashOf256CubedFloatVolume(benchmark::State& state)
  {
    constexpr int n = 256;
    auto pixels = TypedImage<float>::create(n, n, n);
    float* values = static_cast<float*>(pixels->data());
    std::size_t const count = pixels->descriptor().numberOfElements();
    for (std::size_t i = 0; i < count; ++i)
      values[i] = static_cast<float>(i % 4093) * 0.25f;
    std::size_t const bytes = count * sizeof(float);
    SharedImageSet const set(std::move(pixels));

    using Clock = std::chrono::steady_clock;
    double seconds = 0.0;
    double baselineSeconds = 0.0;
    for (auto _ : state)
    {
      auto const start = Clock::now();
      benchmark::DoNotOptimize(DataHashAlgorithm::compute(set));
      auto const between = Clock::now();
      state.PauseTiming();
      auto const baselineStart = Clock::now();
      benchmark::DoNotOptimize(plainMurmur64(values, bytes, 0));
      auto const end = Clock::now();
      state.ResumeTiming();
      seconds += std::chrono::duration<double>(between - start).count();
      baselineSeconds += std::chrono::duration<double>(end - baselineStart).count();
    }
    double const runs = static_cast<double>(state.iterations());
    state.counters["ms_per_hash"] = seconds * 1e3 / runs;
    state.counters["MB_per_s"] = static_cast<double>(bytes) * runs / seconds / 1e6;
    state.counters["baseline_ms_per_hash"] = baselineSeconds * 1e3 / runs;
    state.counters["ratio"] = baselineSeconds > 0.0 ? seconds / baselineSeconds : 0.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(runs) * static_cast<std::int64_t>(bytes));
  }
  BENCHMARK(BM_DataHashOf256CubedFloatVolume)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
