// SPDX-License-Identifier: Apache-2.0
// The analytic gradient of a free-form registration against central differences of its own cost at clinical size:
// a real T1 volume (Colin 27 "ch2" of the Debian package mricron-data, 181 × 217 × 181 voxels of 1 mm) as the fixed
// volume, its copy warped by a random cubic B-spline field (control points 30 mm apart, components uniform in ±12 mm,
// seeded) as the moving one, NCC on the CPU, a grid of 6 × 7 × 6 intervals at full resolution (no coarse levels),
// read inside a real run from the identity, where the registration starts.
//
// A gradient search relies on the cost following its gradient at the scale of its steps. At full resolution the
// cost is a sum over 7 million voxels whose interpolant is piecewise linear and whose overlap loses or gains voxels
// as they move, so it is smooth only between such events: the differences along the steepest descent direction show
// at which step the gradient stops describing the cost.
//
// Row "brain/GRID": Time is one evaluation with its gradient. Counters: "slope" the analytic directional derivative
// along the steepest descent direction (a unit vector of the parameters, millimetres); "errAt<T>" the relative error
// of the central difference quotient along that direction with step T mm (1e-4 to 1); "paramErr" the largest error of
// the central difference quotients (step 1e-3 mm) of the four largest gradient entries, relative to the largest.
// The row fails when the quotient at 1e-4 mm (below every voxel event but the rare one) is off by more than 1e-3.
//
// Not part of the smoke runs under ctest (see Bench/CMakeLists.txt): it needs data CI does not install.
#include "RegistrationCase.h"
#include "Unavailable.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/optimization/OptimizerBFGS.h"

#include "TarvonixCore/Log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numeric>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr char const* kBrain = "/usr/share/mricron/templates/ch2.nii.gz";
  constexpr double kFieldSpacingMm = 30.0;
  constexpr double kFieldAmplitudeMm = 12.0;
  constexpr std::uint64_t kFieldSeed = 20261214;
  constexpr std::array<double, 5> kSteps = {1e-4, 1e-3, 1e-2, 1e-1, 1.0};
  constexpr double kParameterStep = 1e-3;
  constexpr int kParametersProbed = 4;
  constexpr double kTolerance = 1e-3;

  /// What the probe found.
  struct GradientCheck
  {
    double seconds = 0.0; ///< one evaluation with its gradient
    double slope = 0.0;   ///< analytic derivative along the steepest descent direction
    std::array<double, kSteps.size()> relativeErrors{};
    double parameterError = 0.0;
    bool analytic = false;
  };

  /// An optimiser that needs a gradient, so that the registration computes it, and instead of searching compares
  /// it at the start with central differences of the cost.
  class GradientProbe final : public OptimizerBFGS
  {
  public:
    GradientProbe(int dimension, FFDImageRegistration const& registration)
      : OptimizerBFGS(dimension)
      , m_registration(registration)
    {
    }

    GradientCheck check;

  protected:
    int optimize(Run& run) override
    {
      std::vector<double> const start = run.start();
      std::size_t const n = start.size();
      std::vector<double> gradient(n, 0.0);
      auto const begin = std::chrono::steady_clock::now();
      run.objective(start.data(), gradient.data());
      check.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      check.analytic = m_registration.hasAnalyticGradient();
      double const norm = std::sqrt(std::inner_product(gradient.begin(), gradient.end(), gradient.begin(), 0.0));
      if (!(norm > 0.0))
        return Failure;
      check.slope = -norm;

      // Along d = −g / |g| the cost falls at the rate |g|.
      std::vector<double> x(n);
      auto const along = [&](double t)
      {
        for (std::size_t i = 0; i < n; ++i)
          x[i] = start[i] - t * gradient[i] / norm;
        return run.objective(x.data());
      };
      for (std::size_t s = 0; s < kSteps.size(); ++s)
      {
        double const t = kSteps[s];
        double const quotient = (along(t) - along(-t)) / (2.0 * t);
        check.relativeErrors[s] = std::abs(quotient - check.slope) / norm;
      }

      std::vector<std::size_t> order(n);
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::size_t const probed = std::min<std::size_t>(kParametersProbed, n);
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(probed), order.end(),
                        [&](std::size_t a, std::size_t b) { return std::abs(gradient[a]) > std::abs(gradient[b]); });
      double const largest = std::abs(gradient[order.front()]);
      for (std::size_t j = 0; j < probed; ++j)
      {
        std::size_t const i = order[j];
        x = start;
        x[i] = start[i] + kParameterStep;
        double const plus = run.objective(x.data());
        x[i] = start[i] - kParameterStep;
        double const minus = run.objective(x.data());
        double const quotient = (plus - minus) / (2.0 * kParameterStep);
        check.parameterError = std::max(check.parameterError, std::abs(quotient - gradient[i]) / largest);
      }
      return Success;
    }

  private:
    FFDImageRegistration const& m_registration;
  };

  void brain(benchmark::State& state, Eigen::Vector3i subdivisions)
  {
    if (!std::filesystem::exists(kBrain))
    {
      Bench::skipUnavailable(state, fmt::format("no T1 volume at {} (scripts/setup --bench installs it)", kBrain));
      return;
    }
    {
      Log::ScopedCapture quiet; // a repeated registration of the measures is refused with a log line
      RegAlgorithmFactory::registerSimilarityMeasures();
    }
    Benchmarks::FloatVolume volume = Benchmarks::FloatVolume::read(kBrain);
    if (!volume.set)
    {
      state.SkipWithError(volume.error.c_str());
      return;
    }
    std::unique_ptr<SharedImageSet> const fixed = std::move(volume.set);
    ImageDescriptor const& grid = fixed->get(0)->descriptor();
    Eigen::Matrix4d const pixelToImage = grid.pixelToImageMatrix();
    Eigen::Vector3d const corner0 = (pixelToImage * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
    Eigen::Vector3d const corner1 =
        (pixelToImage * Eigen::Vector4d(grid.width - 1, grid.height - 1, grid.slices - 1, 1)).head<3>();
    Benchmarks::RandomBSplineField const field(corner0.cwiseMin(corner1), corner0.cwiseMax(corner1), kFieldSpacingMm,
                                               kFieldAmplitudeMm, kFieldSeed);
    std::unique_ptr<SharedImageSet> const moving =
        Benchmarks::warpedCopy(*fixed, [&](Eigen::Vector3d const& p) -> Eigen::Vector3d { return p + field(p); });

    GradientCheck check;
    for (auto _ : state)
    {
      moving->setDeformation(nullptr);
      FFDImageRegistration registration(fixed.get(), moving.get());
      registration.setLevels(1);
      registration.initializeTransformationModel();
      registration.deformation()->setSubdivisions(subdivisions, true);
      registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::NCC);
      registration.similarityMeasureFactory().setDevice(Device::CPU);
      auto probe = std::make_shared<GradientProbe>(registration.numberOfParameters(), registration);
      registration.setOptimizer(probe);
      registration.compute();
      check = probe->check;
      if (registration.status() != Algorithm::Success || !check.analytic)
      {
        state.SkipWithError("the registration did not run with its analytic gradient");
        return;
      }
      state.SetIterationTime(check.seconds);
    }
    state.counters["slope"] = check.slope;
    for (std::size_t s = 0; s < kSteps.size(); ++s)
      state.counters[fmt::format("errAt{:g}", kSteps[s])] = check.relativeErrors[s];
    state.counters["paramErr"] = check.parameterError;
    if (check.relativeErrors.front() > kTolerance)
      state.SkipWithError(fmt::format("the analytic gradient disagrees with central differences of the cost: relative "
                                      "error {:.3g} at a step of {:g} mm",
                                      check.relativeErrors.front(), kSteps.front())
                              .c_str());
  }

  [[maybe_unused]] bool const registered = []
  {
    for (Eigen::Vector3i const& subdivisions : {Eigen::Vector3i(6, 7, 6), Eigen::Vector3i(18, 18, 18)})
      benchmark::RegisterBenchmark(
          fmt::format("brain/{}x{}x{}", subdivisions.x(), subdivisions.y(), subdivisions.z()).c_str(), brain,
          subdivisions)
          ->Unit(benchmark::kSecond)
          ->UseManualTime()
          ->Iterations(1);
    return true;
  }();
} // namespace
