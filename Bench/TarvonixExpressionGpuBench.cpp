// SPDX-License-Identifier: Apache-2.0
// The image expression engine's GPU path against its CPU path on 128^3 float volumes: the assignment
// a = b * s + c and the per-channel sum of b * c. The GPU runs need an OpenGL context (llvmpipe here, so the
// figures say little about real graphics hardware); items processed are voxels.
#include "Unavailable.h"

#include "Reg/expressions/ImageMath.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;

namespace
{
  constexpr int kSize = 128;

  std::shared_ptr<SharedImage> volume(double phase)
  {
    auto image = TypedImage<float>::create(kSize, kSize, kSize);
    float* values = image->pointer();
    std::size_t const n = static_cast<std::size_t>(kSize) * kSize * kSize;
    for (std::size_t i = 0; i < n; ++i)
      values[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i) + phase));
    return std::make_shared<SharedImage>(std::move(image));
  }

  /// Makes the context current for GPU runs, releases it for CPU runs (which the engine then takes).
  bool useGpu(benchmark::State& state, bool gpu)
  {
    auto& contexts = GL::ContextManager::get();
    if (!gpu)
    {
      if (contexts.hasCurrentContext())
        contexts.doneCurrent();
      return true;
    }
    if (contexts.isAvailable() && contexts.makeCurrent())
      return true;
    Bench::skipUnavailable(state, "no OpenGL context");
    return false;
  }

  void assignment(benchmark::State& state)
  {
    bool const gpu = state.range(0) != 0;
    if (!useGpu(state, gpu))
      return;
    auto const a = volume(0.0);
    auto const b = volume(1.0);
    auto const c = volume(2.0);
    if (gpu)
      for (auto const& image : {a, b, c})
        image->syncGl();
    Array<SharedImage> destination(*a);
    Array<SharedImage> const left(*b);
    Array<SharedImage> const right(*c);
    for (auto _ : state)
    {
      destination = left * 0.75 + right;
      if (gpu)
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize * kSize);
  }

  void sum(benchmark::State& state)
  {
    bool const gpu = state.range(0) != 0;
    if (!useGpu(state, gpu))
      return;
    auto const b = volume(1.0);
    auto const c = volume(2.0);
    if (gpu)
      for (auto const& image : {b, c})
        image->syncGl();
    Array<SharedImage> const left(*b);
    Array<SharedImage> const right(*c);
    for (auto _ : state)
      benchmark::DoNotOptimize((left * right).sum());
    state.SetItemsProcessed(state.iterations() * kSize * kSize * kSize);
  }
} // namespace

BENCHMARK(assignment)->ArgName("gpu")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sum)->ArgName("gpu")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
