// SPDX-License-Identifier: Apache-2.0
// Throughput of the feature-map registration's batch evaluation on the default OpenCL device (PoCL in CI) and of
// its CPU twin, on 64³ voxels of 12 smooth feature channels, and the time of a global search. The features (positive
// waves) are chosen for the amount of work, not for a meaningful optimum.
//
// Batch benchmarks (arguments: batch size, percentage of moving voxels kept, quantised 0/1):
//   vectors_per_s      parameter vectors evaluated per second (cost and gradient each)
//   voxel_evals_per_s  vectors × kept voxels per second
//   twin_ratio         (kernel only) the kernel's time over that of the CPU twin for the same batch, measured once
//                      per benchmark outside the timed part; the twin is the plain double-precision loop of the
//                      same work, parallel over vectors (or voxels for one vector) with OpenMP; below 1 the
//                      kernel is faster
// Global search (argument: population, on the 10 % voxel list):
//   seconds, evaluations, evals_per_s of one search.
// Without an OpenCL device the kernel benchmarks are skipped with the reason.
#include "Unavailable.h"

#include "../Tests/Support/PhantomFeatures.h"

#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixCore/Random.h"
#include "TarvonixCore/Resource.h"
#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/data/Pose.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace
{
  using namespace Tarvonix;
  using Clock = std::chrono::steady_clock;

  /// Fixed and moving features (the moving ones shifted and turned a little) with weights that keep every voxel or
  /// a random tenth of them; built once per process.
  struct Scene
  {
    Scene()
    {
      Eigen::Vector3i const size(64, 64, 64);
      Eigen::Vector3d const spacing(1.5, 1.5, 1.5);
      Eigen::Matrix4d const identity = Eigen::Matrix4d::Identity();
      Eigen::Matrix4d const movingPose = Pose::eulerToMat({3.0, -2.0, 1.0}, {2.0, -3.0, 4.0}).inverse();
      fixed = Testing::sampleFeatures(Testing::waveFeatures, 12, size, spacing, identity, identity);
      moving = Testing::sampleFeatures(Testing::waveFeatures, 12, size, spacing, movingPose, identity);
      auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), 1);
      Random::Generator random(3);
      for (std::size_t i = 0; i < image->descriptor().numberOfPixels(); ++i)
        image->pointer()[i] = random.uniformDouble(0.0, 1.0) < 0.1 ? 1.0f : 0.0f;
      tenth = std::make_unique<SharedImageSet>(std::move(image));
      Resource::addRepository(&repository);
    }

    std::unique_ptr<SharedImageSet> fixed, moving, tenth;
    Repository_TarvonixReg repository;
  };

  Scene& scene()
  {
    static Scene instance;
    return instance;
  }

  std::optional<std::string> openClUnavailable()
  {
    try
    {
      ClEnvironment::defaultEnvironment();
      return std::nullopt;
    }
    catch (std::exception const& e)
    {
      return std::string(e.what());
    }
  }

  std::unique_ptr<FeatureMapsRegistrationAlgorithm> algorithmFor(std::int64_t keptPercent)
  {
    Scene& s = scene();
    auto algorithm = std::make_unique<FeatureMapsRegistrationAlgorithm>(*s.fixed, *s.moving,
                                                                        keptPercent < 100 ? s.tenth.get() : nullptr);
    algorithm->p_weightThreshold = 0.5;
    return algorithm;
  }

  std::vector<std::vector<double>> vectorsFor(FeatureMapsRegistrationAlgorithm const& algorithm, std::int64_t count)
  {
    Random::Generator random(7);
    std::vector<std::vector<double>> vectors(static_cast<std::size_t>(count));
    for (std::vector<double>& x : vectors)
      for (int i = 0; i < 6; ++i)
        x.push_back(random.uniformDouble(-5.0, 5.0));
    return vectors;
  }

  void setThroughput(benchmark::State& state, std::int64_t batch, std::size_t voxels)
  {
    double const vectors = static_cast<double>(state.iterations() * batch);
    state.counters["vectors_per_s"] = benchmark::Counter(vectors, benchmark::Counter::kIsRate);
    state.counters["voxel_evals_per_s"] =
        benchmark::Counter(vectors * static_cast<double>(voxels), benchmark::Counter::kIsRate);
  }

  void BM_FeatureMapsKernelBatch(benchmark::State& state)
  {
    if (auto const reason = openClUnavailable())
    {
      Bench::skipUnavailable(state, "no OpenCL device: " + *reason);
      return;
    }
    std::int64_t const batch = state.range(0);
    auto algorithm = algorithmFor(state.range(1));
    algorithm->p_quantize = state.range(2) != 0;
    std::vector<std::vector<double>> const vectors = vectorsFor(*algorithm, batch);
    if (algorithm->batchEval(vectors).size() != vectors.size()) // builds everything before the timing
    {
      state.SkipWithError("the batch evaluation failed");
      return;
    }
    Clock::time_point const twinStart = Clock::now();
    benchmark::DoNotOptimize(algorithm->referenceBatchEval(vectors));
    double const twinSeconds = std::chrono::duration<double>(Clock::now() - twinStart).count();

    double kernelSeconds = 0.0;
    for (auto _ : state)
    {
      Clock::time_point const start = Clock::now();
      benchmark::DoNotOptimize(algorithm->batchEval(vectors));
      kernelSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    setThroughput(state, batch, algorithm->voxelEntries().size());
    state.counters["twin_ratio"] = kernelSeconds / static_cast<double>(state.iterations()) / twinSeconds;
  }

  void BM_FeatureMapsTwinBatch(benchmark::State& state)
  {
    std::int64_t const batch = state.range(0);
    auto algorithm = algorithmFor(state.range(1));
    std::vector<std::vector<double>> const vectors = vectorsFor(*algorithm, batch);
    for (auto _ : state)
      benchmark::DoNotOptimize(algorithm->referenceBatchEval(vectors));
    setThroughput(state, batch, algorithm->voxelEntries().size());
  }

  void BM_FeatureMapsGlobalSearch(benchmark::State& state)
  {
    if (auto const reason = openClUnavailable())
    {
      Bench::skipUnavailable(state, "no OpenCL device: " + *reason);
      return;
    }
    auto algorithm = algorithmFor(10);
    algorithm->p_translationRange = 10.0;
    algorithm->p_rotationRange = 10.0;
    if (!algorithm->prepare())
    {
      state.SkipWithError("preparation failed");
      return;
    }
    double seconds = 0.0;
    for (auto _ : state)
    {
      Clock::time_point const start = Clock::now();
      benchmark::DoNotOptimize(algorithm->globalSearch({-10, -10, -10, -10, -10, -10}, {10, 10, 10, 10, 10, 10},
                                                       static_cast<int>(state.range(0))));
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    double const runs = static_cast<double>(state.iterations());
    state.counters["seconds"] = seconds / runs;
    state.counters["evaluations"] = algorithm->evaluationCount();
    state.counters["evals_per_s"] = algorithm->evaluationCount() * runs / seconds;
  }
} // namespace

BENCHMARK(BM_FeatureMapsKernelBatch)
    ->ArgNames({"batch", "kept_percent", "quantised"})
    ->ArgsProduct({{1, 16, 64, 256}, {100, 10}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FeatureMapsTwinBatch)
    ->ArgNames({"batch", "kept_percent"})
    ->ArgsProduct({{1, 16, 64, 256}, {100, 10}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FeatureMapsGlobalSearch)->ArgNames({"population"})->Arg(128)->Iterations(1)->Unit(benchmark::kSecond);
