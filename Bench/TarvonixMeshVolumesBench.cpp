// SPDX-License-Identifier: Apache-2.0
// The volumes and distances of meshes that the volume-based mesh registration runs on.
//
// BM_LabelVolume/S and BM_DistanceVolume/S: the inside label map and the exact signed distance volume of a sphere of
// about 40k faces at a spacing of S tenths of a millimetre (10: 1 mm, 5: 0.5 mm). Counter: voxels_per_second.
// BM_MeshDistance: the distance of each of 100k vertices to the surface of a 40k-face sphere, through the triangle
// tree. It carries its baseline, a plain loop over all triangles for 200 of the vertices (one timed pass each):
//   ns_per_vertex, baseline_ns_per_vertex, ratio (= ns_per_vertex / baseline_ns_per_vertex)
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/geometry/MeshProcessing.h"
#include "TarvonixLib/geometry/TriangleTree.h"
#include "TarvonixLib/processing/DistanceVolumeAlgorithm.h"
#include "TarvonixLib/processing/MeshToLabelMapAlgorithm.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>

using namespace Tarvonix;

namespace
{
  /// A latitude-longitude sphere of radius 30 mm with about 2 · rings · segments faces.
  std::unique_ptr<Mesh> sphere(int rings, int segments)
  {
    std::vector<Eigen::Vector3d> v{{0, 0, 30}};
    std::vector<Eigen::Vector3i> f;
    for (int r = 1; r < rings; ++r)
      for (int s = 0; s < segments; ++s)
      {
        double const t = std::numbers::pi * r / rings, p = 2 * std::numbers::pi * s / segments;
        v.push_back(30.0 * Eigen::Vector3d(std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)));
      }
    v.push_back({0, 0, -30});
    int const south = static_cast<int>(v.size()) - 1;
    auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s)
    {
      f.emplace_back(0, ring(1, s), ring(1, s + 1));
      f.emplace_back(south, ring(rings - 1, s + 1), ring(rings - 1, s));
    }
    for (int r = 1; r + 1 < rings; ++r)
      for (int s = 0; s < segments; ++s)
      {
        f.emplace_back(ring(r, s), ring(r + 1, s), ring(r + 1, s + 1));
        f.emplace_back(ring(r, s), ring(r + 1, s + 1), ring(r, s + 1));
      }
    return std::make_unique<Mesh>(std::move(v), std::move(f));
  }

  template <class VolumeAlgorithm>
  void runVolume(benchmark::State& state)
  {
    auto const mesh = sphere(100, 200);
    double voxels = 0.0;
    for (auto _ : state)
    {
      VolumeAlgorithm algorithm(mesh.get());
      algorithm.setSpacing(state.range(0) / 10.0);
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
    runVolume<DistanceVolumeAlgorithm>(state);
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

    // Baseline: every triangle for a few vertices.
    auto const start = std::chrono::steady_clock::now();
    double sink = 0.0;
    constexpr int kBaselineVertices = 200;
    for (int i = 0; i < kBaselineVertices; ++i)
    {
      Eigen::Vector3d const& p = queries->vertices()[static_cast<std::size_t>(i) * 400];
      double best = 1e300;
      for (Eigen::Vector3i const& f : target->faces())
        best = std::min(best, (TriangleTree::closestPointOnTriangle(
                                   p, target->vertices()[f[0]], target->vertices()[f[1]], target->vertices()[f[2]]) -
                               p)
                                  .squaredNorm());
      sink += best;
    }
    benchmark::DoNotOptimize(sink);
    double const baselineNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kBaselineVertices;
    state.counters["ns_per_vertex"] = treeNs;
    state.counters["baseline_ns_per_vertex"] = baselineNs;
    state.counters["ratio"] = treeNs / baselineNs;
  }
} // namespace

BENCHMARK(BM_LabelVolume)->Arg(10)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistanceVolume)->Arg(10)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshDistance)->Unit(benchmark::kMillisecond);
