// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/optimization/Optimizer.h"

namespace Tarvonix
{
  /// The optimisers of the NLopt library behind the Optimizer interface.
  ///
  /// The algorithm is chosen by NLopt's own algorithm number (its `nlopt_algorithm` enumeration, 0 to
  /// 43); that number is also the optimiser's `type()`. Settings map onto NLopt as follows: step sizes
  /// become the initial steps, tolerance × step size the absolute parameter tolerance of each parameter,
  /// the function tolerance NLopt's relative one, bounds its bounds. NLopt counts no iterations, so every
  /// evaluation counts as one. Algorithms that run a local sub-algorithm get BOBYQA (derivative-free
  /// ones) or L-BFGS (gradient-based ones) with the same tolerances; the ones that draw random numbers (the
  /// stochastic ones and PRAXIS) are seeded with `seed()` before every run (NLopt keeps one generator per process, so
  /// concurrent stochastic runs are not reproducible).
  ///
  /// Global algorithms need bounds on every parameter: a side without one is placed at
  /// start ∓ `globalRange` × step size. Algorithms that use a gradient get it from the cost function or
  /// by finite differences (see Optimizer::Run::objective).
  ///
  /// NLopt's outcomes keep their numbers as Result codes. A forced stop (`stop()`, a cancelled progress,
  /// or a limit of this class) keeps the best point; roundoff-limited runs keep it as well; failures are
  /// returned and logged, never thrown. A gradient algorithm's failure (its line search found no better point) is
  /// `LineSearchFailed`, which keeps the best point too, even when that is the start.
  ///
  /// The local gradient algorithms resume (`resumesRounds`): each NLopt run is a round of the search, which is judged
  /// converged over a window of evaluations rather than by NLopt's one-step tests, and goes on from its best point in
  /// a fresh NLopt run after a round that ended before (see `SearchContinuation`). They see the cost scaled so that
  /// their first trial step, NLopt's raw negative gradient, moves the parameter it moves most by one step size,
  /// whatever the units of the cost.
  class TARVONIX_LIB_EXPORT OptimizerNL : public Optimizer
  {
  public:
    /// NLopt's numbers of the algorithms used most (checked against nlopt.h).
    enum Algorithm : int
    {
      Direct = 0,  ///< NLOPT_GN_DIRECT: global, derivative-free
      Lbfgs = 11,  ///< NLOPT_LD_LBFGS: local, limited-memory quasi-Newton, needs the gradient
      Bobyqa = 34, ///< NLOPT_LN_BOBYQA: local, derivative-free, bound-constrained
    };

    OptimizerNL(int dimension, int algorithm, CostFunction* costFunction = nullptr,
                std::vector<std::string> parameterNames = {});
    ~OptimizerNL() override;

    int type() const override { return m_algorithm; }
    /// The local gradient algorithms (see the class comment).
    bool resumesRounds() const override { return usesGradient(m_algorithm) && !isGlobal(m_algorithm); }
    std::string name() const override;

    int algorithm() const { return m_algorithm; }
    /// Unknown numbers are refused with a warning.
    void setAlgorithm(int algorithm);

    /// Half width, in step sizes, of the bounds that global algorithms get where none are set.
    double globalRange() const { return p_globalRange; }
    void setGlobalRange(double range);

    /// Number of NLopt algorithms; valid numbers are 0 to that number − 1.
    static int numberOfAlgorithms();
    static bool isValidAlgorithm(int algorithm);
    /// Whether the NLopt library this process runs with has `algorithm` built in: a build may leave out some (the
    /// C++ ones, StoGO and AGS, and the original L-BFGS), which then refuse every run.
    static bool isAvailable(int algorithm);
    static bool isGlobal(int algorithm);
    static bool usesGradient(int algorithm);
    /// NLopt's description of the algorithm; empty for invalid numbers.
    static std::string algorithmName(int algorithm);
    /// NLopt's identifier of the algorithm without "NLOPT_" ("LN_BOBYQA"); empty for invalid numbers.
    static std::string algorithmIdentifier(int algorithm);

  protected:
    int optimize(Run& run) override;

  private:
    int m_algorithm = Bobyqa;
    Parameter<double> p_globalRange = {"globalRange", 10.0, this};
  };
} // namespace Tarvonix
