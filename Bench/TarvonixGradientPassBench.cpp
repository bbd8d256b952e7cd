// SPDX-License-Identifier: Apache-2.0
// One evaluation of a free-form registration's cost and its analytic gradient (`SimilarityGradientPass`), NCC on the
// CPU (all threads), against a hand-written loop of the same work: the smooth phantom as the fixed float volume and
// its copy through a smooth warp of 4 mm as the moving one, a grid of 6 intervals per axis (729 control points, 2187
// parameters, the grid a 30 mm field needs on a brain) with every control point moved.
//
// Rows: pass/<size>/<gradient> with size 0: 32³ voxels of 6 mm (the quick case), 1: 128³ of 1.5 mm, 2: 181 × 217 ×
// 181 of 1 mm (a brain's grid); gradient 0: the value alone, 1: value and gradient. Counters as in
// BaselineComparison.h; "value" is the cost for gradient 0 and the gradient's norm for 1, compared with the
// baseline's to 1e-6. The baseline blends the 4 × 4 × 4 control points of every voxel directly and scatters its
// derivative back to them, with one gradient array per thread: the pass blends separably (per slice, row, pixel).
#include "BaselineComparison.h"
#include "WarpedPhantomVolumes.h"

#include "Reg/core/SimilarityGradientPass.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr double kWarpMm = 4.0;

  Benchmarks::WarpedPhantomVolumes volumesOf(std::int64_t sizeCode)
  {
    if (sizeCode == 0)
      return Benchmarks::WarpedPhantomVolumes(Eigen::Vector3i::Constant(32), Eigen::Vector3d::Constant(6.0), kWarpMm);
    if (sizeCode == 1)
      return Benchmarks::WarpedPhantomVolumes(Eigen::Vector3i::Constant(128), Eigen::Vector3d::Constant(1.5), kWarpMm);
    return Benchmarks::WarpedPhantomVolumes(Eigen::Vector3i(181, 217, 181), Eigen::Vector3d::Ones(), kWarpMm);
  }

  /// NCC of the fixed volume and the moving one through a free-form grid, and its gradient with respect to the
  /// control points, written plainly: per voxel the full 4 × 4 × 4 blend and the interpolant's derivative, the
  /// same sampling rules as the pass (inside −1 < p < n, extrapolation by the outer two voxels).
  class HandWrittenFreeFormNcc
  {
  public:
    HandWrittenFreeFormNcc(TypedImage<float> const& fixed, TypedImage<float> const& moving,
                           Eigen::Matrix4d const& fixedPixelToWorld, Eigen::Matrix4d const& worldToMovingPixel,
                           FreeFormDeformation const& grid)
      : m_fixed(fixed)
      , m_moving(moving)
      , m_pixelToWorld(fixedPixelToWorld)
      , m_worldToPixel(worldToMovingPixel)
      , m_worldToGrid(grid.gridToWorld().inverse())
      , m_points(grid.gridSize())
    {
      std::vector<double> parameters;
      grid.parameters(parameters);
      for (std::size_t i = 0; i < parameters.size(); i += 3)
        m_control.emplace_back(parameters[i], parameters[i + 1], parameters[i + 2]);
    }

    /// The value alone (with false) or the gradient's norm (with true).
    double run(bool withGradient)
    {
      int const width = m_fixed.width();
      int const height = m_fixed.height();
      int const slices = m_fixed.slices();
      double sf = 0.0, sm = 0.0, sff = 0.0, smm = 0.0, sfm = 0.0;
      long long count = 0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : sf, sm, sff, smm, sfm, count)
      for (int z = 0; z < slices; ++z)
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
          {
            Sample s;
            if (!sample(x, y, z, false, s))
              continue;
            double const f = m_fixed.pointer()[(static_cast<std::size_t>(z) * height + y) * width + x];
            sf += f;
            sm += s.value;
            sff += f * f;
            smm += s.value * s.value;
            sfm += f * s.value;
            ++count;
          }
      double const c = static_cast<double>(count);
      double const vf = sff - sf * sf / c;
      double const vm = smm - sm * sm / c;
      double const ncc = (sfm - sf * sm / c) / std::sqrt(vf * vm);
      if (!withGradient)
        return std::abs(ncc);
      double const sign = ncc < 0.0 ? -1.0 : 1.0;
      double const fixedWeight = sign / std::sqrt(vf * vm);
      double const movingWeight = -sign * ncc / vm;
      double const meanF = sf / c;
      double const meanM = sm / c;

      std::vector<std::vector<Eigen::Vector3d>> sums(
          static_cast<std::size_t>(omp_get_max_threads()),
          std::vector<Eigen::Vector3d>(m_control.size(), Eigen::Vector3d::Zero()));
      Eigen::Matrix3d const toWorld = m_worldToPixel.topLeftCorner<3, 3>().transpose();
#pragma omp parallel for schedule(dynamic, 1)
      for (int z = 0; z < slices; ++z)
      {
        std::vector<Eigen::Vector3d>& own = sums[static_cast<std::size_t>(omp_get_thread_num())];
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
          {
            Sample s;
            if (!sample(x, y, z, true, s))
              continue;
            double const f = m_fixed.pointer()[(static_cast<std::size_t>(z) * height + y) * width + x];
            double const dm = fixedWeight * (f - meanF) + movingWeight * (s.value - meanM);
            Eigen::Vector3d const u = toWorld * (dm * s.slope);
            for (int n = 0; n < 4; ++n)
              for (int m = 0; m < 4; ++m)
                for (int l = 0; l < 4; ++l)
                {
                  int const i = s.first.x() + l, j = s.first.y() + m, k = s.first.z() + n;
                  if (i < 0 || j < 0 || k < 0 || i >= m_points.x() || j >= m_points.y() || k >= m_points.z())
                    continue;
                  own[static_cast<std::size_t>(i + m_points.x() * (j + m_points.y() * k))] +=
                      (s.wx[l] * s.wy[m] * s.wz[n]) * u;
                }
          }
      }
      double norm = 0.0;
      for (std::size_t p = 0; p < m_control.size(); ++p)
      {
        Eigen::Vector3d total = Eigen::Vector3d::Zero();
        for (auto const& own : sums)
          total += own[p];
        norm += total.squaredNorm();
      }
      return std::sqrt(norm);
    }

  private:
    struct Sample
    {
      double value = 0.0;
      Eigen::Vector3d slope = Eigen::Vector3d::Zero();
      Eigen::Vector3i first = Eigen::Vector3i::Zero();
      std::array<double, 4> wx{}, wy{}, wz{};
    };

    static std::array<double, 4> weights(double t)
    {
      double const s = 1.0 - t;
      return {s * s * s / 6.0, (3.0 * t * t * t - 6.0 * t * t + 4.0) / 6.0,
              (-3.0 * t * t * t + 3.0 * t * t + 3.0 * t + 1.0) / 6.0, t * t * t / 6.0};
    }

    bool sample(int x, int y, int z, bool withSlope, Sample& s) const
    {
      Eigen::Vector3d const world = (m_pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
      Eigen::Vector3d const g = (m_worldToGrid * world.homogeneous()).head<3>();
      Eigen::Vector3d const base(std::floor(g.x()), std::floor(g.y()), std::floor(g.z()));
      s.first = base.cast<int>() - Eigen::Vector3i::Ones();
      s.wx = weights(g.x() - base.x());
      s.wy = weights(g.y() - base.y());
      s.wz = weights(g.z() - base.z());
      Eigen::Vector3d d = Eigen::Vector3d::Zero();
      for (int n = 0; n < 4; ++n)
        for (int m = 0; m < 4; ++m)
          for (int l = 0; l < 4; ++l)
          {
            int const i = s.first.x() + l, j = s.first.y() + m, k = s.first.z() + n;
            if (i < 0 || j < 0 || k < 0 || i >= m_points.x() || j >= m_points.y() || k >= m_points.z())
              continue;
            d += (s.wx[l] * s.wy[m] * s.wz[n]) *
                 m_control[static_cast<std::size_t>(i + m_points.x() * (j + m_points.y() * k))];
          }
      Eigen::Vector3d const p = (m_worldToPixel * (world + d).homogeneous()).head<3>();
      Eigen::Vector3i const size(m_moving.width(), m_moving.height(), m_moving.slices());
      Eigen::Vector3i corner;
      Eigen::Vector3d t;
      for (int a = 0; a < 3; ++a)
      {
        if (!(p[a] > -1.0 && p[a] < size[a]))
          return false;
        corner[a] = std::min(static_cast<int>(p[a]), size[a] - 2);
        t[a] = p[a] - corner[a];
      }
      auto const at = [&](int dx, int dy, int dz) -> double
      {
        return m_moving.pointer()[(static_cast<std::size_t>(corner.z() + dz) * size.y() + corner.y() + dy) * size.x() +
                                  corner.x() + dx];
      };
      double q[2][2][2];
      for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx)
            q[dz][dy][dx] = at(dx, dy, dz);
      auto const lerp = [](double a, double b, double f) { return a + f * (b - a); };
      double const a0 = lerp(q[0][0][0], q[0][0][1], t.x()), a1 = lerp(q[0][1][0], q[0][1][1], t.x());
      double const c0 = lerp(q[1][0][0], q[1][0][1], t.x()), c1 = lerp(q[1][1][0], q[1][1][1], t.x());
      double const b = lerp(a0, a1, t.y()), e = lerp(c0, c1, t.y());
      s.value = lerp(b, e, t.z());
      if (withSlope)
      {
        double const gx0 = lerp(q[0][0][1] - q[0][0][0], q[0][1][1] - q[0][1][0], t.y());
        double const gx1 = lerp(q[1][0][1] - q[1][0][0], q[1][1][1] - q[1][1][0], t.y());
        s.slope = Eigen::Vector3d(lerp(gx0, gx1, t.z()), lerp(a1 - a0, c1 - c0, t.z()), e - b);
      }
      return true;
    }

    TypedImage<float> const& m_fixed;
    TypedImage<float> const& m_moving;
    Eigen::Matrix4d m_pixelToWorld;
    Eigen::Matrix4d m_worldToPixel;
    Eigen::Matrix4d m_worldToGrid;
    Eigen::Vector3i m_points;
    std::vector<Eigen::Vector3d> m_control;
  };

  void pass(benchmark::State& state)
  {
    {
      Log::ScopedCapture quiet; // a repeated registration of the measures is refused with a log line
      RegAlgorithmFactory::registerSimilarityMeasures();
    }
    bool const withGradient = state.range(1) != 0;
    Benchmarks::WarpedPhantomVolumes v = volumesOf(state.range(0));
    SharedImage& fixedImage = *v.fixed->get(-1);
    SharedImage& movingImage = *v.moving->get(-1);
    auto grid = std::make_shared<FreeFormDeformation>(movingImage);
    grid->setSubdivisions(Eigen::Vector3i::Constant(6), true);
    grid->fitGridToContent(fixedImage);
    std::vector<double> parameters(static_cast<std::size_t>(grid->numberOfParameters()));
    for (std::size_t i = 0; i < parameters.size(); ++i)
      parameters[i] = 1.5 * std::sin(0.7 * static_cast<double>(i));
    grid->setParameters(parameters);

    SimilarityMeasureFactory factory(SimilarityMeasureFactory::NCC, Device::CPU);
    std::unique_ptr<SimilarityMeasureImpl> const measure = factory.generate(&fixedImage, &movingImage);
    std::string reason;
    std::unique_ptr<SimilarityGradientPass> const gradientPass =
        measure ? SimilarityGradientPass::create(*measure, *grid, reason) : nullptr;
    auto const* fixed = dynamic_cast<TypedImage<float> const*>(fixedImage.mem());
    auto const* moving = dynamic_cast<TypedImage<float> const*>(movingImage.mem());
    if (!gradientPass || !fixed || !moving)
    {
      state.SkipWithError(("no gradient pass: " + reason).c_str());
      return;
    }
    Eigen::Matrix4d const worldToPixel = movingImage.worldToPixelMatrix();
    HandWrittenFreeFormNcc baseline(*fixed, *moving, fixedImage.pixelToWorldMatrix(), worldToPixel, *grid);
    std::vector<double> gradient(parameters.size());
    std::vector<SimilarityGradientPass::PoseDerivative> const noPose;
    auto const measured = [&]
    {
      double const value =
          gradientPass->evaluate(worldToPixel, parameters.data(), noPose, withGradient ? gradient.data() : nullptr);
      if (!withGradient)
        return value;
      double norm = 0.0;
      for (double const g : gradient)
        norm += g * g;
      return std::sqrt(norm);
    };
    Bench::compareWithBaseline(
        state, static_cast<std::int64_t>(fixed->width()) * fixed->height() * fixed->slices(), omp_get_max_threads(),
        measured, [&] { return baseline.run(withGradient); }, Bench::Agreement::within(1e-6));
    state.counters["parameters"] = static_cast<double>(parameters.size());
  }
} // namespace

// Arguments: size (0: 32³, 1: 128³, 2: 181 × 217 × 181), gradient (0 value, 1 value and gradient).
BENCHMARK(pass)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
