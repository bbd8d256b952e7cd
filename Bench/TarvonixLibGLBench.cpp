// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace Tarvonix;

namespace
{
  constexpr int g_size = 128;

  bool haveContext(benchmark::State& state)
  {
    auto& contexts = GL::ContextManager::get();
    if (contexts.isAvailable() && contexts.makeCurrent())
      return true;
    state.SkipWithError("no OpenGL context");
    return false;
  }

  std::unique_ptr<TypedImage<float>> volume()
  {
    auto image = TypedImage<float>::create(g_size, g_size, g_size);
    float* values = image->pointer();
    for (std::size_t i = 0; i < image->descriptor().numberOfElements(); ++i)
      values[i] = static_cast<float>(i % 1000) * 0.001f;
    return image;
  }

  /// Upload and download of a 128³ float volume, as a CPU algorithm between two GPU passes does.
  void uploadDownload128(benchmark::State& state)
  {
    if (!haveContext(state))
      return;
    auto const source = volume();
    auto target = TypedImage<float>::create(g_size, g_size, g_size);
    GlImage image(source->descriptor());
    for (auto _ : state)
    {
      image.upload(*source);
      image.download(*target);
      glFinish();
    }
    benchmark::DoNotOptimize(target->pointer());
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(source->descriptor().byteSize()));
  }

  /// The average over a 128³ float volume on the GPU, the reduction every GPU similarity measure ends with.
  void gpuAverage128(benchmark::State& state)
  {
    if (!haveContext(state))
      return;
    GlImage image(*volume());
    GlReduction average(GlReduction::Average);
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(average.reduce(image));
      glFinish();
    }
    state.SetItemsProcessed(state.iterations() * g_size * g_size * g_size);
  }

  /// The same average by a plain single-threaded loop on the CPU, for comparison.
  void cpuAverage128(benchmark::State& state)
  {
    auto const image = volume();
    float const* values = image->pointer();
    std::size_t const n = image->descriptor().numberOfElements();
    for (auto _ : state)
    {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        sum += values[i];
      benchmark::DoNotOptimize(sum / static_cast<double>(n));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  }
} // namespace

BENCHMARK(uploadDownload128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuAverage128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuAverage128)->Unit(benchmark::kMillisecond);
