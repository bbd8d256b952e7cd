// SPDX-License-Identifier: Apache-2.0
// Evaluations to convergence of the host optimisers on standard test functions, all maximised from a
// fixed start. Each benchmark runs one optimiser kind on one function and reports as counters:
//   evaluations: cost evaluations of one run (the main cost of a registration, one image comparison each);
//   iterations:  iterations of one run;
//   error:       largest distance of the result from the true optimum, in parameter units;
//   converged:   1 when the run ended converged (status 0).
// Functions:
//   Quadratic:  6-D concave quadratic with coupled axes of different weights;
//   Rosenbrock: 6-D negated Rosenbrock function, a curved narrow valley;
//   RigidBowl:  similarity of 8 landmarks (corners of a 100 mm cube) under a rigid pose (mm, degrees)
//               against the landmarks under the true pose, 1 / (1 + mean squared distance / 100):
//               a registration-like bowl where rotations and translations interact.
#include "TarvonixLib/optimization/CostFunction.h"
#include "TarvonixLib/optimization/OptimizerBFGS.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/optimization/OptimizerXNES.h"
#include "TarvonixLib/data/Pose.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace
{
  using Tarvonix::Optimizer;

  struct TestFunction
  {
    std::function<double(double const*)> value;
    std::vector<double> start;
    std::vector<double> optimum;
    double stepSize;
  };

  TestFunction quadratic()
  {
    return {[](double const* x)
            {
              std::array<double, 6> const w = {1.0, 2.0, 0.5, 3.0, 1.0, 1.5};
              std::array<double, 6> const c = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0};
              double sum = -0.5 * ((x[0] - c[0]) * (x[1] - c[1]) + (x[2] - c[2]) * (x[3] - c[3]));
              for (std::size_t i = 0; i < 6; ++i)
                sum -= w[i] * (x[i] - c[i]) * (x[i] - c[i]);
              return sum;
            },
            std::vector<double>(6, 0.0),
            {1.0, -2.0, 0.5, 3.0, -1.0, 2.0},
            0.5};
  }

  TestFunction rosenbrock()
  {
    return {[](double const* x)
            {
              double sum = 0.0;
              for (std::size_t i = 0; i + 1 < 6; ++i)
                sum -= 100.0 * (x[i + 1] - x[i] * x[i]) * (x[i + 1] - x[i] * x[i]) + (1.0 - x[i]) * (1.0 - x[i]);
              return sum;
            },
            std::vector<double>(6, 0.0), std::vector<double>(6, 1.0), 0.5};
  }

  TestFunction rigidBowl()
  {
    std::vector<double> const truth = {3.0, -2.0, 5.0, 4.0, -3.0, 2.0};
    std::vector<Eigen::Vector4d> corners;
    for (double x : {-50.0, 50.0})
      for (double y : {-50.0, 50.0})
        for (double z : {-50.0, 50.0})
          corners.emplace_back(x, y, z, 1.0);
    std::vector<Eigen::Vector4d> targets;
    Eigen::Matrix4d const truePose = Tarvonix::Pose::eulerToMat(truth);
    for (Eigen::Vector4d const& corner : corners)
      targets.push_back(truePose * corner);
    return {[corners, targets](double const* x)
            {
              Eigen::Matrix4d const pose = Tarvonix::Pose::eulerToMat(std::vector<double>(x, x + 6));
              double squared = 0.0;
              for (std::size_t i = 0; i < corners.size(); ++i)
                squared += (pose * corners[i] - targets[i]).squaredNorm();
              return 1.0 / (1.0 + squared / static_cast<double>(corners.size()) / 100.0);
            },
            std::vector<double>(6, 0.0), truth, 1.0};
  }

  class Cost : public Tarvonix::CostFunction
  {
  public:
    explicit Cost(std::function<double(double const*)> f)
      : m_f(std::move(f))
    {
    }
    double evaluate(int, double const* x, double*) override { return m_f(x); }

  private:
    std::function<double(double const*)> m_f;
  };

  template <class Make>
  void runOptimizer(benchmark::State& state, TestFunction const& function, Make make)
  {
    Cost cost(function.value);
    std::unique_ptr<Optimizer> optimizer = make();
    optimizer->setCostFunction(&cost);
    optimizer->setStepSize(function.stepSize);
    optimizer->setTolerance(1e-6);
    optimizer->setMaxIterations(0);
    optimizer->setMaxEvaluations(100000);
    std::vector<double> x;
    for (auto _ : state)
    {
      x = function.start;
      benchmark::DoNotOptimize(optimizer->execute(x));
    }
    double error = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
      error = std::max(error, std::abs(x[i] - function.optimum[i]));
    state.counters["evaluations"] = optimizer->numberOfEvaluations();
    state.counters["iterations"] = optimizer->numberOfIterations();
    state.counters["error"] = error;
    state.counters["converged"] = optimizer->status() == Optimizer::Converged ? 1.0 : 0.0;
  }

  std::unique_ptr<Optimizer> bobyqa()
  {
    return std::make_unique<Tarvonix::OptimizerNL>(6, Tarvonix::OptimizerNL::Bobyqa);
  }
  std::unique_ptr<Optimizer> bfgs()
  {
    return std::make_unique<Tarvonix::OptimizerBFGS>(6);
  }
  std::unique_ptr<Optimizer> xnes()
  {
    return std::make_unique<Tarvonix::OptimizerXNES>(6);
  }
} // namespace

static void BM_Quadratic_Bobyqa(benchmark::State& state)
{
  runOptimizer(state, quadratic(), bobyqa);
}
BENCHMARK(BM_Quadratic_Bobyqa);

static void BM_Quadratic_BfgsFiniteDifferences(benchmark::State& state)
{
  runOptimizer(state, quadratic(), bfgs);
}
BENCHMARK(BM_Quadratic_BfgsFiniteDifferences);

static void BM_Quadratic_Xnes(benchmark::State& state)
{
  runOptimizer(state, quadratic(), xnes);
}
BENCHMARK(BM_Quadratic_Xnes);

static void BM_Rosenbrock_Bobyqa(benchmark::State& state)
{
  runOptimizer(state, rosenbrock(), bobyqa);
}
BENCHMARK(BM_Rosenbrock_Bobyqa);

static void BM_Rosenbrock_BfgsFiniteDifferences(benchmark::State& state)
{
  runOptimizer(state, rosenbrock(), bfgs);
}
BENCHMARK(BM_Rosenbrock_BfgsFiniteDifferences);

static void BM_Rosenbrock_Xnes(benchmark::State& state)
{
  runOptimizer(state, rosenbrock(), xnes);
}
BENCHMARK(BM_Rosenbrock_Xnes);

static void BM_RigidBowl_Bobyqa(benchmark::State& state)
{
  runOptimizer(state, rigidBowl(), bobyqa);
}
BENCHMARK(BM_RigidBowl_Bobyqa);

static void BM_RigidBowl_BfgsFiniteDifferences(benchmark::State& state)
{
  runOptimizer(state, rigidBowl(), bfgs);
}
BENCHMARK(BM_RigidBowl_BfgsFiniteDifferences);

static void BM_RigidBowl_Xnes(benchmark::State& state)
{
  runOptimizer(state, rigidBowl(), xnes);
}
BENCHMARK(BM_RigidBowl_Xnes);
