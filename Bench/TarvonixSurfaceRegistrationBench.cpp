// SPDX-License-Identifier: Apache-2.0
// Deformable ICP of meshes and the nearest-neighbour search it runs on.
//
// BM_MeshToMeshIcp/N: a torus grid of N x N vertices registered onto a copy moved by a small similarity and bent by
// a smooth bump, with the default schedule. Counters:
//   total_ms                         wall time of one registration
//   nns_ms, umeyama_ms, assembly_ms, solve_ms   the engine's four timers (search, rigid fits, assembly, solve)
//   steps                            deformation steps taken
//   factorizations, cg_solves        how the solver answered those steps (fresh Cholesky factor or preconditioned CG)
//   rmse_mm                          the final root-mean-square correspondence distance
// BM_NearestNeighborBuild/T and BM_NearestNeighborQuery/T: building an index over 100k points, and finding the
// nearest indexed point of 100k queries, with T OpenMP threads (0: all). The query benchmark runs a plain
// brute-force loop over all points for 1000 of the queries beside it, on as many threads, and fails when the two
// disagree. An index is faster than brute force by design, so no loop can be its same-work baseline; the quotient is
// printed for what it is, the speed-up that the index buys:
//   ns_per_query, brute_force_ns_per_query, speedupOverBruteForce (= brute_force_ns_per_query / ns_per_query),
//   threads
#include "BaselineComparison.h"

#include "Reg/surfaces/DeformableIcp.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/geometry/MeshLaplacian.h"
#include "TarvonixLib/geometry/NearestNeighborSearch.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

using namespace Tarvonix;

namespace
{
  /// Torus of major radius 40 mm and minor radius 15 mm, n x n vertices, two triangles per grid cell.
  Mesh torus(int n)
  {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3i> faces;
    double const twoPi = 2.0 * std::numbers::pi;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
      {
        double const u = twoPi * i / n;
        double const v = twoPi * j / n;
        // A slightly uneven tube, so that the torus has no rotational symmetry to slide along.
        double const r = 15.0 * (1.0 + 0.15 * std::cos(u) + 0.1 * std::sin(2.0 * u + v));
        vertices.emplace_back((40.0 + r * std::cos(v)) * std::cos(u), (40.0 + r * std::cos(v)) * std::sin(u),
                              r * std::sin(v));
      }
    auto const at = [n](int i, int j) { return (i % n) * n + (j % n); };
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
      {
        faces.emplace_back(at(i, j), at(i + 1, j), at(i + 1, j + 1));
        faces.emplace_back(at(i, j), at(i + 1, j + 1), at(i, j + 1));
      }
    return Mesh(std::move(vertices), std::move(faces));
  }

  DeformableIcp::MatX3 rows(std::vector<Eigen::Vector3d> const& points)
  {
    DeformableIcp::MatX3 m(static_cast<Eigen::Index>(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i)
      m.row(static_cast<Eigen::Index>(i)) = points[i].transpose();
    return m;
  }

  void BM_MeshToMeshIcp(benchmark::State& state)
  {
    Mesh const fixedMesh = torus(static_cast<int>(state.range(0)));
    DeformableIcp::MatX3 const fixed = rows(fixedMesh.vertices());
    Eigen::Matrix3d const rotation = Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 0.3, 1.0).normalized()).matrix();
    DeformableIcp::MatX3 start(fixed.rows(), 3);
    for (Eigen::Index i = 0; i < fixed.rows(); ++i)
    {
      Eigen::Vector3d const p = fixed.row(i).transpose();
      Eigen::Vector3d const bump =
          3.0 * std::exp(-(p - Eigen::Vector3d(40, 0, 15)).squaredNorm() / 128.0) * Eigen::Vector3d::UnitZ();
      start.row(i) = (1.03 * rotation * (p + bump) + Eigen::Vector3d(2.0, -1.0, 1.5)).transpose();
    }
    Eigen::SparseMatrix<double> const laplacian = MeshLaplacian(fixedMesh).getLaplacian();
    DeformableIcp icp;
    icp.setRegularizationMatrix(&laplacian);
    int steps = 0;
    icp.setIterationCallback(
        [&](DeformableIcp::IterationInfo const& info)
        {
          if (info.phase == 4)
            steps = info.iteration;
          return true;
        });
    double totalMs = 0.0;
    for (auto _ : state)
    {
      DeformableIcp::MatX3 moving = start;
      auto const begin = std::chrono::steady_clock::now();
      int const result = icp.compute(fixed, moving);
      totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
      if (result != 0)
        state.SkipWithError("the registration failed");
      benchmark::DoNotOptimize(moving.data());
    }
    double const runs = static_cast<double>(state.iterations());
    state.counters["total_ms"] = totalMs / runs;
    state.counters["nns_ms"] = icp.nnsTimer().getPassedMs();
    state.counters["umeyama_ms"] = icp.umeyamaTimer().getPassedMs();
    state.counters["assembly_ms"] = icp.assemblyTimer().getPassedMs();
    state.counters["solve_ms"] = icp.solveTimer().getPassedMs();
    state.counters["steps"] = steps;
    state.counters["factorizations"] = icp.factorizationCount();
    state.counters["cg_solves"] = icp.cgSolveCount();
    state.counters["rmse_mm"] = icp.lastIterationInfo().rmse;
    state.counters["vertices"] = static_cast<double>(fixed.rows());
  }
  BENCHMARK(BM_MeshToMeshIcp)->Arg(100)->Arg(316)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

  std::vector<Eigen::Vector3d> randomPoints(int n, unsigned seed)
  {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-50.0, 50.0);
    std::vector<Eigen::Vector3d> points(static_cast<std::size_t>(n));
    for (Eigen::Vector3d& p : points)
      p = Eigen::Vector3d(uniform(engine), uniform(engine), uniform(engine));
    return points;
  }

  constexpr int kPoints = 100000;

  void BM_NearestNeighborBuild(benchmark::State& state)
  {
    Bench::ThreadCount const threads(state.range(0));
    std::vector<Eigen::Vector3d> const points = randomPoints(kPoints, 1);
    for (auto _ : state)
    {
      NearestNeighborSearch search;
      benchmark::DoNotOptimize(search.buildIndex(points));
    }
    state.counters["threads"] = threads.threads();
    state.SetItemsProcessed(state.iterations() * kPoints);
  }
  BENCHMARK(BM_NearestNeighborBuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

  void BM_NearestNeighborQuery(benchmark::State& state)
  {
    Bench::ThreadCount const threads(state.range(0));
    std::vector<Eigen::Vector3d> const points = randomPoints(kPoints, 1);
    std::vector<Eigen::Vector3d> const queries = randomPoints(kPoints, 2);
    NearestNeighborSearch search;
    search.buildIndex(points);
    std::vector<Eigen::Vector3d> const baselineQueries(queries.begin(), queries.begin() + 1000);
    std::vector<int> found;
    using Clock = std::chrono::steady_clock;
    double querySeconds = 0.0;
    double baselineSeconds = 0.0;
    for (auto _ : state)
    {
      auto const start = Clock::now();
      search.findNearestNeighbors(queries, 1, found);
      benchmark::DoNotOptimize(found.data());
      auto const between = Clock::now();
      state.PauseTiming();
      auto const baselineStart = Clock::now();
      std::vector<int> brute(baselineQueries.size());
#pragma omp parallel for schedule(static)
      for (std::ptrdiff_t q = 0; q < static_cast<std::ptrdiff_t>(baselineQueries.size()); ++q)
      {
        double best = std::numeric_limits<double>::infinity();
        for (int i = 0; i < kPoints; ++i)
          if (double const d =
                  (points[static_cast<std::size_t>(i)] - baselineQueries[static_cast<std::size_t>(q)]).squaredNorm();
              d < best)
          {
            best = d;
            brute[static_cast<std::size_t>(q)] = i;
          }
      }
      benchmark::DoNotOptimize(brute.data());
      baselineSeconds += std::chrono::duration<double>(Clock::now() - baselineStart).count();
      state.ResumeTiming();
      querySeconds += std::chrono::duration<double>(between - start).count();
      if (!std::equal(brute.begin(), brute.end(), found.begin()))
      {
        state.SkipWithError("the search disagrees with brute force");
        break;
      }
    }
    double const runs = static_cast<double>(state.iterations());
    state.counters["ns_per_query"] = 1e9 * querySeconds / (runs * kPoints);
    state.counters["brute_force_ns_per_query"] = 1e9 * baselineSeconds / (runs * 1000.0);
    state.counters["speedupOverBruteForce"] =
        querySeconds > 0.0 ? (baselineSeconds / 1000.0) / (querySeconds / kPoints) : 0.0;
    state.counters["threads"] = threads.threads();
    state.SetItemsProcessed(state.iterations() * kPoints);
  }
  BENCHMARK(BM_NearestNeighborQuery)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
