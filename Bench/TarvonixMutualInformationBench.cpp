// SPDX-License-Identifier: Apache-2.0
// Mutual information of two 128³ float volumes (a T1-like phantom and its inverted-contrast T2-like twin under a
// rigid pose), 256 bins each, on the CPU with 1, 2 and all threads and on the GPU; items processed are fixed voxels,
// so the report reads as voxels per second.
#include "../Tests/Support/RegistrationPhantom.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_GL.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <memory>
#include <span>

using namespace Tarvonix;

namespace
{
  constexpr int kSize = 128;

  /// The two volumes, built once for all runs.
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
      Eigen::Vector3i const size = Eigen::Vector3i::Constant(kSize);
      Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(1.5);
      Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
      Eigen::Matrix4d const pose = Pose::eulerToMat(Eigen::Vector3d(3.0, -2.0, 4.0), Eigen::Vector3d(2.0, -3.0, 1.5));
      fixed = phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 1000.0);
      moving = phantom.sample<float>(size, spacing, pose, 1.0);
      auto* values = dynamic_cast<TypedImage<float>*>(moving->mem());
      for (float& value : std::span(values->pointer(), static_cast<std::size_t>(size.prod())))
        value = static_cast<float>(900.0 * std::exp(-3.0 * value) + 50.0);
      // Near the pose, as during a registration.
      moving->setMatrix(Pose::eulerToMat(Eigen::Vector3d(2.5, -2.0, 3.0), Eigen::Vector3d(1.0, -2.0, 1.0)));
      transformer = std::make_unique<ImageTransformer>(fixed.get(), moving.get());
    }
  };

  std::int64_t voxels()
  {
    return static_cast<std::int64_t>(kSize) * kSize * kSize;
  }

  void cpuMI(benchmark::State& state)
  {
    auto& v = Volumes::get();
    int const threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : omp_get_num_procs();
    int const saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    {
      SimilarityMeasureMI_CPU measure(v.fixed.get(), v.moving.get());
      for (auto _ : state)
        benchmark::DoNotOptimize(measure.compute(v.transformer.get()));
    }
    omp_set_num_threads(saved);
    state.counters["threads"] = threads;
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void gpuMI(benchmark::State& state)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      state.SkipWithError("no OpenGL context");
      return;
    }
    if (!SimilarityMeasureMI_GL::supportedByHardware())
    {
      state.SkipWithError("no OpenGL 4.3");
      return;
    }
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    auto& v = Volumes::get();
    {
      SimilarityMeasureMI_GL measure(v.fixed.get(), v.moving.get());
      // The first evaluation uploads both volumes and finds their ranges; the runs time the measure itself.
      benchmark::DoNotOptimize(measure.compute(v.transformer.get()));
      for (auto _ : state)
        benchmark::DoNotOptimize(measure.compute(v.transformer.get()));
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }
} // namespace

// Argument: threads (0: all processors).
BENCHMARK(cpuMI)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuMI)->Unit(benchmark::kMillisecond)->UseRealTime();
