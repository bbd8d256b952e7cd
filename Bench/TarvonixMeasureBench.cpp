// SPDX-License-Identifier: Apache-2.0
// SSD and NCC of two 256 x 256 x 128 float volumes under a rigid pose, on the CPU with 1, 2 and all threads and on
// the GPU; items processed are fixed voxels, so the report reads as voxels per second.
#include "Reg/core/ImageTransformer.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <omp.h>

#include <cmath>
#include <memory>

using namespace Tarvonix;

namespace
{
  /// The two volumes, the moving one turned and shifted rigidly, built once for all runs.
  struct Volumes
  {
    std::unique_ptr<SharedImage> fixed;
    std::unique_ptr<SharedImage> moving;
    std::unique_ptr<ImageTransformer> transformer;

    static Volumes& get()
    {
      static Volumes volumes;
      return volumes;
    }

  private:
    Volumes()
    {
      auto const volume = [](double phase)
      {
        auto image = TypedImage<float>::create(256, 256, 128);
        float* values = image->pointer();
        std::size_t i = 0;
        for (int z = 0; z < 128; ++z)
          for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
              values[i++] = static_cast<float>(std::sin(0.05 * x + phase) * std::cos(0.07 * y) + 0.01 * z);
        return std::make_unique<SharedImage>(std::move(image));
      };
      fixed = volume(0.0);
      moving = volume(0.3);
      Eigen::Affine3d const toWorld =
          Eigen::Translation3d(2.5, -1.5, 1.0) * Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.2, 0.3, 1.0).normalized());
      moving->setMatrix(toWorld.matrix().inverse());
      transformer = std::make_unique<ImageTransformer>(fixed.get(), moving.get());
    }
  };

  std::int64_t voxels()
  {
    return 256LL * 256 * 128;
  }

  void cpuMeasure(benchmark::State& state, int mode)
  {
    auto& v = Volumes::get();
    int const threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : omp_get_num_procs();
    int const saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    SimilarityMeasurePixelWise_CPU measure(v.fixed.get(), v.moving.get(), mode);
    for (auto _ : state)
      benchmark::DoNotOptimize(measure.compute(v.transformer.get()));
    omp_set_num_threads(saved);
    state.counters["threads"] = threads;
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void gpuMeasure(benchmark::State& state, int mode)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      state.SkipWithError("no OpenGL context");
      return;
    }
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    auto& v = Volumes::get();
    {
      SimilarityMeasurePixelWise_GL measure(v.fixed.get(), v.moving.get(), mode);
      // The first evaluation uploads both volumes; the runs time the measure itself.
      benchmark::DoNotOptimize(measure.compute(v.transformer.get()));
      for (auto _ : state)
        benchmark::DoNotOptimize(measure.compute(v.transformer.get()));
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void cpuSSD(benchmark::State& state)
  {
    cpuMeasure(state, SimilarityMeasureImplPixelWise::SSD);
  }
  void cpuNCC(benchmark::State& state)
  {
    cpuMeasure(state, SimilarityMeasureImplPixelWise::NCC);
  }
  void gpuSSD(benchmark::State& state)
  {
    gpuMeasure(state, SimilarityMeasureImplPixelWise::SSD);
  }
  void gpuNCC(benchmark::State& state)
  {
    gpuMeasure(state, SimilarityMeasureImplPixelWise::NCC);
  }
} // namespace

// Argument: threads (0: all processors).
BENCHMARK(cpuSSD)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuNCC)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuSSD)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuNCC)->Unit(benchmark::kMillisecond)->UseRealTime();
