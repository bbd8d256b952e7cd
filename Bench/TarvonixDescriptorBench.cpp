// SPDX-License-Identifier: Apache-2.0
// Descriptor registration timings on 128³ phantom volumes of 1.5 mm.
//
// BM_MindGpuAgainstCpuReference/N: MIND descriptors of one volume of N³ voxels over the same field of view (default
// settings; at N = 128: 32³ × 12 descriptors; N = 48 is the quick case) on the GPU, each iteration followed, with the
// benchmark's clock paused, by the plain CPU loop of the same work (the tests' reference: Gaussian smoothing,
// trilinear patch distances, variance and exponential in double, one thread). Counters:
//   gpu_ms, cpu_ms     wall time of one descriptor image on each side
//   ratioToOneThreadCpuReference  gpu_ms / cpu_ms (below 1: the GPU path is faster); a GPU path against a
//                      one-thread CPU loop, not a like-for-like baseline, and named so
//   descriptor_voxels_per_s   descriptor voxels (all 12 channels) per second on the GPU
// BM_FirstDescriptorCompute: the first `compute()` of a descriptor registration on a 128³ pair (MIND), which
// preprocesses and describes both sides, weights the moving side (image variance) and builds the feature-map
// registration, then its OpenCL preparation. Counters, in milliseconds per run:
//   preprocessing_ms, extraction_ms, weight_ms, setup_ms (construction of the feature-map registration and its
//   OpenCL preparation), and descriptor_voxels_per_s (both sides' descriptor voxels over the extraction time).
// Without a GL context or an OpenCL device the benchmarks are skipped with the reason.
#include "Unavailable.h"

#include "../Tests/Reg/features/MindReference.h"
#include "../Tests/Support/RegistrationPhantom.h"

#include "Reg/features/DescriptorsRegistrationAlgorithm.h"
#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixCore/Resource.h"
#include "TarvonixGL/ContextManager.h"
#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace
{
  using namespace Tarvonix;
  using Clock = std::chrono::steady_clock;

  constexpr int kSize = 128;
  constexpr double kSpacingMm = 1.5;
  constexpr double kFieldOfViewMm = kSize * kSpacingMm;

  /// The GL context with the plugin's shaders and kernels, or the reason to skip.
  class Session
  {
  public:
    Session()
    {
      auto& contexts = GL::ContextManager::get();
      if (!contexts.isAvailable() || !contexts.makeCurrent())
      {
        m_reason = "no GL context";
        return;
      }
      m_repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(m_repository.get());
    }
    std::string const& reason() const { return m_reason; }

  private:
    std::unique_ptr<Repository_TarvonixReg> m_repository;
    std::string m_reason;
  };

  Session& session()
  {
    static Session s;
    return s;
  }

  /// The textured phantom on n³ voxels over the field of view of kSize voxels of kSpacingMm.
  std::unique_ptr<SharedImageSet> phantomVolume(Eigen::Matrix4d const& toWorld, int n = kSize)
  {
    Testing::RegistrationPhantom const phantom =
        Testing::RegistrationPhantom::textured(Eigen::Vector3d::Constant(kFieldOfViewMm), 0.2);
    return std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(phantom.sample<float>(
        Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kFieldOfViewMm / n), toWorld.inverse(), 1.0)));
  }

  double millisecondsSince(Clock::time_point start)
  {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  void BM_MindGpuAgainstCpuReference(benchmark::State& state)
  {
    if (!session().reason().empty())
    {
      Bench::skipUnavailable(state, session().reason());
      return;
    }
    auto volume = phantomVolume(Eigen::Matrix4d::Identity(), static_cast<int>(state.range(0)));
    MINDDescriptorAlgorithm mind(volume.get());
    double gpuMs = 0.0, cpuMs = 0.0;
    Eigen::Vector3i grid = Eigen::Vector3i::Zero();
    for (auto _ : state)
    {
      Clock::time_point const start = Clock::now();
      mind.compute();
      std::unique_ptr<SharedImageSet> descriptors = mind.takeOutput().extractFirstImage();
      if (!descriptors || !descriptors->mem(-1)) // the download waits for the GPU
      {
        state.SkipWithError("MIND failed");
        return;
      }
      gpuMs += millisecondsSince(start);
      grid = descriptors->get(-1)->descriptor().size();

      state.PauseTiming();
      Clock::time_point const cpuStart = Clock::now();
      std::vector<double> const reference = Testing::mindReference(*volume->mem(-1), grid, mind.p_radius, mind.p_step);
      benchmark::DoNotOptimize(reference.data());
      cpuMs += millisecondsSince(cpuStart);
      state.ResumeTiming();
    }
    double const n = static_cast<double>(state.iterations());
    state.counters["gpu_ms"] = gpuMs / n;
    state.counters["cpu_ms"] = cpuMs / n;
    state.counters["ratioToOneThreadCpuReference"] = gpuMs / cpuMs;
    state.counters["descriptor_voxels_per_s"] = static_cast<double>(grid.prod()) * n / (gpuMs / 1000.0);
  }
  BENCHMARK(BM_MindGpuAgainstCpuReference)
      ->Arg(128)
      ->Arg(48)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();

  void BM_FirstDescriptorCompute(benchmark::State& state)
  {
    if (!session().reason().empty())
    {
      Bench::skipUnavailable(state, session().reason());
      return;
    }
    try
    {
      ClEnvironment::defaultEnvironment();
    }
    catch (std::exception const& e)
    {
      Bench::skipUnavailable(state, std::string("no OpenCL device: ") + e.what());
      return;
    }
    auto fixed = phantomVolume(Eigen::Matrix4d::Identity());
    auto moving = phantomVolume(Pose::eulerToMat(Eigen::Vector3d(6.0, -4.0, 5.0), Eigen::Vector3d(5.0, -3.0, 8.0)));
    DescriptorsRegistrationAlgorithm::StageTimes total;
    double prepareMs = 0.0, voxels = 0.0;
    for (auto _ : state)
    {
      DescriptorsRegistrationAlgorithm algorithm(*fixed, *moving);
      algorithm.p_descriptorType = DescriptorsRegistrationAlgorithm::MIND;
      algorithm.compute();
      if (algorithm.status() != Algorithm::Success)
      {
        state.SkipWithError("the descriptor registration failed");
        return;
      }
      Clock::time_point const start = Clock::now();
      if (!algorithm.registration()->prepare())
      {
        state.SkipWithError("the feature-map registration cannot be prepared");
        return;
      }
      prepareMs += millisecondsSince(start);
      DescriptorsRegistrationAlgorithm::StageTimes const& times = algorithm.lastStageTimes();
      total.preprocessingMs += times.preprocessingMs;
      total.extractionMs += times.extractionMs;
      total.weightMs += times.weightMs;
      total.setupMs += times.setupMs;
      voxels = static_cast<double>(algorithm.fixedDescriptors()->get(-1)->descriptor().numberOfPixels() +
                                   algorithm.movingDescriptors()->get(-1)->descriptor().numberOfPixels());
    }
    double const n = static_cast<double>(state.iterations());
    state.counters["preprocessing_ms"] = total.preprocessingMs / n;
    state.counters["extraction_ms"] = total.extractionMs / n;
    state.counters["weight_ms"] = total.weightMs / n;
    state.counters["setup_ms"] = (total.setupMs + prepareMs) / n;
    state.counters["descriptor_voxels_per_s"] = voxels * n / (total.extractionMs / 1000.0);
  }
  BENCHMARK(BM_FirstDescriptorCompute)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
} // namespace
