// SPDX-License-Identifier: Apache-2.0
// The volumes and distances of meshes that the volume-based mesh registration runs on.
//
// BM_LabelVolume/S and BM_DistanceVolume/S/B: the inside label map and the signed distance volume of a sphere of
// about 40k faces at a spacing of S tenths of a millimetre (10: 1 mm, 5: 0.5 mm), the distances exact within B voxels
// of the surface (the default band) and estimated beyond; B = 0 computes every voxel exactly, the cost without the
// band. Counter: voxels_per_second (of wall time).
// BM_MeshDistance: the distance of each of 100k vertices to the surface of a 40k-face sphere, through the triangle
// tree (OpenMP over the vertices). Beside it runs a plain brute-force loop over all triangles for 200 of the vertices
// (one timed pass each, OpenMP over the vertices as well), which must find the same distances. A tree is faster than
// brute force by design, so no loop can be its same-work baseline; the quotient is printed for what it is:
//   ns_per_vertex, brute_force_ns_per_vertex, speedupOverBruteForce (= brute_force_ns_per_vertex / ns_per_vertex)
// BM_VolumeBasedMeshRegistration: the volume-based registration, with its defaults (affine initialisation, 1 mm), of
// a sphere of radius 11.5 mm and about 40k faces (its volumes are 64³ voxels) and a copy shrunk by 0.85, shifted by
// 3 mm and given a smooth 2 mm bump. Wall times per run, in milliseconds, of its stages:
//   volumes_ms         building the label and distance volumes of both meshes and the nested registration
//   initialization_ms  scaling, clamping, centring, rigid and affine registration, first application
//   demons_ms          the nested demons, the live application of every intermediate field included
//   application_ms     one application of the final field to the moving mesh
//   mesh_error_mm      the largest distance of the registered mesh to the fixed surface
#include "Unavailable.h"

#include "../Tests/TarvonixLib/MeshTestSupport.h"

#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/surfaces/VolumeBasedMeshRegistrationAlgorithm.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/geometry/MeshProcessing.h"
#include "TarvonixLib/geometry/TriangleTree.h"
#include "TarvonixLib/processing/DistanceVolumeAlgorithm.h"
#include "TarvonixLib/processing/MeshToLabelMapAlgorithm.h"
#include "TarvonixLib/processing/MeshVolumes.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

using namespace Tarvonix;

namespace
{
  /// A latitude-longitude sphere of radius 30 mm with about 2 · rings · segments faces.
  std::unique_ptr<Mesh> sphere(int rings, int segments)
  {
    return Testing::makeSphere(30.0, rings, segments);
  }

  template <class VolumeAlgorithm>
  void runVolume(benchmark::State& state, std::function<void(VolumeAlgorithm&)> const& configure = {})
  {
    auto const mesh = sphere(100, 200);
    double voxels = 0.0;
    for (auto _ : state)
    {
      VolumeAlgorithm algorithm(mesh.get());
      algorithm.setSpacing(state.range(0) / 10.0);
      if (configure)
        configure(algorithm);
      algorithm.compute();
      auto const set = algorithm.takeOutput().extractFirstImage();
      voxels += static_cast<double>(set->get()->descriptor().numberOfPixels());
    }
    state.counters["voxels_per_second"] = benchmark::Counter(voxels, benchmark::Counter::kIsRate);
  }

  void BM_LabelVolume(benchmark::State& state)
  {
    runVolume<MeshToLabelMapAlgorithm>(state);
  }
  void BM_DistanceVolume(benchmark::State& state)
  {
    runVolume<DistanceVolumeAlgorithm>(state, [&](DistanceVolumeAlgorithm& algorithm)
                                       { algorithm.setExactBandVoxels(static_cast<int>(state.range(1))); });
  }

  void BM_MeshDistance(benchmark::State& state)
  {
    auto const target = sphere(100, 200);
    auto const queries = sphere(250, 400); // about 100k vertices
    std::vector<double> distances;
    for (auto _ : state)
      benchmark::DoNotOptimize(MeshProcessing::Geometry::meshDistance(*queries, *target, distances, true, false));
    auto const loopStart = std::chrono::steady_clock::now();
    MeshProcessing::Geometry::meshDistance(*queries, *target, distances, true, false);
    double const treeNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - loopStart).count() /
        queries->numberOfVertices();

    // Brute force: every triangle for a few vertices.
    constexpr int kBruteForceVertices = 200;
    constexpr std::size_t kStride = 400;
    std::vector<double> bruteForce(kBruteForceVertices);
    auto const start = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(dynamic)
    for (int i = 0; i < kBruteForceVertices; ++i)
    {
      Eigen::Vector3d const& p = queries->vertices()[static_cast<std::size_t>(i) * kStride];
      double best = 1e300;
      for (Eigen::Vector3i const& f : target->faces())
        best = std::min(best, (TriangleTree::closestPointOnTriangle(
                                   p, target->vertices()[f[0]], target->vertices()[f[1]], target->vertices()[f[2]]) -
                               p)
                                  .squaredNorm());
      bruteForce[static_cast<std::size_t>(i)] = std::sqrt(best);
    }
    double const bruteForceNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        kBruteForceVertices;
    state.counters["ns_per_vertex"] = treeNs;
    state.counters["brute_force_ns_per_vertex"] = bruteForceNs;
    state.counters["speedupOverBruteForce"] = bruteForceNs / treeNs;
    for (int i = 0; i < kBruteForceVertices; ++i)
      if (std::abs(bruteForce[static_cast<std::size_t>(i)] - distances[static_cast<std::size_t>(i) * kStride]) > 1e-9)
      {
        state.SkipWithError("the tree's distances disagree with brute force");
        break;
      }
  }

  double millisecondsSince(std::chrono::steady_clock::time_point start)
  {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  void BM_VolumeBasedMeshRegistration(benchmark::State& state)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return;
    }
    Repository_TarvonixReg repository;
    Resource::addRepository(&repository);
    {
      Log::ScopedCapture quiet; // a repeated registration of the measures is refused with a log line
      RegAlgorithmFactory::registerSimilarityMeasures();
    }
    auto const fixed = Testing::makeSphere(11.5, 100, 200);
    auto const bump = [](Eigen::Vector3d const& n)
    { return 2.0 * std::exp(-8.0 * (n - Eigen::Vector3d(0, 0, 1)).squaredNorm()); };
    double volumesMs = 0.0, initializationMs = 0.0, demonsMs = 0.0, applicationMs = 0.0, meshError = 0.0;
    for (auto _ : state)
    {
      auto moving = Testing::makeSphere(0.85 * 11.5, 100, 200, bump);
      moving->setMatrix(Eigen::Affine3d(Eigen::Translation3d(2.0, -1.5, 1.5)).matrix());
      auto start = std::chrono::steady_clock::now();
      VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
      volumesMs += millisecondsSince(start);
      start = std::chrono::steady_clock::now();
      int const initialized = algorithm.initialize();
      initializationMs += millisecondsSince(start);
      start = std::chrono::steady_clock::now();
      int const registered = initialized == 0 ? algorithm.runImageBasedDeformableRegistration() : initialized;
      demonsMs += millisecondsSince(start);
      if (registered != 0)
      {
        state.SkipWithError("the registration failed");
        break;
      }
      start = std::chrono::steady_clock::now();
      algorithm.applyDeformationToMeshAndLandmarks();
      applicationMs += millisecondsSince(start);
      meshError = algorithm.meshError();
    }
    double const runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["volumes_ms"] = volumesMs / runs;
    state.counters["initialization_ms"] = initializationMs / runs;
    state.counters["demons_ms"] = demonsMs / runs;
    state.counters["application_ms"] = applicationMs / runs;
    state.counters["mesh_error_mm"] = meshError;
    state.counters["faces"] = static_cast<double>(fixed->faces().size());
  }
} // namespace

BENCHMARK(BM_LabelVolume)->Arg(10)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DistanceVolume)
    ->Args({10, MeshVolumes::kDefaultExactBandVoxels})
    ->Args({5, MeshVolumes::kDefaultExactBandVoxels})
    ->Args({10, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MeshDistance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VolumeBasedMeshRegistration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
