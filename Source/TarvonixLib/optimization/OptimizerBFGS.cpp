// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/OptimizerBFGS.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    /// Sufficient decrease of the line search: the objective must fall by this fraction of the decrease
    /// that the gradient predicts.
    constexpr double Armijo = 1e-4;
  } // namespace

  /// The problem a search works on, in minimisation sign.
  struct OptimizerBFGS::Problem
  {
    // One step size per parameter. It sets the scale of the search: its squares form the diagonal
    // of the first inverse Hessian estimate, and `step` also multiplies the relative tolerance by
    // it.
    Eigen::VectorXd steps;
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
    Eigen::VectorXd tolerances; ///< absolute per parameter
    std::vector<bool> free;     ///< parameters that may move
    // Zero switches this test off in `accept`; the same holds for `maxIterations`.
    double functionTolerance = 0.0;
    int maxIterations = 0;

    // Clamps each component on its own; the upper bound is applied last.
    Eigen::VectorXd project(Eigen::VectorXd const& x) const { return x.cwiseMax(lower).cwiseMin(upper); }

    bool withinTolerance(Eigen::VectorXd const& move) const
    {
      for (Eigen::Index i = 0; i < move.size(); ++i)
        if (std::abs(move[i]) > tolerances[i])
          return false;
      return true;
    }
  };

  /// The BFGS search as a state machine: each call takes the objective at the point the previous call
  /// asked for and names the next point.
  class OptimizerBFGS::Search
  {
  public:
    using State = OptimizerBFGS::State;

    // Keeps references only, so `state` and `problem` must outlive the search. Everything that has
    // to survive between two evaluations lives in the state.
    Search(State& state, Problem const& problem)
      : m_s(state)
      , m_p(problem)
    {
    }

    int advance(Eigen::VectorXd& point, double f, Eigen::VectorXd const& g)
    {
      if (m_s.m_phase == State::Finished)
      {
        point = m_s.m_best;
        return 1;
      }
      bool const valid = std::isfinite(f) && g.allFinite();
      // Recorded before the line search judges the point, so a rejected trial can still become the
      // best one. On a tie the earlier point stays.
      if (valid && (m_s.m_best.size() == 0 || f < m_s.m_bestValue))
      {
        m_s.m_best = point;
        m_s.m_bestValue = f;
      }
      if (m_s.m_phase == State::Start)
      {
        // Without a finite start there is no reference value for a line search, so the search ends
        // here.
        if (!valid)
          return finish(point, Optimizer::Failure);
        m_s.m_x = point;
        m_s.m_f = f;
        m_s.m_g = g;
        resetInverseHessian();
        return startLineSearch(point);
      }

      // The move is measured from the projected point rather than taken as alpha times the
      // direction, because clipping at a bound may have shortened or bent it. With m_f = 10 and a
      // predicted change of -2, the trial is accepted at 9.9998 or below.
      Eigen::VectorXd const move = point - m_s.m_x;
      if (valid && f <= m_s.m_f + Armijo * m_s.m_g.dot(move))
        return accept(point, f, g, move);
      // A finite value with a non-finite gradient also arrives as NaN, so `backtrack` shrinks the
      // step without fitting a parabola to it.
      return backtrack(point, valid ? f : std::numeric_limits<double>::quiet_NaN());
    }

  private:
    int finish(Eigen::VectorXd& point, int result)
    {
      m_s.m_phase = State::Finished;
      m_s.m_result = result;
      // The caller gets the best point, which need not be the last trial. If no valid point was
      // seen, `point` stays as it was passed in.
      if (m_s.m_best.size() > 0)
        point = m_s.m_best;
      return 1;
    }

    /// Diagonal estimate scaled so that the first move spans one step size (in step-size units).
    void resetInverseHessian()
    {
      Eigen::VectorXd const squares = m_p.steps.cwiseProduct(m_p.steps);
      // With steps (2, 1) and gradient (3, 8) the scaled gradient is (6, 8) with norm 10. The
      // diagonal becomes (0.4, 0.1) and the move (-1.2, -0.8), which is (-0.6, -0.8) in step sizes
      // and so has length 1. A zero gradient divides by 1 instead.
      double const norm = m_p.steps.cwiseProduct(freeOnly(m_s.m_g)).norm();
      m_s.m_h = (squares / (norm > 0.0 ? norm : 1.0)).asDiagonal();
      m_s.m_freshH = true;
    }

    Eigen::VectorXd freeOnly(Eigen::VectorXd v) const
    {
      for (Eigen::Index i = 0; i < v.size(); ++i)
        if (!m_p.free[static_cast<std::size_t>(i)])
          v[i] = 0.0;
      return v;
    }

    /// Descent direction, without the parameters that are frozen or pressed against a bound.
    Eigen::VectorXd direction() const
    {
      // Frozen gradient entries are cleared before the product, since off-diagonal terms of the
      // estimate would otherwise carry them into free parameters. The loop then clears the
      // components that must not move.
      Eigen::VectorXd d = -(m_s.m_h * freeOnly(m_s.m_g));
      for (Eigen::Index i = 0; i < d.size(); ++i)
        if (!m_p.free[static_cast<std::size_t>(i)] || (m_s.m_x[i] <= m_p.lower[i] && d[i] < 0.0) ||
            (m_s.m_x[i] >= m_p.upper[i] && d[i] > 0.0))
          d[i] = 0.0;
      return d;
    }

    int startLineSearch(Eigen::VectorXd& point)
    {
      Eigen::VectorXd d = direction();
      double slope = m_s.m_g.dot(d);
      // The negated comparison also catches a NaN slope. A fresh estimate is not reset, as that
      // would only give the same direction again.
      if (!(slope < 0.0) && !m_s.m_freshH)
      {
        // The estimate lost its way: start again from steepest descent.
        resetInverseHessian();
        d = direction();
        slope = m_s.m_g.dot(d);
      }
      if (!(slope < 0.0))
        return finish(point, Optimizer::Success); // no descent left within the bounds
      m_s.m_d = d;
      m_s.m_slope = slope;
      m_s.m_alpha = 1.0;
      // Each line search tries the full step first; `backtrack` shortens it only after a
      // rejection.
      Eigen::VectorXd const trial = m_p.project(m_s.m_x + d);
      // An exact comparison: the search ends only if no component changes, for instance when the
      // direction is too small to alter the iterate in floating point.
      if ((trial - m_s.m_x).isZero(0.0))
        return finish(point, Optimizer::Success);
      m_s.m_phase = State::LineSearch;
      point = trial;
      return 0;
    }

    int accept(Eigen::VectorXd& point, double f, Eigen::VectorXd const& g, Eigen::VectorXd const& move)
    {
      Eigen::VectorXd const y = g - m_s.m_g;
      // The threshold is relative to both lengths, so it does not depend on the units. When the
      // test fails, the old estimate is kept but the step still counts as accepted.
      double const ys = y.dot(move);
      // Without positive curvature along the move the update would spoil the estimate.
      if (ys > 1e-12 * y.norm() * move.norm())
      {
        if (m_s.m_freshH)
        {
          // Before the first update the diagonal is rescaled to the curvature just measured. For
          // one parameter with step size 1 and cost 2x², a move of 0.5 changes the gradient by 2:
          // ys = 1, yHy = 4, so the estimate becomes 0.25, the inverse of the second derivative 4.
          Eigen::VectorXd const squares = m_p.steps.cwiseProduct(m_p.steps);
          double const yHy = y.cwiseProduct(squares).dot(y);
          if (yHy > 0.0)
            m_s.m_h = (squares * (ys / yHy)).asDiagonal();
          m_s.m_freshH = false;
        }
        double const rho = 1.0 / ys;
        Eigen::MatrixXd const identity = Eigen::MatrixXd::Identity(move.size(), move.size());
        // The two-sided product keeps the estimate symmetric, and the added term makes it map the
        // gradient change y exactly onto `move`.
        Eigen::MatrixXd const left = identity - rho * move * y.transpose();
        m_s.m_h = left * m_s.m_h * left.transpose() + rho * move * move.transpose();
      }
      // Saved before m_f is overwritten, because the function tolerance below compares both
      // values.
      double const previous = m_s.m_f;
      m_s.m_x = point;
      m_s.m_f = f;
      m_s.m_g = g;
      ++m_s.m_iterations;
      if (m_p.withinTolerance(move))
        return finish(point, Optimizer::ParameterToleranceReached);
      // Relative to the mean magnitude of both values: with a tolerance of 1e-3, going from 100 to
      // 99.95 stops the search, as 0.05 is below 0.099975.
      if (m_p.functionTolerance > 0.0 &&
          std::abs(previous - f) <= m_p.functionTolerance * 0.5 * (std::abs(previous) + std::abs(f)))
        return finish(point, Optimizer::FunctionToleranceReached);
      if (m_p.maxIterations > 0 && m_s.m_iterations >= m_p.maxIterations)
        return finish(point, Optimizer::LimitReached);
      // The value and gradient just accepted serve as the base of the next line search, so the
      // point is not evaluated again.
      return startLineSearch(point);
    }

    int backtrack(Eigen::VectorXd& point, double f)
    {
      double const alpha = m_s.m_alpha;
      // Used as it is when the trial gave no usable value.
      double next = 0.25 * alpha;
      if (!std::isnan(f))
      {
        // Minimum of the parabola through f(0), f'(0) and f(alpha), kept within [0.1, 0.5] alpha.
        double const curvature = f - m_s.m_f - m_s.m_slope * alpha;
        // With m_f = 1, slope -1, alpha 1 and f = 2 the curvature term is 2 and the minimum lies
        // at 0.25. Without positive curvature the parabola has no minimum, so alpha is halved.
        next = curvature > 0.0 ? -m_s.m_slope * alpha * alpha / (2.0 * curvature) : 0.5 * alpha;
        next = std::clamp(next, 0.1 * alpha, 0.5 * alpha);
      }
      m_s.m_alpha = next;
      // Restarts from the iterate, not from the rejected trial, and projects again since a shorter
      // step may meet fewer bounds.
      Eigen::VectorXd const trial = m_p.project(m_s.m_x + next * m_s.m_d);
      if (m_p.withinTolerance(trial - m_s.m_x))
      {
        // A step shrunk to the tolerance may only mean a poor estimate, so steepest descent gets
        // one try before the search gives up.
        if (!m_s.m_freshH)
        {
          resetInverseHessian();
          return startLineSearch(point);
        }
        return finish(point, Optimizer::ParameterToleranceReached);
      }
      point = trial;
      return 0;
    }

    State& m_s;
    Problem const& m_p;
  };

  OptimizerBFGS::OptimizerBFGS(int dimension, CostFunction* costFunction, std::vector<std::string> parameterNames)
    : Optimizer(dimension, costFunction, std::move(parameterNames))
  {
  }

  OptimizerBFGS::~OptimizerBFGS() = default;

  int OptimizerBFGS::type() const
  {
    return OptimizerFactory::BFGS;
  }

  int OptimizerBFGS::step(State& state, Eigen::VectorXd& point, double cost,
                          Eigen::Ref<Eigen::VectorXd const> gradient) const
  {
    int const n = dimension();
    if (point.size() != n || gradient.size() != n)
    {
      Log::write(Log::Error, "OptimizerBFGS", "A step of dimension {} with a point of {} and a gradient of {} values",
                 n, point.size(), gradient.size());
      // Set directly, without `finish`, so `point` is left untouched.
      state.m_phase = State::Finished;
      state.m_result = InvalidArgs;
      return 1;
    }
    // Rebuilt on every call, so changed settings take effect at the next step of a running search.
    Problem problem;
    problem.steps.resize(n);
    problem.lower.resize(n);
    problem.upper.resize(n);
    problem.tolerances.resize(n);
    problem.free.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
    {
      problem.steps[i] = stepSizeOf(i);
      problem.lower[i] = lowerBoundOf(i);
      problem.upper[i] = upperBoundOf(i);
      // A tolerance of 0.01 with a step size of 5 allows moves of 0.05.
      problem.tolerances[i] = tolerance() * problem.steps[i];
      // A parameter whose bounds coincide counts as frozen even when selected.
      problem.free[static_cast<std::size_t>(i)] = isSelected(i) && problem.lower[i] < problem.upper[i];
    }
    problem.functionTolerance = functionTolerance();
    problem.maxIterations = maxIterations();

    double const sign = minimize() ? 1.0 : -1.0;
    Eigen::VectorXd objectiveGradient = sign * gradient;
    // Clearing these entries also keeps a non-finite derivative of a frozen parameter from making
    // the whole evaluation invalid.
    for (int i = 0; i < n; ++i)
      if (!problem.free[static_cast<std::size_t>(i)])
        objectiveGradient[i] = 0.0;
    return Search(state, problem).advance(point, sign * cost, objectiveGradient);
  }

  int OptimizerBFGS::optimize(Run& run)
  {
    int const n = run.size();
    Problem problem;
    problem.steps = Eigen::Map<Eigen::VectorXd const>(run.steps().data(), n);
    problem.lower = Eigen::Map<Eigen::VectorXd const>(run.lower().data(), n);
    problem.upper = Eigen::Map<Eigen::VectorXd const>(run.upper().data(), n);
    problem.tolerances.resize(n);
    for (int i = 0; i < n; ++i)
      problem.tolerances[i] = run.parameterTolerance(i);
    // All of the run's parameters may move here, unlike in `step`, which applies the selection
    // itself.
    problem.free.assign(static_cast<std::size_t>(n), true);
    problem.functionTolerance = functionTolerance();
    // Iteration and evaluation limits are the run's.

    State state = initialState();
    Search search(state, problem);
    Eigen::VectorXd point = Eigen::Map<Eigen::VectorXd const>(run.start().data(), n);
    Eigen::VectorXd gradient(n);
    double value = run.objective(point.data(), gradient.data());
    while (true)
    {
      // A stop during an evaluation may leave its gradient incomplete: check before using it.
      if (run.shouldStop())
        return run.interruptionCode();
      // A call to `advance` may only shorten the step. Comparing the counter reports just accepted
      // steps to the run as iterations.
      int const iterations = state.iterations();
      if (search.advance(point, value, gradient))
        return state.result();
      if (state.iterations() != iterations && !run.nextIteration())
        return run.interruptionCode();
      value = run.objective(point.data(), gradient.data());
    }
  }
} // namespace Tarvonix
