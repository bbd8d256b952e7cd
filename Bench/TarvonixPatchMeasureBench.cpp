// SPDX-License-Identifier: Apache-2.0
// LNCC and LC2 of two 128 x 128 x 128 float volumes with patch size 9 (19-voxel patches), on the CPU and on the GPU,
// on the identity pose; items processed are fixed voxels, so the report reads as voxels per second.
//
// The CPU LNCC measure evaluates 2-D images only: its benchmark runs it on each of the 128 slice pairs, which is
// the CPU's share of the same voxels (with square instead of cubic patches).
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr int g_size = 128;
  constexpr int g_patchSize = 9;

  /// The volumes, built once for all runs: an intensity volume with its gradient-like second channel, an
  /// ultrasound-like mix of both, and a second single-channel volume; and the slices of the two for the CPU LNCC.
  struct Volumes
  {
    std::unique_ptr<SharedImage> multi;
    std::unique_ptr<SharedImage> single;
    std::unique_ptr<SharedImage> other;
    std::vector<std::unique_ptr<SharedImage>> singleSlices;
    std::vector<std::unique_ptr<SharedImage>> otherSlices;

    static Volumes& get()
    {
      static Volumes volumes;
      return volumes;
    }

  private:
    Volumes()
    {
      auto multiImage = TypedImage<float>::create(g_size, g_size, g_size, 2);
      auto singleImage = TypedImage<float>::create(g_size, g_size, g_size, 1);
      auto otherImage = TypedImage<float>::create(g_size, g_size, g_size, 1);
      for (int z = 0; z < g_size; ++z)
        for (int y = 0; y < g_size; ++y)
          for (int x = 0; x < g_size; ++x)
          {
            double const i = 0.5 + 0.3 * std::sin(0.11 * x + 0.05 * z) * std::cos(0.07 * y);
            double const g = std::abs(std::cos(0.11 * x + 0.05 * z)) * 0.2 + 0.1 * std::abs(std::sin(0.07 * y));
            double const noise = 0.05 * std::sin(12.9898 * x + 78.233 * y + 37.719 * z);
            multiImage->setValue(static_cast<float>(i), x, y, z, 0);
            multiImage->setValue(static_cast<float>(g), x, y, z, 1);
            singleImage->setValue(static_cast<float>(0.2 + 0.4 * i + 0.8 * g + noise), x, y, z);
            otherImage->setValue(static_cast<float>(0.6 + 0.2 * std::sin(0.09 * y + 0.04 * z) + noise), x, y, z);
          }
      multi = std::make_unique<SharedImage>(std::move(multiImage));
      single = std::make_unique<SharedImage>(std::move(singleImage));
      other = std::make_unique<SharedImage>(std::move(otherImage));
      for (int z = 0; z < g_size; ++z)
      {
        singleSlices.push_back(slice(*single, z));
        otherSlices.push_back(slice(*other, z));
      }
    }

    static std::unique_ptr<SharedImage> slice(SharedImage const& volume, int z)
    {
      auto const& source = static_cast<TypedImage<float> const&>(*volume.mem());
      auto image = TypedImage<float>::create(g_size, g_size, 1, 1);
      for (int y = 0; y < g_size; ++y)
        for (int x = 0; x < g_size; ++x)
          image->setValue(source.value(x, y, z), x, y);
      return std::make_unique<SharedImage>(std::move(image));
    }
  };

  std::int64_t voxels()
  {
    return static_cast<std::int64_t>(g_size) * g_size * g_size;
  }

  /// Makes the main GL context current and serves the plugin's shaders for the run; false (the run skipped) without.
  bool withGL(benchmark::State& state)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      state.SkipWithError("no OpenGL context");
      return false;
    }
    return true;
  }

  void cpuLNCC(benchmark::State& state)
  {
    auto& v = Volumes::get();
    std::vector<std::unique_ptr<SimilarityMeasureLNCC_CPU>> measures;
    for (int z = 0; z < g_size; ++z)
    {
      measures.push_back(std::make_unique<SimilarityMeasureLNCC_CPU>(v.singleSlices[static_cast<std::size_t>(z)].get(),
                                                                     v.otherSlices[static_cast<std::size_t>(z)].get()));
      measures.back()->setPatchSize(g_patchSize, 1, 1);
    }
    for (auto _ : state)
    {
      double sum = 0.0;
      for (auto& measure : measures)
        sum += measure->compute(nullptr);
      benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void cpuLC2(benchmark::State& state)
  {
    auto& v = Volumes::get();
    SimilarityMeasureLC2_CPU measure(v.single.get(), v.multi.get());
    measure.setPatchSize(g_patchSize);
    for (auto _ : state)
      benchmark::DoNotOptimize(measure.compute(nullptr));
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  template <class Measure>
  void gpuRun(benchmark::State& state, Measure& measure)
  {
    // The first evaluation uploads both volumes and builds the program; the runs time the measure itself.
    benchmark::DoNotOptimize(measure.compute(nullptr));
    for (auto _ : state)
      benchmark::DoNotOptimize(measure.compute(nullptr));
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void gpuLNCC(benchmark::State& state)
  {
    if (!withGL(state))
      return;
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    auto& v = Volumes::get();
    SimilarityMeasureLNCC_GL measure(v.single.get(), v.other.get());
    measure.setPatchSize(g_patchSize, 1, 1);
    gpuRun(state, measure);
  }

  void gpuLC2(benchmark::State& state)
  {
    if (!withGL(state))
      return;
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    auto& v = Volumes::get();
    SimilarityMeasureLC2_GPU measure(v.single.get(), v.multi.get());
    measure.setPatchSize(g_patchSize);
    gpuRun(state, measure);
  }
} // namespace

BENCHMARK(cpuLNCC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuLC2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuLNCC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuLC2)->Unit(benchmark::kMillisecond)->UseRealTime();
