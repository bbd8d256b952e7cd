// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/optimization/Optimizer.h"

#include <Eigen/Core>

#include <limits>

namespace Tarvonix
{
  /// Quasi-Newton optimiser (BFGS with a backtracking line search) for smooth costs, with bounds.
  ///
  /// It needs the gradient: from the cost function, or estimated by finite differences when the cost
  /// function leaves it unwritten. Bounds are kept by projecting every trial point into the box and by
  /// not moving parameters that sit on a bound while the gradient pushes them outwards. The first move
  /// of a search spans about one step size; one iteration is one accepted line-search step.
  ///
  /// Besides `execute`, searches can be driven from outside, one evaluation at a time, so that many of
  /// them advance in lock step while their costs are computed together (for example in one GPU batch):
  ///
  ///   std::vector<OptimizerBFGS::State> states(count, optimizer.initialState());
  ///   // for every pass: evaluate all points[k], then
  ///   finished += optimizer.step(states[k], points[k], cost[k], gradient[k]);
  ///
  /// Stepped searches use the optimiser's settings (direction, step sizes, bounds, selection,
  /// tolerances, iteration limit) but not its cost function, progress or run state.
  class TARVONIX_LIB_EXPORT OptimizerBFGS : public Optimizer
  {
    struct Problem;
    class Search;

  public:
    /// One search driven by `step`. Copyable; states are independent of each other.
    class TARVONIX_LIB_EXPORT State
    {
    public:
      /// Best point seen so far; empty before the first step.
      Eigen::VectorXd const& point() const { return m_best; }
      /// Objective at the best point, in minimisation sign: the cost, negated when the optimiser
      /// maximises. Infinite before the first step.
      double value() const { return m_bestValue; }
      bool isFinished() const { return m_phase == Finished; }
      /// Accepted line-search steps so far.
      int iterations() const { return m_iterations; }
      /// Result code once finished (see Optimizer::Result), 0 before.
      int result() const { return m_result; }

    private:
      friend class OptimizerBFGS;
      friend class Search;
      enum Phase
      {
        Start,
        LineSearch,
        Finished,
      };

      Phase m_phase = Start;
      Eigen::VectorXd m_x;  ///< current iterate
      Eigen::VectorXd m_g;  ///< objective gradient there
      double m_f = 0.0;     ///< objective there
      Eigen::MatrixXd m_h;  ///< inverse Hessian estimate
      bool m_freshH = true; ///< m_h is the initial estimate, not yet updated
      Eigen::VectorXd m_d;  ///< search direction
      double m_alpha = 1.0; ///< current fraction of the direction
      double m_slope = 0.0; ///< directional derivative along m_d
      Eigen::VectorXd m_best;
      double m_bestValue = std::numeric_limits<double>::infinity();
      int m_iterations = 0;
      int m_result = 0;
    };

    explicit OptimizerBFGS(int dimension, CostFunction* costFunction = nullptr,
                           std::vector<std::string> parameterNames = {});
    ~OptimizerBFGS() override;

    int type() const override;
    std::string name() const override { return "BFGS"; }

    /// A new search; its first `step` sets its start.
    State initialState() const { return State(); }

    /// Advances a search by one evaluation. `point` (of the optimiser's dimension) is where the caller
    /// evaluated `cost` and its `gradient`; on return it holds the next point to evaluate, or, once the
    /// search has finished, its best point. Returns 1 when the search has finished (also for every
    /// later call), 0 otherwise. A point of the wrong size finishes the search with InvalidArgs.
    int step(State& state, Eigen::VectorXd& point, double cost, Eigen::Ref<Eigen::VectorXd const> gradient) const;

  protected:
    int optimize(Run& run) override;
  };
} // namespace Tarvonix
