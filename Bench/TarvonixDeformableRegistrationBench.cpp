// SPDX-License-Identifier: Apache-2.0
// Free-form deformation registration of two float volumes over a field of view of 192 mm: the smooth test phantom and
// its copy sampled through a known smooth warp T (4 mm, one period over the field of view), with SSD on the CPU (all
// threads) and on the GPU, the model's default grid (216 control points, 648 parameters) and default optimiser.
//
// - registration: one whole registration of 128³ voxels of 1.5 mm. Time is wall time per registration, uploads
//   included. Counters: "evaluations" is the number of cost evaluations of the run, "errorBeforeMm" and
//   "errorAfterMm" the mean of |T(p + d(p)) - p| over the phantom body's voxels before the run (d = 0) and with the
//   deformation d found.
// - evaluation/N: one cost evaluation of the model on N³ voxels (128: the registration's pair; 32, 6 mm voxels: the
//   quick case), with every control point moved; measure and transformer are prepared before the timing, as a run
//   keeps them between evaluations. Items are fixed voxels.
#include "GpuSession.h"
#include "Unavailable.h"
#include "WarpedPhantomVolumes.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixCore/Log.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr double kFieldOfViewMm = 192.0;
  constexpr double kWarpMm = 4.0;

  /// Registers the plugin's measures and, for the GPU, makes the GL context current and serves the shader sources
  /// while it lives; `ready()` false (the run skipped) without a context.
  class Session
  {
  public:
    Session(benchmark::State& state, Device device)
    {
      {
        Log::ScopedCapture quiet; // a repeated registration of the measures is refused with a log line
        RegAlgorithmFactory::registerSimilarityMeasures();
      }
      if (device != Device::GL)
        return;
      m_gpu.emplace();
      if (!m_gpu->ready())
        Bench::skipUnavailable(state, "no OpenGL context");
    }

    bool ready() const { return !m_gpu || m_gpu->ready(); }

  private:
    std::optional<Tarvonix::Benchmarks::GpuSession> m_gpu;
  };

  /// The pair on n³ voxels over the field of view.
  Benchmarks::WarpedPhantomVolumes volumes(int n)
  {
    return Benchmarks::WarpedPhantomVolumes(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kFieldOfViewMm / n),
                                            kWarpMm);
  }

  /// A registration of the model on the pair with the default optimiser and the given measure.
  std::unique_ptr<FFDImageRegistration> ffdOf(Benchmarks::WarpedPhantomVolumes& v, SimilarityMeasureFactory::Mode mode,
                                              Device device)
  {
    v.moving->setDeformation(nullptr);
    auto ffd = std::make_unique<FFDImageRegistration>(v.fixed.get(), v.moving.get());
    ffd->initializeTransformationModel();
    ffd->similarityMeasureFactory().setMode(mode);
    ffd->similarityMeasureFactory().setDevice(device);
    ffd->setDefaultOptimizer();
    return ffd;
  }

  void registration(benchmark::State& state, SimilarityMeasureFactory::Mode mode, Device device)
  {
    Session const session(state, device);
    if (!session.ready())
      return;
    Benchmarks::WarpedPhantomVolumes v = volumes(128);
    double const before = v.meanErrorMm();
    int evaluations = 0;
    for (auto _ : state)
    {
      std::unique_ptr<FFDImageRegistration> const ffd = ffdOf(v, mode, device);
      ffd->compute();
      if (ffd->status() != 0)
      {
        state.SkipWithError("the registration failed");
        return;
      }
      evaluations = ffd->optimizer()->numberOfEvaluations();
    }
    state.counters["evaluations"] = evaluations;
    state.counters["errorBeforeMm"] = before;
    state.counters["errorAfterMm"] = v.meanErrorMm();
  }

  void evaluation(benchmark::State& state, SimilarityMeasureFactory::Mode mode, Device device)
  {
    Session const session(state, device);
    if (!session.ready())
      return;
    int const n = static_cast<int>(state.range(0));
    Benchmarks::WarpedPhantomVolumes v = volumes(n);
    std::unique_ptr<FFDImageRegistration> const ffd = ffdOf(v, mode, device);
    // A run stopped after its first evaluation prepares measure and transformer, which stay for the evaluations timed
    // below (a deformation run always optimises, so the run is cut short by its limits).
    ffd->setReInitialize(false);
    ffd->optimizer()->setMaxEvaluations(1);
    ffd->optimizer()->setMaxIterations(1);
    ffd->compute();
    if (ffd->status() != 0)
    {
      state.SkipWithError("the preparing run failed");
      return;
    }
    std::vector<double> const x(static_cast<std::size_t>(ffd->numberOfParameters()), 0.5);
    for (auto _ : state)
      benchmark::DoNotOptimize(ffd->evaluate(static_cast<int>(x.size()), x.data(), nullptr));
    state.counters["parameters"] = static_cast<double>(x.size());
    state.SetItemsProcessed(state.iterations() * n * n * n);
  }
} // namespace

BENCHMARK_CAPTURE(registration, ssdCpu, SimilarityMeasureFactory::SSD, Device::CPU)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(registration, ssdGpu, SimilarityMeasureFactory::SSD, Device::GL)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// Argument: voxels per side.
BENCHMARK_CAPTURE(evaluation, ssdCpu, SimilarityMeasureFactory::SSD, Device::CPU)
    ->Arg(128)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(evaluation, ssdGpu, SimilarityMeasureFactory::SSD, Device::GL)
    ->Arg(128)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
