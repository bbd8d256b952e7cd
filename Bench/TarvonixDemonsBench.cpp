// SPDX-License-Identifier: Apache-2.0
// The demons registration at 128 x 128 x 128 voxels of 1.5 mm: the textured test phantom against its copy sampled
// through a known smooth warp T (2 mm per component: 2.3 mm, 1.5 voxels, on average), float volumes, on the GPU of the
// current context. The label of every line names the GL renderer: with Mesa's llvmpipe the shaders run on the CPU,
// and the numbers are that path's.
//
// - level/gpu: one full-resolution level (maxLevel 1) of 10 iterations with the default adjustment; "msPerIteration" is
//   the wall time of the level divided by 10 (the level's set-up, gradients and first similarity, included).
// - coarseToFine: a whole run with the default parameters to convergence; the time is the run's. Counters:
//   "iterationsLevelK" the iterations of level K (1 = full resolution), "finalNcc" the mean NCC of the last level,
//   "errorBeforeVoxels" and "errorAfterVoxels" the mean of |T(p + d(p)) - p| over the body, in voxels.
// - smoothing: one Gaussian smoothing (5 weights per axis) of a 3-channel float field on the GPU, glFinish included,
//   against "cpuBaseline", a hand-written OpenMP separable convolution of the same field; "ratioToOpenMpCpuLoop" is
//   the GPU time over the baseline's (a quotient of two devices, not of a kernel and a loop of the same work on one).
// - composition: one composition output(p) = u(p) + D(p + u(p)) of two 3-channel float fields on the GPU (the flow
//   algorithm with no squaring, so that the work is one pass), against a hand-written OpenMP loop with trilinear
//   interpolation; counters as for smoothing.
// - level/cpu: as level/gpu, with the iteration on the CPU ("device" CPU, `DemonsLevelIterationCpu`).
// - cpuSmoothing, cpuComposition: the CPU iteration's own smoothing and composition (`CpuDisplacementField`) of the
//   same fields against the same hand-written loops; "ratioToBaseline" is its time over the loop's, same device and
//   threads (aim: at most 1.5).
#include "GpuSession.h"
#include "Unavailable.h"
#include "WarpedPhantomVolumes.h"

#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/processing/VectorFieldFlowAlgorithm.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  Eigen::Vector3i const kSize(128, 128, 128);
  Eigen::Vector3d const kSpacing(1.5, 1.5, 1.5);
  constexpr int kLevelIterations = 10;

  double meanErrorVoxels(Benchmarks::WarpedPhantomVolumes const& volumes)
  {
    return volumes.meanErrorMm() / kSpacing.x();
  }

  /// A smooth 3-channel float field of the benchmark's size, in millimetres.
  std::shared_ptr<GlDenseDeformation> smoothField(double amplitudeMm, double phase)
  {
    ImageDescriptor descriptor(PixelType::Float, kSize.x(), kSize.y(), kSize.z(), 3);
    descriptor.setSpacing(kSpacing, true);
    auto field = std::make_shared<GlDenseDeformation>(descriptor);
    MemImage& pixels = *field->displacementField().mem();
    for (int z = 0; z < kSize.z(); ++z)
      for (int y = 0; y < kSize.y(); ++y)
        for (int x = 0; x < kSize.x(); ++x)
          for (int c = 0; c < 3; ++c)
            pixels.setValueDouble(amplitudeMm * std::sin(0.05 * (x + 2 * y + 3 * z) + phase + c), x, y, z, c);
    field->displacementField().setDirtyMem();
    return field;
  }

  double seconds(std::chrono::steady_clock::time_point start)
  {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  /// The hand-written baseline of `smoothing`: the same separable convolution with repeated borders, per channel.
  void smoothOnCpu(std::vector<float> const& input, std::vector<float>& output, std::vector<float> const& weights)
  {
    int const radius = static_cast<int>(weights.size() / 2);
    std::vector<float> buffer = input;
    std::vector<float> next(input.size());
    long const nx = kSize.x(), ny = kSize.y(), nz = kSize.z();
    long const strides[3] = {3, 3 * nx, 3 * nx * ny};
    long const sizes[3] = {nx, ny, nz};
    for (int axis = 0; axis < 3; ++axis)
    {
#pragma omp parallel for schedule(static)
      for (long z = 0; z < nz; ++z)
        for (long y = 0; y < ny; ++y)
          for (long x = 0; x < nx; ++x)
          {
            long const position[3] = {x, y, z};
            long const index = 3 * (x + nx * (y + ny * z));
            for (int c = 0; c < 3; ++c)
            {
              float sum = 0.0f;
              for (int k = -radius; k <= radius; ++k)
              {
                long const p = std::clamp(position[axis] + k, 0L, sizes[axis] - 1);
                sum += weights[static_cast<std::size_t>(k + radius)] *
                       buffer[static_cast<std::size_t>(index + (p - position[axis]) * strides[axis] + c)];
              }
              next[static_cast<std::size_t>(index + c)] = sum;
            }
          }
      std::swap(buffer, next);
    }
    output = std::move(buffer);
  }

  /// The hand-written baseline of `composition`: output(p) = u(p) + D(p + u(p)), fields on one grid at the identity
  /// pose, D read trilinearly and clamped to the border.
  void composeOnCpu(std::vector<float> const& u, std::vector<float> const& d, std::vector<float>& output)
  {
    long const nx = kSize.x(), ny = kSize.y(), nz = kSize.z();
    auto const at = [&](long x, long y, long z, int c)
    { return d[static_cast<std::size_t>(3 * (x + nx * (y + ny * z)) + c)]; };
#pragma omp parallel for schedule(static)
    for (long z = 0; z < nz; ++z)
      for (long y = 0; y < ny; ++y)
        for (long x = 0; x < nx; ++x)
        {
          long const index = 3 * (x + nx * (y + ny * z));
          double const p[3] = {x + u[static_cast<std::size_t>(index)] / kSpacing.x(),
                               y + u[static_cast<std::size_t>(index + 1)] / kSpacing.y(),
                               z + u[static_cast<std::size_t>(index + 2)] / kSpacing.z()};
          long lo[3], hi[3];
          double f[3];
          long const n[3] = {nx, ny, nz};
          for (int a = 0; a < 3; ++a)
          {
            double const q = std::clamp(p[a], 0.0, static_cast<double>(n[a] - 1));
            lo[a] = static_cast<long>(std::floor(q));
            hi[a] = std::min(lo[a] + 1, n[a] - 1);
            f[a] = q - static_cast<double>(lo[a]);
          }
          for (int c = 0; c < 3; ++c)
          {
            double const c00 = (1 - f[0]) * at(lo[0], lo[1], lo[2], c) + f[0] * at(hi[0], lo[1], lo[2], c);
            double const c10 = (1 - f[0]) * at(lo[0], hi[1], lo[2], c) + f[0] * at(hi[0], hi[1], lo[2], c);
            double const c01 = (1 - f[0]) * at(lo[0], lo[1], hi[2], c) + f[0] * at(hi[0], lo[1], hi[2], c);
            double const c11 = (1 - f[0]) * at(lo[0], hi[1], hi[2], c) + f[0] * at(hi[0], hi[1], hi[2], c);
            double const value = (1 - f[2]) * ((1 - f[1]) * c00 + f[1] * c10) + f[2] * ((1 - f[1]) * c01 + f[1] * c11);
            output[static_cast<std::size_t>(index + c)] =
                static_cast<float>(u[static_cast<std::size_t>(index + c)] + value);
          }
        }
  }

  std::vector<float> pixelsOf(SharedImage const& image)
  {
    MemImage const& pixels = *image.mem();
    auto const* data = static_cast<float const*>(pixels.data());
    return {data, data + pixels.descriptor().numberOfElements()};
  }

  void level(benchmark::State& state, int device)
  {
    Benchmarks::GpuSession const session;
    if (!session.ready())
      return Bench::skipUnavailable(state, "no OpenGL context");
    state.SetLabel(Benchmarks::GpuSession::renderer());
    Benchmarks::WarpedPhantomVolumes v(kSize, kSpacing, 2.0, Benchmarks::WarpedPhantomVolumes::Ground::Textured);
    double perIteration = 0.0;
    for (auto _ : state)
    {
      v.moving->setDeformation(nullptr);
      DemonsImageRegistration demons(v.fixed.get(), v.moving.get(), false);
      demons.initializeTransformationModel();
      demons.p_verbose = false;
      demons.p_maxLevel = 1;
      demons.p_maxIterations = kLevelIterations;
      demons.p_tolAbs = 0.0;
      demons.p_device = device;
      auto const start = std::chrono::steady_clock::now();
      demons.compute();
      glFinish();
      perIteration = seconds(start) / kLevelIterations;
      if (demons.status() != 0)
        return state.SkipWithError("the registration failed");
    }
    state.counters["msPerIteration"] = 1000.0 * perIteration;
  }

  void coarseToFine(benchmark::State& state)
  {
    Benchmarks::GpuSession const session;
    if (!session.ready())
      return Bench::skipUnavailable(state, "no OpenGL context");
    state.SetLabel(Benchmarks::GpuSession::renderer());
    Benchmarks::WarpedPhantomVolumes v(kSize, kSpacing, 2.0, Benchmarks::WarpedPhantomVolumes::Ground::Textured);
    double const before = meanErrorVoxels(v);
    double finalNcc = 0.0;
    std::vector<int> iterations;
    for (auto _ : state)
    {
      v.moving->setDeformation(nullptr);
      DemonsImageRegistration demons(v.fixed.get(), v.moving.get(), false);
      demons.initializeTransformationModel();
      Log::ScopedCapture capture;
      int const savedLevel = Log::g_globalLevel.load();
      Log::g_globalLevel = Log::Debug;
      demons.compute();
      glFinish();
      Log::g_globalLevel = savedLevel;
      if (demons.status() != 0)
        return state.SkipWithError("the registration failed");
      finalNcc = demons.bestSimilarityValue();
      // One "Initial similarity" line opens each level, coarsest first; "t: S" lines are its iterations.
      static std::regex const iterationLine(R"(\d+: .*)");
      iterations.clear();
      for (Log::Record const& record : capture.sink().records())
      {
        if (record.message.starts_with("Initial similarity"))
          iterations.push_back(0);
        else if (!iterations.empty() && std::regex_match(record.message, iterationLine))
          ++iterations.back();
      }
    }
    for (std::size_t k = 0; k < iterations.size(); ++k)
      state.counters["iterationsLevel" + std::to_string(iterations.size() - k)] = iterations[k];
    state.counters["finalNcc"] = finalNcc;
    state.counters["errorBeforeVoxels"] = before;
    state.counters["errorAfterVoxels"] = meanErrorVoxels(v);
  }

  /// Times `gpu` (once before the timing, for uploads and programs, then per benchmark iteration, glFinish included)
  /// and `cpu` once, and reports both as described at the top.
  void timeAgainstCpu(benchmark::State& state, std::function<void()> const& gpu, std::function<void()> const& cpu)
  {
    gpu();
    glFinish();
    double gpuSeconds = 0.0;
    for (auto _ : state)
    {
      auto const start = std::chrono::steady_clock::now();
      gpu();
      glFinish();
      gpuSeconds += seconds(start);
    }
    auto const start = std::chrono::steady_clock::now();
    cpu();
    double const baseline = seconds(start);
    state.counters["cpuBaseline"] = baseline;
    state.counters["ratioToOpenMpCpuLoop"] = gpuSeconds / static_cast<double>(state.iterations()) / baseline;
    state.SetItemsProcessed(state.iterations() * kSize.prod());
  }

  void smoothing(benchmark::State& state)
  {
    Benchmarks::GpuSession const session;
    if (!session.ready())
      return Bench::skipUnavailable(state, "no OpenGL context");
    state.SetLabel(Benchmarks::GpuSession::renderer());
    std::shared_ptr<GlDenseDeformation> const field = smoothField(2.0, 0.0);
    std::shared_ptr<GlDenseDeformation> const output = smoothField(0.0, 0.0);
    GlSmoothingFilter filter;
    filter.setKernelSize(5, -1.0);
    GlImage const& input = *field->displacementField().gl();
    GlImage& target = *output->displacementField().gl();
    std::vector<float> const cpuInput = pixelsOf(field->displacementField());
    std::vector<float> cpuOutput;
    timeAgainstCpu(
        state, [&] { filter.compute(input, target); },
        [&]
        {
          smoothOnCpu(cpuInput, cpuOutput, GlSmoothingFilter::gaussianWeights(5, -1.0));
          benchmark::DoNotOptimize(cpuOutput.data());
        });
  }

  /// Times `kernel` per benchmark iteration (after one untimed call) and `baseline` once, and reports their ratio.
  void timeAgainstBaseline(benchmark::State& state, std::function<void()> const& kernel,
                           std::function<void()> const& baseline)
  {
    kernel();
    double kernelSeconds = 0.0;
    for (auto _ : state)
    {
      auto const start = std::chrono::steady_clock::now();
      kernel();
      kernelSeconds += seconds(start);
    }
    baseline();
    auto const start = std::chrono::steady_clock::now();
    baseline();
    double const baselineSeconds = seconds(start);
    state.counters["baseline"] = baselineSeconds;
    state.counters["ratioToBaseline"] = kernelSeconds / static_cast<double>(state.iterations()) / baselineSeconds;
    state.SetItemsProcessed(state.iterations() * kSize.prod());
  }

  void cpuSmoothing(benchmark::State& state)
  {
    std::shared_ptr<GlDenseDeformation> const field = smoothField(2.0, 0.0);
    std::optional<CpuDisplacementField> const input = CpuDisplacementField::read(field->displacementField());
    CpuDisplacementField smoothed = *input;
    CpuDisplacementField scratch = *input;
    std::vector<float> const weights = GlSmoothingFilter::gaussianWeights(5, 1.0);
    std::vector<float> const cpuInput = pixelsOf(field->displacementField());
    std::vector<float> cpuOutput;
    timeAgainstBaseline(
        state,
        [&]
        {
          smoothed.vectors() = input->vectors();
          smoothed.smooth(weights, scratch);
          benchmark::DoNotOptimize(smoothed.vectors().data());
        },
        [&]
        {
          smoothOnCpu(cpuInput, cpuOutput, weights);
          benchmark::DoNotOptimize(cpuOutput.data());
        });
  }

  void cpuComposition(benchmark::State& state)
  {
    std::shared_ptr<GlDenseDeformation> const update = smoothField(1.0, 0.3);
    std::shared_ptr<GlDenseDeformation> const current = smoothField(2.0, 1.1);
    std::optional<CpuDisplacementField> const u = CpuDisplacementField::read(update->displacementField());
    std::optional<CpuDisplacementField> const d = CpuDisplacementField::read(current->displacementField());
    CpuDisplacementField output = *u;
    std::vector<float> const uPixels = pixelsOf(update->displacementField());
    std::vector<float> const dPixels = pixelsOf(current->displacementField());
    std::vector<float> cpuOutput(uPixels.size());
    timeAgainstBaseline(
        state,
        [&]
        {
          u->composeInto(*d, output);
          benchmark::DoNotOptimize(output.vectors().data());
        },
        [&]
        {
          composeOnCpu(uPixels, dPixels, cpuOutput);
          benchmark::DoNotOptimize(cpuOutput.data());
        });
  }

  void composition(benchmark::State& state)
  {
    Benchmarks::GpuSession const session;
    if (!session.ready())
      return Bench::skipUnavailable(state, "no OpenGL context");
    state.SetLabel(Benchmarks::GpuSession::renderer());
    std::shared_ptr<GlDenseDeformation> const update = smoothField(1.0, 0.3);
    std::shared_ptr<GlDenseDeformation> const current = smoothField(2.0, 1.1);
    std::shared_ptr<GlDenseDeformation> const output = smoothField(0.0, 0.0);
    VectorFieldFlowAlgorithm flow(3);
    flow.p_maxSquarings = 0;
    std::vector<float> const u = pixelsOf(update->displacementField());
    std::vector<float> const d = pixelsOf(current->displacementField());
    std::vector<float> cpuOutput(u.size());
    timeAgainstCpu(
        state, [&] { flow.computeForDeformations(*update, *output, nullptr, *current); },
        [&]
        {
          composeOnCpu(u, d, cpuOutput);
          benchmark::DoNotOptimize(cpuOutput.data());
        });
  }
} // namespace

BENCHMARK_CAPTURE(level, gpu, DemonsImageRegistration::kDeviceGl)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(level, cpu, DemonsImageRegistration::kDeviceCpu)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(coarseToFine)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(smoothing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(composition)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuSmoothing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuComposition)->Unit(benchmark::kMillisecond)->UseRealTime();
