// SPDX-License-Identifier: Apache-2.0
// The label-map kernels of the pose initialisations and the box fit, each against a plain loop of the same work.
//
// Kernels (argument: voxels per side of a cubic label map of 1 mm voxels holding a few blobs):
//   BM_ChamferDistance      DistanceTransform::computeChamfer (3 × 3 × 3) against a hand-written two-pass chamfer
//   BM_ConnectedComponents  ConnectivityAnalysis with 18 neighbours against a hand-written union-find labelling
// Counters of both (see BaselineComparison.h): ns_per_voxel, baseline_ns_per_voxel, ratio, threads; ms is the
// kernel's time per run, items_per_second its voxels per second.
//
//   BM_PredictionMapEvaluation  one PointDistanceReg evaluation of 10⁵ points on a 128³ distance map against a plain
//                               loop (transform and trilinear lookup) on as many OpenMP threads (argument: threads,
//                               0 all); items_per_second = points per second, and evaluations_per_second.
// The values of every kernel must agree with its loop's.
//   BM_BorderPoints / BM_OutsideBoxFit  the border points of a 128³ mask of a turned cuboid and the outside fit on
//                               them: points, evaluations of the fit, ms per run.
#include "BaselineComparison.h"

#include "../Tests/Support/CuboidPhantom.h"

#include "Reg/features/FitBoundingBoxAlgorithm.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/processing/ConnectivityAnalysis.h"
#include "TarvonixLib/processing/DistanceTransform.h"
#include "TarvonixLib/processing/PointDistanceReg.h"

#include "TarvonixCore/Log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace
{
  using namespace Tarvonix;

  /// A label map of n³ voxels of 1 mm holding five balls, two of them touching along an edge only.
  std::unique_ptr<TypedImage<unsigned char>> blobs(int n)
  {
    auto labels = TypedImage<unsigned char>::zeros(Eigen::Vector3i::Constant(n));
    double const s = n / 128.0;
    Eigen::Vector4d const balls[] = {
        {30, 30, 30, 14}, {90, 40, 60, 20}, {60, 95, 90, 18}, {25, 100, 40, 10}, {100, 100, 20, 12}};
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          for (Eigen::Vector4d const& b : balls)
            if ((Eigen::Vector3d(x, y, z) - s * b.head<3>()).norm() < s * b.w())
              labels->setValue(1, x, y, z);
    return labels;
  }

  /// The plain two-pass 3 × 3 × 3 chamfer on 1 mm voxels: a forward pass over the 13 neighbours already visited,
  /// a backward pass over the other 13. Returns the largest distance.
  double plainChamfer(TypedImage<unsigned char> const& labels, std::vector<float>& distance)
  {
    int const n = labels.descriptor().width;
    distance.assign(static_cast<std::size_t>(n) * n * n, std::numeric_limits<float>::max());
    unsigned char const* in = labels.pointer();
    for (std::size_t i = 0; i < distance.size(); ++i)
      if (in[i])
        distance[i] = 0.0f;
    auto const pass = [&](int sign)
    {
      for (int step = 0; step < n * n * n; ++step)
      {
        int const i = sign > 0 ? step : n * n * n - 1 - step;
        int const x = i % n, y = (i / n) % n, z = i / (n * n);
        float best = distance[static_cast<std::size_t>(i)];
        for (int dz = -1; dz <= 0; ++dz)
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
            {
              if (dz == 0 && (dy > 0 || (dy == 0 && dx >= 0)))
                continue; // only the 13 neighbours that come before in this pass
              int const u = x + sign * dx, v = y + sign * dy, w = z + sign * dz;
              if (u < 0 || v < 0 || w < 0 || u >= n || v >= n || w >= n)
                continue;
              float const length = std::sqrt(static_cast<float>(dx * dx + dy * dy + dz * dz));
              best = std::min(best, distance[static_cast<std::size_t>((w * n + v) * n + u)] + length);
            }
        distance[static_cast<std::size_t>(i)] = best;
      }
    };
    pass(1);
    pass(-1);
    return *std::max_element(distance.begin(), distance.end());
  }

  /// The plain union-find labelling with 18 neighbours: links each voxel to its earlier neighbours, then counts roots.
  int plainComponents(TypedImage<unsigned char> const& labels, std::vector<int>& parent)
  {
    int const n = labels.descriptor().width;
    int const count = n * n * n;
    parent.resize(static_cast<std::size_t>(count));
    std::iota(parent.begin(), parent.end(), 0);
    auto const root = [&](int i)
    {
      while (parent[static_cast<std::size_t>(i)] != i)
        i = parent[static_cast<std::size_t>(i)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
      return i;
    };
    unsigned char const* in = labels.pointer();
    for (int i = 0; i < count; ++i)
    {
      if (!in[i])
        continue;
      int const x = i % n, y = (i / n) % n, z = i / (n * n);
      for (int dz = -1; dz <= 0; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
          {
            if ((dz == 0 && (dy > 0 || (dy == 0 && dx >= 0))) || std::abs(dx) + std::abs(dy) + std::abs(dz) > 2)
              continue;
            int const u = x + dx, v = y + dy, w = z + dz;
            if (u < 0 || v < 0 || w < 0 || u >= n || v >= n)
              continue;
            int const j = (w * n + v) * n + u;
            if (in[j])
              parent[static_cast<std::size_t>(root(i))] = root(j);
          }
    }
    int roots = 0;
    for (int i = 0; i < count; ++i)
      roots += in[i] && root(i) == i;
    return roots;
  }

  void setMilliseconds(benchmark::State& state, std::int64_t voxels)
  {
    state.counters["ms"] = state.counters["ns_per_voxel"] * static_cast<double>(voxels) * 1e-6;
  }

  void BM_ChamferDistance(benchmark::State& state)
  {
    int const n = static_cast<int>(state.range(0));
    auto const labels = blobs(n);
    std::vector<float> baseline;
    std::int64_t const voxels = std::int64_t{n} * n * n;
    Bench::compareWithBaseline(
        state, voxels, 1,
        [&]
        { return static_cast<double>(DistanceTransform::computeChamfer(*labels, false, false, 0)->minMax(0).second); },
        [&] { return plainChamfer(*labels, baseline); }, Bench::Agreement::within(1e-6));
    setMilliseconds(state, voxels);
  }
  BENCHMARK(BM_ChamferDistance)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

  void BM_ConnectedComponents(benchmark::State& state)
  {
    int const n = static_cast<int>(state.range(0));
    auto const labels = blobs(n);
    TypedImage<unsigned char> components(n, n, n);
    std::vector<int> parent;
    std::int64_t const voxels = std::int64_t{n} * n * n;
    Bench::compareWithBaseline(
        state, voxels, 1, [&] { return ConnectivityAnalysis::computeConnectedComponents(*labels, components, 18); },
        [&] { return plainComponents(*labels, parent); }, Bench::Agreement::within(0.0));
    setMilliseconds(state, voxels);
  }
  BENCHMARK(BM_ConnectedComponents)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

  void BM_PredictionMapEvaluation(benchmark::State& state)
  {
    Bench::ThreadCount const threads(state.range(0));
    auto const labels = blobs(128);
    auto const distance = DistanceTransform::computeChamfer(*labels, false, false, 0);
    PointDistanceReg cost(*distance);
    cost.setLinearInterpolation(true);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> position(-50.0, 50.0);
    for (int i = 0; i < 100000; ++i)
      cost.points().emplace_back(position(random), position(random), position(random));
    std::vector<double> const x = {1.5, -2.0, 0.5, 3.0, -2.0, 4.0};
    Eigen::Matrix4d const pixelFromMoving = distance->descriptor().imageToPixelMatrix() * Pose::eulerToMat(x);
    Bench::compareWithBaseline(
        state, static_cast<std::int64_t>(cost.points().size()), threads.threads(),
        [&] { return cost.evaluate(6, x.data(), nullptr); },
        [&]
        {
          std::vector<Eigen::Vector3d> const& points = cost.points();
          double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
          for (std::size_t i = 0; i < points.size(); ++i)
          {
            Eigen::Vector3d const q = (pixelFromMoving * points[i].homogeneous()).head<3>();
            float value = 0.0f;
            Bench::trilinear(distance->pointer(), 128, 128, 128, static_cast<float>(q.x()), static_cast<float>(q.y()),
                             static_cast<float>(q.z()), value);
            sum += value;
          }
          return sum / static_cast<double>(points.size());
        },
        Bench::Agreement::within(1e-6));
    state.counters["evaluations_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
  BENCHMARK(BM_PredictionMapEvaluation)->Arg(1)->Arg(0)->UseRealTime();

  void BM_BorderPoints(benchmark::State& state)
  {
    auto const image = Testing::CuboidPhantom{}.image(128, 0.3);
    std::size_t points = 0;
    for (auto _ : state)
    {
      FitBoundingBoxAlgorithm const fit(image.get());
      points = fit.borderPoints().size();
    }
    state.counters["points"] = static_cast<double>(points);
  }
  BENCHMARK(BM_BorderPoints)->Unit(benchmark::kMillisecond);

  void BM_OutsideBoxFit(benchmark::State& state)
  {
    auto const image = Testing::CuboidPhantom{}.image(128, 0.3);
    FitBoundingBoxAlgorithm fit(image.get());
    fit.setApply(false);
    Log::g_globalLevel = Log::Warning; // one info line per fit would drown the table
    for (auto _ : state)
      fit.compute();
    state.counters["points"] = static_cast<double>(fit.borderPoints().size());
    state.counters["evaluations"] = fit.optimizer() ? fit.optimizer()->numberOfEvaluations() : 0;
  }
  BENCHMARK(BM_OutsideBoxFit)->Unit(benchmark::kMillisecond);
} // namespace
