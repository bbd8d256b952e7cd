// SPDX-License-Identifier: Apache-2.0
// One whole free-form deformation registration of two 128 x 128 x 128 float volumes: the smooth test phantom and its
// copy sampled through a known smooth warp T (4 mm, one period over the field of view), with SSD on the CPU (all
// threads) and on the GPU, the model's default grid (216 control points, 648 parameters) and default optimiser.
// Time is wall time per registration, uploads included. Counters: "evaluations" is the number of cost evaluations of
// the run, "errorBeforeMm" and "errorAfterMm" the mean of |T(p + d(p)) - p| over the phantom body's voxels before the
// run (d = 0) and with the deformation d found.
#include "Unavailable.h"
#include "WarpedPhantomVolumes.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace Tarvonix;

namespace
{
  Eigen::Vector3i const kSize(128, 128, 128);
  Eigen::Vector3d const kSpacing(1.5, 1.5, 1.5);

  void registration(benchmark::State& state, SimilarityMeasureFactory::Mode mode, Device device)
  {
    {
      Log::ScopedCapture quiet; // a repeated registration of the measures is refused with a log line
      RegAlgorithmFactory::registerSimilarityMeasures();
    }
    std::unique_ptr<Repository_TarvonixReg> repository;
    if (device == Device::GL)
    {
      auto& contexts = GL::ContextManager::get();
      if (!contexts.isAvailable() || !contexts.makeCurrent())
      {
        Bench::skipUnavailable(state, "no OpenGL context");
        return;
      }
      repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(repository.get());
    }

    Benchmarks::WarpedPhantomVolumes v(kSize, kSpacing, 4.0);
    double const before = v.meanErrorMm();
    int evaluations = 0;
    for (auto _ : state)
    {
      v.moving->setDeformation(nullptr);
      FFDImageRegistration ffd(v.fixed.get(), v.moving.get());
      ffd.initializeTransformationModel();
      ffd.similarityMeasureFactory().setMode(mode);
      ffd.similarityMeasureFactory().setDevice(device);
      ffd.setDefaultOptimizer();
      ffd.compute();
      if (ffd.status() != 0)
      {
        state.SkipWithError("the registration failed");
        return;
      }
      evaluations = ffd.optimizer()->numberOfEvaluations();
    }
    state.counters["evaluations"] = evaluations;
    state.counters["errorBeforeMm"] = before;
    state.counters["errorAfterMm"] = v.meanErrorMm();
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
