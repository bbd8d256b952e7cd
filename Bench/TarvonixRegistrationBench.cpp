// SPDX-License-Identifier: Apache-2.0
// One whole rigid registration of two 128 x 128 x 128 float volumes (the smooth test phantom and its copy sampled
// under a known pose of a few millimetres and degrees), with SSD and NCC on the CPU (all threads) and on the GPU.
// Time is wall time per registration, uploads included. Counters: "evaluations" is the number of cost evaluations
// of the run, "errorMm" how far the recovered pose puts the image centre from where the true pose puts it, and
// "errorDeg" the angle between the recovered and the true rotation.
#include "../Tests/Support/RegistrationPhantom.h"

#include "Reg/core/LinearImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace Tarvonix;

namespace
{
  Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(4.0, -3.0, 5.0), Eigen::Vector3d(3.0, -4.0, 5.0));

  /// Both volumes, sampled for each benchmark (not kept in a static: their GPU copies must go while the GL context
  /// still exists).
  struct Volumes
  {
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;

    Volumes()
    {
      Eigen::Vector3i const size(128, 128, 128);
      Eigen::Vector3d const spacing(1.5, 1.5, 1.5);
      Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
      fixed = std::make_unique<SharedImageSet>(
          std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 100.0)));
      moving = std::make_unique<SharedImageSet>(
          std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacing, kTruth, 100.0)));
    }
  };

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
        state.SkipWithError("no OpenGL context");
        return;
      }
      repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(repository.get());
    }

    Volumes v;
    int evaluations = 0;
    for (auto _ : state)
    {
      v.moving->setMatrix(Eigen::Matrix4d::Identity());
      LinearImageRegistration registration(v.fixed.get(), v.moving.get());
      registration.similarityMeasureFactory().setMode(mode);
      registration.similarityMeasureFactory().setDevice(device);
      registration.compute();
      if (registration.status() != 0)
      {
        state.SkipWithError("the registration failed");
        return;
      }
      evaluations = registration.optimizer()->numberOfEvaluations();
    }

    Eigen::Matrix4d const found = v.moving->matrix();
    Eigen::Matrix3d const relative = found.topLeftCorner<3, 3>() * kTruth.topLeftCorner<3, 3>().transpose();
    state.counters["evaluations"] = evaluations;
    state.counters["errorDeg"] = std::acos(std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0)) * 180.0 / M_PI;
    state.counters["errorMm"] = (found.inverse().block<3, 1>(0, 3) - kTruth.inverse().block<3, 1>(0, 3)).norm();
  }
} // namespace

BENCHMARK_CAPTURE(registration, ssdCpu, SimilarityMeasureFactory::SSD, Device::CPU)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(registration, nccCpu, SimilarityMeasureFactory::NCC, Device::CPU)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(registration, ssdGpu, SimilarityMeasureFactory::SSD, Device::GL)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(registration, nccGpu, SimilarityMeasureFactory::NCC, Device::GL)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
