// SPDX-License-Identifier: Apache-2.0
// Greedy demons and the affine projection of displacement fields, on the GPU of the current context. The label of
// every line names the GL renderer: with Mesa's llvmpipe the shaders run on the CPU, and the numbers are that path's.
//
// - greedyLevel/N: one full-resolution level (maxLevel 1) of 5 greedy iterations on N³ voxels of 1.5 mm (the smooth
//   phantom against its copy through a smooth warp of 2 mm per component); "msPerIteration" is the level's wall time
//   divided by 5 (set-up and the before/after similarity included).
// - greedyLevelCpu/N: the same level with "device" CPU (`GreedyLevelIterationCpu`).
// - lnccForce/N: the greedy demons' LNCC force of volumes (GreedyLnccForce: sampling, three separable box passes
//   of the patch moments, the Newton step) on the N³ pair at the identity pose, patches of 7³ voxels, against
//   "baseline", a hand-written float loop of the same passes on all OpenMP threads; "ratioToOpenMpCpuLoop" is the
//   GPU's time over the loop's (so, like affineGpu's, it compares devices). Both mean patch similarities must agree.
// - lnccForceCpu/N: the same force on the CPU (`GreedyLnccForceCpu`: slice by slice, running sums in double)
//   against the same hand-written loop; "ratio" is its time over the loop's.
// - affineGpu / affineCpu: one affine projection of a smooth 128³ field, float on the GPU and double on the CPU
//   (both through the expression engine, the CPU path on all OpenMP threads), against "baseline", a hand-written
//   double loop on as many OpenMP threads that forms the same normal matrix and fits and writes the three
//   components. affineCpu's "ratio" is its time over the baseline's; affineGpu's quotient compares the GPU with
//   that CPU loop rather than with a loop of the same work on its own device, and is named so:
//   "ratioToOpenMpCpuLoop".
#include "GpuSession.h"
#include "Unavailable.h"
#include "WarpedPhantomVolumes.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/dense/AffineFieldProjection.h"
#include "Reg/dense/CpuImageChannel.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/dense/GreedyLnccForce.h"
#include "Reg/dense/GreedyLnccForceCpu.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr int kIterations = 5;
  constexpr int kFieldSize = 128;

  double seconds(std::chrono::steady_clock::time_point start)
  {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void greedyLevelOn(benchmark::State& state, int device)
  {
    Benchmarks::GpuSession const session;
    if (!session.ready())
      return Bench::skipUnavailable(state, "no OpenGL context");
    state.SetLabel(Benchmarks::GpuSession::renderer());
    int const n = static_cast<int>(state.range(0));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(1.5), 2.0);
    double perIteration = 0.0;
    for (auto _ : state)
    {
      v.moving->setDeformation(nullptr);
      GreedyDemonsImageRegistration greedy(v.fixed.get(), v.moving.get());
      greedy.initializeTransformationModel();
      greedy.p_verbose = false;
      greedy.p_maxLevel = 1;
      greedy.p_maxIterations = kIterations;
      greedy.p_device = device;
      auto const start = std::chrono::steady_clock::now();
      greedy.compute();
      glFinish();
      perIteration = seconds(start) / kIterations;
      if (greedy.status() != 0)
        return state.SkipWithError("the registration failed");
    }
    state.counters["msPerIteration"] = 1000.0 * perIteration;
  }

  void greedyLevel(benchmark::State& state)
  {
    greedyLevelOn(state, GreedyDemonsImageRegistration::kDeviceGl);
  }

  void greedyLevelCpu(benchmark::State& state)
  {
    greedyLevelOn(state, GreedyDemonsImageRegistration::kDeviceCpu);
  }

  constexpr int kPatchSize = 3;

  /// The patch moments of the LNCC force: B fixed, A moving, G its central differences along x, y, z.
  enum Moment : int
  {
    SumB,
    SumA,
    SumBB,
    SumAA,
    SumBA,
    Count,
    SumG,                 // three: x, y, z
    SumBG = SumG + 3,     // three
    SumAG = SumBG + 3,    // three
    SumGG = SumAG + 3,    // three
    kMoments = SumGG + 3, // 18
  };
  using Moments = std::array<float, kMoments>;

  /// The hand-written twin of one force computation on one grid at the identity pose, in float like the shaders:
  /// per-voxel samples, then box sums of the moments along x, y and z (each over the 2p + 1 neighbours, as the
  /// passes read them), then the damped Newton step per axis and the patch similarity. Returns the mean similarity.
  double lnccForceByHand(float const* fixed, float const* moving, int n, std::vector<float>& force)
  {
    std::size_t const voxels = static_cast<std::size_t>(n) * n * n;
    auto const at = [n](int x, int y, int z) { return (static_cast<std::size_t>(z) * n + y) * n + x; };
    // Samples: B, A, Gx, Gy, Gz; a voxel whose moving value is 0 takes no part (all 0).
    std::vector<std::array<float, 5>> samples(voxels);
    std::vector<unsigned char> takesPart(voxels);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
        {
          std::size_t const i = at(x, y, z);
          float const a = moving[i];
          takesPart[i] = a != 0.0f;
          if (!takesPart[i])
          {
            samples[i] = {};
            continue;
          }
          std::array<int, 3> const p = {x, y, z};
          std::array<float, 3> g = {};
          for (int k = 0; k < 3; ++k)
          {
            if (p[static_cast<std::size_t>(k)] == 0 || p[static_cast<std::size_t>(k)] == n - 1)
              continue;
            std::size_t const step = k == 0   ? 1
                                     : k == 1 ? static_cast<std::size_t>(n)
                                              : static_cast<std::size_t>(n) * n;
            g[static_cast<std::size_t>(k)] = 0.5f * (moving[i + step] - moving[i - step]);
          }
          samples[i] = {fixed[i], a, g[0], g[1], g[2]};
        }

    std::vector<Moments> first(voxels);
    std::vector<Moments> second(voxels);
    // Along x: the products of the samples that take part.
#pragma omp parallel for schedule(static)
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
        {
          Moments m{};
          for (int i = std::max(0, x - kPatchSize); i <= std::min(n - 1, x + kPatchSize); ++i)
          {
            std::size_t const q = at(i, y, z);
            if (!takesPart[q])
              continue;
            auto const& [b, a, gx, gy, gz] = samples[q];
            std::array<float, 3> const g = {gx, gy, gz};
            m[SumB] += b;
            m[SumA] += a;
            m[SumBB] += b * b;
            m[SumAA] += a * a;
            m[SumBA] += b * a;
            m[Count] += 1.0f;
            for (std::size_t k = 0; k < 3; ++k)
            {
              m[SumG + k] += g[k];
              m[SumBG + k] += b * g[k];
              m[SumAG + k] += a * g[k];
              m[SumGG + k] += g[k] * g[k];
            }
          }
          first[at(x, y, z)] = m;
        }
    // Along y, then along z.
    auto const sumAlong = [&](std::vector<Moments> const& in, std::vector<Moments>& out, int axis)
    {
#pragma omp parallel for schedule(static)
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x)
          {
            int const c = axis == 1 ? y : z;
            Moments m{};
            for (int i = std::max(0, c - kPatchSize); i <= std::min(n - 1, c + kPatchSize); ++i)
            {
              Moments const& v = in[axis == 1 ? at(x, i, z) : at(x, y, i)];
              for (std::size_t k = 0; k < kMoments; ++k)
                m[k] += v[k];
            }
            out[at(x, y, z)] = m;
          }
    };
    sumAlong(first, second, 1);
    sumAlong(second, first, 2);

    force.assign(4 * voxels, 0.0f);
    int const side = 2 * kPatchSize + 1;
    float const needed = static_cast<float>(side * side * side / 2);
    double similarity = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : similarity)
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
        {
          std::size_t const i = at(x, y, z);
          Moments const& s = first[i];
          bool const interior = std::min({x, y, z}) >= kPatchSize && std::max({x, y, z}) < n - kPatchSize;
          float const count = s[Count];
          if (!interior || fixed[i] == 0.0f || !(count > needed))
            continue;
          float const vB = s[SumBB] - s[SumB] * s[SumB] / count;
          float const vA = s[SumAA] - s[SumA] * s[SumA] / count;
          if (!(vB > 1e-5f * s[SumBB]) || !(vA > 1e-5f * s[SumAA]))
            continue;
          float const cov = s[SumBA] - s[SumB] * s[SumA] / count;
          float const norm = std::sqrt(vB) * std::sqrt(vA);
          float const r = cov / norm;
          float const orientation = cov >= 0.0f ? 1.0f : -1.0f;
          std::array<float, 3> f = {};
          for (std::size_t k = 0; k < 3; ++k)
          {
            float const sumG = s[SumG + k];
            float const bg = (s[SumBG + k] - s[SumB] * sumG / count) / norm;
            float const ag = (s[SumAG + k] - s[SumA] * sumG / count) / vA;
            float const gg = (s[SumGG + k] - sumG * sumG / count) / vA;
            float const slope = orientation * (bg - r * ag);
            float const curvature = orientation * (-2.0f * bg * ag + 3.0f * r * ag * ag - r * gg);
            float const denominator = std::max(-curvature, 0.0f) + std::abs(slope);
            f[k] = denominator > 1e-7f ? slope / denominator : 0.0f;
          }
          if (!std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2]))
            continue;
          std::copy(f.begin(), f.end(), force.begin() + static_cast<std::ptrdiff_t>(4 * i));
          force[4 * i + 3] = std::abs(r);
          similarity += std::abs(r);
        }
    return similarity / static_cast<double>(voxels);
  }

  /// Times the hand-written loop on the pair (a cube of the benchmark's size) and sets "baseline", `ratioName` (the
  /// device's seconds per force over the loop's) and "meanSimilarity"; the run is skipped when the device's mean patch
  /// similarity is not the loop's.
  void againstLoop(benchmark::State& state, SharedImage const& fixed, SharedImage const& moving, double secondsPerForce,
                   std::optional<double> similarity, char const* ratioName, char const* device)
  {
    std::vector<float> byHand;
    auto const start = std::chrono::steady_clock::now();
    double const handSimilarity =
        lnccForceByHand(static_cast<float const*>(fixed.mem()->data()), static_cast<float const*>(moving.mem()->data()),
                        fixed.descriptor().width, byHand);
    double const baseline = seconds(start);
    state.counters["baseline"] = baseline;
    state.counters[ratioName] = secondsPerForce / baseline;
    state.counters["meanSimilarity"] = handSimilarity;
    if (!similarity || std::abs(*similarity - handSimilarity) > 1e-3)
      state.SkipWithError((std::string("the ") + device + " force's mean patch similarity " +
                           std::to_string(similarity.value_or(-1.0)) + " disagrees with the loop's " +
                           std::to_string(handSimilarity))
                              .c_str());
  }

  void lnccForce(benchmark::State& state)
  {
    Benchmarks::GpuSession const session;
    if (!session.ready())
      return Bench::skipUnavailable(state, "no OpenGL context");
    state.SetLabel(Benchmarks::GpuSession::renderer());
    int const n = static_cast<int>(state.range(0));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(1.5), 2.0);
    SharedImage* const fixed = v.fixed->get(0);
    SharedImage* const moving = v.moving->get(0);
    GreedyLnccForce gpu;
    if (!gpu.isValid())
      return state.SkipWithError("the force programs did not build");
    GlImage force(PixelType::Float, n, n, n, 4, nullptr);
    double const stepMm = GreedyDemonsImageRegistration::probeStepMm(*fixed);
    double total = 0.0;
    for (auto _ : state)
    {
      auto const start = std::chrono::steady_clock::now();
      ImageTransformer const transformer(fixed, moving);
      if (!gpu.compute(transformer, stepMm, kPatchSize, force))
        return state.SkipWithError("a force pass failed");
      glFinish();
      total += seconds(start);
    }
    againstLoop(state, *fixed, *moving, total / static_cast<double>(state.iterations()),
                GreedyLnccForce::meanSimilarity(force), "ratioToOpenMpCpuLoop", "GPU");
  }

  void lnccForceCpu(benchmark::State& state)
  {
    int const n = static_cast<int>(state.range(0));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(1.5), 2.0);
    SharedImage* const fixed = v.fixed->get(0);
    SharedImage* const moving = v.moving->get(0);
    std::optional<CpuImageChannel> const fixedChannel = CpuImageChannel::read(*fixed);
    std::optional<CpuImageChannel> const movingChannel = CpuImageChannel::read(*moving);
    if (!fixedChannel || !movingChannel)
      return state.SkipWithError("the phantom has no CPU copy");
    CpuDisplacementField const identity(movingChannel->size, movingChannel->worldToPixel, false);
    double const stepMm = GreedyDemonsImageRegistration::probeStepMm(*fixed);
    Eigen::Vector3f const probePixels =
        Eigen::Vector3d(Eigen::Vector3d::Constant(stepMm).cwiseQuotient(movingChannel->spacing)).cast<float>();
    GreedyLnccForceCpu cpu(*fixedChannel, *movingChannel, probePixels, kPatchSize);
    std::vector<Eigen::Vector4f> force;
    double similarity = 0.0;
    double total = 0.0;
    for (auto _ : state)
    {
      auto const start = std::chrono::steady_clock::now();
      similarity = cpu.compute(identity, force);
      total += seconds(start);
    }
    againstLoop(state, *fixed, *moving, total / static_cast<double>(state.iterations()), similarity, "ratio", "CPU");
  }

  std::shared_ptr<SharedImage> smoothField(PixelType type)
  {
    ImageDescriptor descriptor(type, kFieldSize, kFieldSize, kFieldSize, 3);
    descriptor.setSpacing(Eigen::Vector3d::Constant(1.5), true);
    std::shared_ptr<MemImage> mem = MemImage::create(descriptor);
    for (int z = 0; z < kFieldSize; ++z)
      for (int y = 0; y < kFieldSize; ++y)
        for (int x = 0; x < kFieldSize; ++x)
          for (int c = 0; c < 3; ++c)
            mem->setValueDouble(2.0 * std::sin(0.05 * (x + 2 * y + 3 * z) + c), x, y, z, c);
    auto field = std::make_shared<SharedImage>(std::shared_ptr<Image>(mem));
    field->setMatrix(Eigen::Matrix4d::Identity());
    return field;
  }

  /// The hand-written twin of one projection on the identity pose: normal matrix, fits and write-back in double,
  /// OpenMP over the slices (each thread sums its own normal matrix, the sums are added at the end).
  void projectByHand(double* values)
  {
    double const h = 1.5;
    auto const coordinate = [h](int i) { return (i + 0.5 - 0.5 * kFieldSize) * h; };
    std::size_t const sliceValues = 3 * static_cast<std::size_t>(kFieldSize) * kFieldSize;
    Eigen::Matrix4d normal = Eigen::Matrix4d::Zero();
    Eigen::Matrix<double, 4, 3> b = Eigen::Matrix<double, 4, 3>::Zero();
#pragma omp parallel
    {
      Eigen::Matrix4d threadNormal = Eigen::Matrix4d::Zero();
      Eigen::Matrix<double, 4, 3> threadB = Eigen::Matrix<double, 4, 3>::Zero();
#pragma omp for schedule(static) nowait
      for (int z = 0; z < kFieldSize; ++z)
      {
        std::size_t index = static_cast<std::size_t>(z) * sliceValues;
        for (int y = 0; y < kFieldSize; ++y)
          for (int x = 0; x < kFieldSize; ++x, index += 3)
          {
            Eigen::Vector4d const p(coordinate(x), coordinate(y), coordinate(z), 1.0);
            threadNormal.noalias() += p * p.transpose();
            threadB.noalias() += p * Eigen::RowVector3d(values[index], values[index + 1], values[index + 2]);
          }
      }
#pragma omp critical
      {
        normal += threadNormal;
        b += threadB;
      }
    }
    Eigen::Matrix<double, 4, 3> const a = normal.inverse() * b;
#pragma omp parallel for schedule(static)
    for (int z = 0; z < kFieldSize; ++z)
    {
      std::size_t index = static_cast<std::size_t>(z) * sliceValues;
      for (int y = 0; y < kFieldSize; ++y)
        for (int x = 0; x < kFieldSize; ++x, index += 3)
        {
          Eigen::Vector4d const p(coordinate(x), coordinate(y), coordinate(z), 1.0);
          Eigen::RowVector3d const u = p.transpose() * a;
          for (int c = 0; c < 3; ++c)
            values[index + std::size_t(c)] = u[c];
        }
    }
  }

  /// Ends the run with an error unless two double fields agree to 1e-9 mm.
  void checkSameField(benchmark::State& state, SharedImage& projected, SharedImage& byHand)
  {
    MemImage const& a = *projected.mem();
    auto const* b = static_cast<double const*>(byHand.mem()->data());
    auto const* values = static_cast<double const*>(a.data());
    std::size_t const n = a.descriptor().numberOfElements();
    for (std::size_t i = 0; i < n; ++i)
      if (std::abs(values[i] - b[i]) > 1e-9)
        return state.SkipWithError("the projected field disagrees with the loop's");
  }

  void affine(benchmark::State& state, bool gpu)
  {
    Benchmarks::GpuSession const session;
    if (!session.ready())
      return Bench::skipUnavailable(state, "no OpenGL context");
    state.SetLabel(Benchmarks::GpuSession::renderer());
    std::shared_ptr<SharedImage> const field = smoothField(gpu ? PixelType::Float : PixelType::Double);
    if (gpu)
      field->syncGl();
    double total = 0.0;
    for (auto _ : state)
    {
      auto const start = std::chrono::steady_clock::now();
      AffineFieldProjection const projection(*field);
      projection.makeAffine(*field);
      if (gpu)
        glFinish();
      total += seconds(start);
    }
    std::shared_ptr<SharedImage> const byHand = smoothField(PixelType::Double);
    auto const start = std::chrono::steady_clock::now();
    projectByHand(static_cast<double*>(byHand->mem()->data()));
    double const baseline = seconds(start);
    state.counters["baseline"] = baseline;
    state.counters[gpu ? "ratioToOpenMpCpuLoop" : "ratio"] = total / static_cast<double>(state.iterations()) / baseline;
    if (!gpu)
      checkSameField(state, *field, *byHand);
  }

  void affineGpu(benchmark::State& state)
  {
    affine(state, true);
  }
  void affineCpu(benchmark::State& state)
  {
    affine(state, false);
  }
} // namespace

BENCHMARK(greedyLevel)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(greedyLevelCpu)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(lnccForce)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(lnccForceCpu)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(affineGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(affineCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
