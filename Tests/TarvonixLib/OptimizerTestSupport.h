// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/optimization/CostFunction.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/optimization/OptimizerBFGS.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/optimization/OptimizerXNES.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix::OptimizerTest
{
  /// A test function: its value and, when asked, its gradient.
  struct Function
  {
    std::string name;
    std::function<double(std::vector<double> const&)> value;
    std::function<std::vector<double>(std::vector<double> const&)> gradient;
  };

  /// Concave quadratic in 6 parameters with differently weighted and coupled axes; maximum 0 at `center`.
  inline Function concaveQuadratic(std::vector<double> center = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0})
  {
    // f(x) = -sum w_i d_i^2 - 0.5 (d_0 d_1 + d_2 d_3), d = x - center; negative definite.
    std::vector<double> const w = {1.0, 2.0, 0.5, 3.0, 1.0, 1.5};
    auto value = [center, w](std::vector<double> const& x)
    {
      double sum = 0.0;
      for (std::size_t i = 0; i < 6; ++i)
        sum -= w[i] * (x[i] - center[i]) * (x[i] - center[i]);
      sum -= 0.5 * ((x[0] - center[0]) * (x[1] - center[1]) + (x[2] - center[2]) * (x[3] - center[3]));
      return sum;
    };
    auto gradient = [center, w](std::vector<double> const& x)
    {
      std::vector<double> g(6);
      for (std::size_t i = 0; i < 6; ++i)
        g[i] = -2.0 * w[i] * (x[i] - center[i]);
      g[0] -= 0.5 * (x[1] - center[1]);
      g[1] -= 0.5 * (x[0] - center[0]);
      g[2] -= 0.5 * (x[3] - center[3]);
      g[3] -= 0.5 * (x[2] - center[2]);
      return g;
    };
    return {"concave quadratic", value, gradient};
  }

  /// Negated Rosenbrock function in 6 parameters: maximum 0 at (1, ..., 1).
  inline Function negatedRosenbrock()
  {
    auto value = [](std::vector<double> const& x)
    {
      double sum = 0.0;
      for (std::size_t i = 0; i + 1 < x.size(); ++i)
        sum -= 100.0 * (x[i + 1] - x[i] * x[i]) * (x[i + 1] - x[i] * x[i]) + (1.0 - x[i]) * (1.0 - x[i]);
      return sum;
    };
    auto gradient = [](std::vector<double> const& x)
    {
      std::vector<double> g(x.size(), 0.0);
      for (std::size_t i = 0; i + 1 < x.size(); ++i)
      {
        double const r = x[i + 1] - x[i] * x[i];
        g[i] -= -400.0 * x[i] * r - 2.0 * (1.0 - x[i]);
        g[i + 1] -= 200.0 * r;
      }
      return g;
    };
    return {"negated Rosenbrock", value, gradient};
  }

  /// Cost function over a test Function that records every evaluated point and can act on the optimiser
  /// at a chosen evaluation.
  class RecordingCost : public CostFunction
  {
  public:
    RecordingCost(Function function, bool provideGradient)
      : m_function(std::move(function))
      , m_provideGradient(provideGradient)
    {
    }

    double evaluate(int n, double const* x, double* gradient) override
    {
      std::vector<double> const point(x, x + n);
      points.push_back(point);
      if (gradient && m_provideGradient)
      {
        std::vector<double> const g = m_function.gradient(point);
        std::copy(g.begin(), g.end(), gradient);
      }
      if (onEvaluation)
        onEvaluation(static_cast<int>(points.size()));
      return m_function.value(point);
    }

    /// Called with the number of evaluations so far, before the value is returned.
    std::function<void(int)> onEvaluation;
    std::vector<std::vector<double>> points;

  private:
    Function m_function;
    bool m_provideGradient;
  };

  /// One kind of optimiser as the tests run it.
  struct Kind
  {
    std::string name;
    std::function<std::unique_ptr<Optimizer>(int dimension)> create;
    bool providesGradient = false; ///< whether the test cost function hands out its gradient
  };

  /// Every optimiser kind, set up for precise runs.
  inline std::vector<Kind> allKinds()
  {
    auto precise = [](std::unique_ptr<Optimizer> optimizer)
    {
      optimizer->setStepSize(0.5);
      optimizer->setTolerance(1e-9);
      optimizer->setMaxIterations(0);
      optimizer->setMaxEvaluations(300000);
      return optimizer;
    };
    return {
        {"BOBYQA", [=](int n) { return precise(std::make_unique<OptimizerNL>(n, OptimizerNL::Bobyqa)); }, false},
        {"BFGS with gradient", [=](int n) { return precise(std::make_unique<OptimizerBFGS>(n)); }, true},
        {"BFGS with finite differences", [=](int n) { return precise(std::make_unique<OptimizerBFGS>(n)); }, false},
        {"XNES", [=](int n) { return precise(std::make_unique<OptimizerXNES>(n)); }, false},
    };
  }
} // namespace Tarvonix::OptimizerTest
