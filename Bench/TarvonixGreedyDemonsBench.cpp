// SPDX-License-Identifier: Apache-2.0
// Greedy demons and the affine projection of displacement fields, on the GPU of the current context. The label of
// every line names the GL renderer: with Mesa's llvmpipe the shaders run on the CPU, and the numbers are that path's.
//
// - greedyLevel/N: one full-resolution level (maxLevel 1) of 5 greedy iterations on N³ voxels of 1.5 mm (the smooth
//   phantom against its copy through a smooth warp of 2 mm per component); "msPerIteration" is the level's wall time
//   divided by 5 (set-up and the before/after similarity included).
// - affineGpu / affineCpu: one affine projection of a smooth 128³ field, float on the GPU and double on the CPU
//   (both through the expression engine, the CPU path on all OpenMP threads), against "baseline", a hand-written
//   double loop on as many OpenMP threads that forms the same normal matrix and fits and writes the three
//   components. affineCpu's "ratio" is its time over the baseline's; affineGpu's quotient compares the GPU with
//   that CPU loop rather than with a loop of the same work on its own device, and is named so:
//   "ratioToOpenMpCpuLoop".
#include "GpuSession.h"
#include "Unavailable.h"
#include "WarpedPhantomVolumes.h"

#include "Reg/dense/AffineFieldProjection.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <Eigen/LU>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

using namespace Tarvonix;

namespace
{
  constexpr int kIterations = 5;
  constexpr int kFieldSize = 128;

  double seconds(std::chrono::steady_clock::time_point start)
  {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void greedyLevel(benchmark::State& state)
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
      auto const start = std::chrono::steady_clock::now();
      greedy.compute();
      glFinish();
      perIteration = seconds(start) / kIterations;
      if (greedy.status() != 0)
        return state.SkipWithError("the registration failed");
    }
    state.counters["msPerIteration"] = 1000.0 * perIteration;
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
BENCHMARK(affineGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(affineCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
