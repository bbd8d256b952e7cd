// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/OptimizerNL.h"

#include "TarvonixCore/Log.h"

#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    constexpr bool same(int a, int b)
    {
      return a == b;
    }
  } // namespace

  // The algorithm numbers are NLopt's enumeration; the result codes are NLopt's results.
  static_assert(same(OptimizerNL::Direct, NLOPT_GN_DIRECT) && same(OptimizerNL::Lbfgs, NLOPT_LD_LBFGS) &&
                same(OptimizerNL::Bobyqa, NLOPT_LN_BOBYQA));
  static_assert(same(Optimizer::Failure, NLOPT_FAILURE) && same(Optimizer::InvalidArgs, NLOPT_INVALID_ARGS) &&
                same(Optimizer::OutOfMemory, NLOPT_OUT_OF_MEMORY) &&
                same(Optimizer::RoundoffLimited, NLOPT_ROUNDOFF_LIMITED) &&
                same(Optimizer::ForcedStop, NLOPT_FORCED_STOP) && same(Optimizer::Success, NLOPT_SUCCESS) &&
                same(Optimizer::StopValueReached, NLOPT_STOPVAL_REACHED) &&
                same(Optimizer::FunctionToleranceReached, NLOPT_FTOL_REACHED) &&
                same(Optimizer::ParameterToleranceReached, NLOPT_XTOL_REACHED) &&
                same(Optimizer::LimitReached, NLOPT_MAXEVAL_REACHED) &&
                same(Optimizer::TimeLimitReached, NLOPT_MAXTIME_REACHED));

  namespace
  {
    constexpr char const* kOptimizerNLCategory = "OptimizerNL";
    /// The share of the parameter tolerance below which one step of a resuming search ends its NLopt run.
    constexpr double kStepTestShare = 1e-3;

    struct OptDeleter
    {
      void operator()(nlopt_opt opt) const { nlopt_destroy(opt); }
    };
    using OptPtr = std::unique_ptr<std::remove_pointer_t<nlopt_opt>, OptDeleter>;

    bool isStochastic(int algorithm)
    {
      switch (algorithm)
      {
      case NLOPT_GN_DIRECT_L_RAND:
      case NLOPT_GN_DIRECT_L_RAND_NOSCAL:
      case NLOPT_GD_STOGO_RAND:
      case NLOPT_GN_CRS2_LM:
      case NLOPT_GN_MLSL:
      case NLOPT_GD_MLSL:
      case NLOPT_GN_MLSL_LDS:
      case NLOPT_GD_MLSL_LDS:
      case NLOPT_GN_ISRES:
      case NLOPT_G_MLSL:
      case NLOPT_G_MLSL_LDS:
      case NLOPT_GN_ESCH:
        return true;
      default:
        return false;
      }
    }

    /// Whether an algorithm draws random numbers from NLopt's generator: the stochastic ones, and PRAXIS, a local
    /// search that perturbs its principal axes at random (unseeded, NLopt seeds it from the clock, and two runs of one
    /// start then end apart).
    bool drawsRandomNumbers(int algorithm)
    {
      return isStochastic(algorithm) || algorithm == NLOPT_LN_PRAXIS;
    }

    /// What the NLopt callback needs; an exception of the cost function waits here until NLopt returned.
    struct CallbackContext
    {
      Optimizer::Run* run = nullptr;
      nlopt_opt opt = nullptr;
      std::exception_ptr error;
      /// Whether the cost is scaled for the search so that its first trial step is a step size (see `optimize`).
      bool scalesFirstStep = false;
      /// The factor the cost and its gradient are scaled by for NLopt, set at the first evaluation.
      std::optional<double> scale;
    };

    /// The factor that makes a gradient search's first trial step, which NLopt's local gradient algorithms take as
    /// the raw negative gradient, move the parameter it moves most by one step size: 1 / max |g_i| / s_i. 1 for a
    /// gradient that has no finite size.
    double firstStepScale(unsigned n, double const* gradient, std::vector<double> const& steps)
    {
      double most = 0.0;
      for (unsigned i = 0; i < n; ++i)
        most = std::max(most, std::abs(gradient[i]) / steps[i]);
      return most > 0.0 && std::isfinite(most) ? 1.0 / most : 1.0;
    }

    double callback(unsigned n, double const* x, double* gradient, void* data)
    {
      auto& context = *static_cast<CallbackContext*>(data);
      // NLopt's gradient searches finish the line search they are in after a forced stop: the evaluations they ask
      // for beyond a limit or a stop are not made, and score worse than any point.
      if (context.run->interruptionCode() != 0)
      {
        nlopt_force_stop(context.opt);
        if (gradient)
          std::fill(gradient, gradient + n, 0.0);
        return std::numeric_limits<double>::max();
      }
      try
      {
        double value = context.run->objective(x, gradient);
        if (context.scalesFirstStep && gradient)
        {
          if (!context.scale)
            context.scale = firstStepScale(n, gradient, context.run->steps());
          for (unsigned i = 0; i < n; ++i)
            gradient[i] *= *context.scale;
        }
        if (context.scale)
          value *= *context.scale;
        if (!context.run->nextIteration())
          nlopt_force_stop(context.opt);
        return value;
      }
      catch (...)
      {
        // Exceptions must not cross the C library; they are thrown again once it returned.
        context.error = std::current_exception();
        nlopt_force_stop(context.opt);
        return std::numeric_limits<double>::quiet_NaN();
      }
    }
  } // namespace

  OptimizerNL::OptimizerNL(int dimension, int algorithm, CostFunction* costFunction,
                           std::vector<std::string> parameterNames)
    : Optimizer(dimension, costFunction, std::move(parameterNames))
  {
    if (!isValidAlgorithm(algorithm))
      Log::write(Log::Warning, kOptimizerNLCategory, "Unknown NLopt algorithm {}; runs will be refused", algorithm);
    m_algorithm = algorithm;
  }

  OptimizerNL::~OptimizerNL() = default;

  std::string OptimizerNL::name() const
  {
    std::string const description = algorithmName(m_algorithm);
    return description.empty() ? fmt::format("NLopt algorithm {}", m_algorithm) : description;
  }

  void OptimizerNL::setAlgorithm(int algorithm)
  {
    if (!isValidAlgorithm(algorithm))
    {
      Log::write(Log::Warning, kOptimizerNLCategory, "Refusing the unknown NLopt algorithm {}", algorithm);
      return;
    }
    m_algorithm = algorithm;
  }

  void OptimizerNL::setGlobalRange(double range)
  {
    if (!(range > 0.0) || !std::isfinite(range))
    {
      Log::write(Log::Warning, kOptimizerNLCategory, "Refusing the global range {}", range);
      return;
    }
    p_globalRange = range;
  }

  int OptimizerNL::numberOfAlgorithms()
  {
    return NLOPT_NUM_ALGORITHMS;
  }

  bool OptimizerNL::isValidAlgorithm(int algorithm)
  {
    return algorithm >= 0 && algorithm < NLOPT_NUM_ALGORITHMS;
  }

  bool OptimizerNL::isAvailable(int algorithm)
  {
    // An algorithm left out of the build refuses a run as invalid without a message, whatever the problem; one that
    // is built in runs a few steps of a bounded bowl. Asked once per process.
    static std::vector<bool> const available = []
    {
      std::vector<bool> result(NLOPT_NUM_ALGORITHMS, false);
      auto const bowl = [](unsigned n, double const* x, double* gradient, void*)
      {
        double value = 0.0;
        for (unsigned i = 0; i < n; ++i)
        {
          value += x[i] * x[i];
          if (gradient)
            gradient[i] = 2.0 * x[i];
        }
        return value;
      };
      for (int a = 0; a < NLOPT_NUM_ALGORITHMS; ++a)
      {
        constexpr unsigned n = 2;
        OptPtr opt(nlopt_create(static_cast<nlopt_algorithm>(a), n));
        OptPtr local(nlopt_create(NLOPT_LN_BOBYQA, n));
        if (!opt || !local)
          continue;
        std::vector<double> lower(n, -1.0), upper(n, 1.0), steps(n, 0.1), x(n, 0.5);
        nlopt_set_min_objective(opt.get(), bowl, nullptr);
        nlopt_set_lower_bounds(opt.get(), lower.data());
        nlopt_set_upper_bounds(opt.get(), upper.data());
        nlopt_set_initial_step(opt.get(), steps.data());
        nlopt_set_maxeval(opt.get(), 20);
        nlopt_set_xtol_abs1(local.get(), 1e-3);
        nlopt_set_local_optimizer(opt.get(), local.get());
        double value = 0.0;
        result[static_cast<std::size_t>(a)] = nlopt_optimize(opt.get(), x.data(), &value) != NLOPT_INVALID_ARGS;
      }
      return result;
    }();
    return isValidAlgorithm(algorithm) && available[static_cast<std::size_t>(algorithm)];
  }

  bool OptimizerNL::isGlobal(int algorithm)
  {
    // Every stochastic algorithm searches globally; the deterministic global ones are listed here.
    if (isStochastic(algorithm))
      return true;
    switch (algorithm)
    {
    case NLOPT_GN_DIRECT:
    case NLOPT_GN_DIRECT_L:
    case NLOPT_GN_DIRECT_NOSCAL:
    case NLOPT_GN_DIRECT_L_NOSCAL:
    case NLOPT_GN_ORIG_DIRECT:
    case NLOPT_GN_ORIG_DIRECT_L:
    case NLOPT_GD_STOGO:
    case NLOPT_GN_AGS:
      return true;
    default:
      return false;
    }
  }

  bool OptimizerNL::usesGradient(int algorithm)
  {
    switch (algorithm)
    {
    case NLOPT_GD_STOGO:
    case NLOPT_GD_STOGO_RAND:
    case NLOPT_LD_LBFGS_NOCEDAL:
    case NLOPT_LD_LBFGS:
    case NLOPT_LD_VAR1:
    case NLOPT_LD_VAR2:
    case NLOPT_LD_TNEWTON:
    case NLOPT_LD_TNEWTON_RESTART:
    case NLOPT_LD_TNEWTON_PRECOND:
    case NLOPT_LD_TNEWTON_PRECOND_RESTART:
    case NLOPT_GD_MLSL:
    case NLOPT_GD_MLSL_LDS:
    case NLOPT_LD_MMA:
    case NLOPT_LD_AUGLAG:
    case NLOPT_LD_AUGLAG_EQ:
    case NLOPT_LD_SLSQP:
    case NLOPT_LD_CCSAQ:
      return true;
    default:
      return false;
    }
  }

  std::string OptimizerNL::algorithmName(int algorithm)
  {
    if (!isValidAlgorithm(algorithm))
      return {};
    return nlopt_algorithm_name(static_cast<nlopt_algorithm>(algorithm));
  }

  std::string OptimizerNL::algorithmIdentifier(int algorithm)
  {
    if (!isValidAlgorithm(algorithm))
      return {};
    return nlopt_algorithm_to_string(static_cast<nlopt_algorithm>(algorithm));
  }

  int OptimizerNL::optimize(Run& run)
  {
    if (!isValidAlgorithm(m_algorithm))
    {
      Log::write(Log::Error, kOptimizerNLCategory, "Unknown NLopt algorithm {}", m_algorithm);
      return InvalidArgs;
    }
    if (!isAvailable(m_algorithm))
    {
      setFailureReason(fmt::format("{} is not built into the NLopt library this program runs with",
                                   algorithmIdentifier(m_algorithm)));
      return InvalidArgs;
    }
    auto const n = static_cast<unsigned>(run.size());
    auto const algorithm = static_cast<nlopt_algorithm>(m_algorithm);

    std::vector<double> x = run.start();
    std::vector<double> lower = run.lower();
    std::vector<double> upper = run.upper();
    std::vector<double> steps = run.steps();
    std::vector<double> tolerances(n);
    bool const global = isGlobal(m_algorithm);
    for (std::size_t i = 0; i < n; ++i)
    {
      if (global && !std::isfinite(lower[i]))
        lower[i] = x[i] - globalRange() * steps[i];
      if (global && !std::isfinite(upper[i]))
        upper[i] = x[i] + globalRange() * steps[i];
      // A first step wider than the box makes the bounded algorithms refuse to start.
      if (std::isfinite(upper[i] - lower[i]))
        steps[i] = std::min(steps[i], 0.5 * (upper[i] - lower[i]));
      tolerances[i] = run.parameterTolerance(static_cast<int>(i));
    }

    CallbackContext context;
    context.run = &run;
    // NLopt's local gradient searches take the raw negative gradient as their first trial step, whose size follows
    // the units of the cost (the square of the values for SSD): a trial a billion steps long, or a thousandth of a
    // step, which the line search may not bring back to scale before it gives up. The cost they see is scaled, by a
    // factor fixed at their first evaluation, so that the first trial moves the parameter the gradient moves most by
    // one step size; the relative function tolerance and the parameter tolerance do not change with the scale.
    context.scalesFirstStep = usesGradient(m_algorithm) && !global;
    OptPtr opt(nlopt_create(algorithm, n));
    if (!opt)
      return OutOfMemory;
    context.opt = opt.get();
    nlopt_set_min_objective(opt.get(), callback, &context);
    nlopt_set_lower_bounds(opt.get(), lower.data());
    nlopt_set_upper_bounds(opt.get(), upper.data());
    nlopt_set_initial_step(opt.get(), steps.data());
    // A resuming search is judged over a window of evaluations (see `SearchContinuation`), not on one step by
    // NLopt's tolerances: NLopt's function tolerance is left out and its parameter tolerance only ends steps far
    // shorter than the tolerance, after which the search goes on in a fresh round.
    std::vector<double> ownTolerances = tolerances;
    if (resumesRounds())
      for (double& tolerance : ownTolerances)
        tolerance *= kStepTestShare;
    nlopt_set_xtol_abs(opt.get(), ownTolerances.data());
    if (functionTolerance() > 0.0 && !resumesRounds())
      nlopt_set_ftol_rel(opt.get(), functionTolerance());
    OptPtr local(nlopt_create(usesGradient(m_algorithm) ? NLOPT_LD_LBFGS : NLOPT_LN_BOBYQA, n));
    if (local)
    {
      nlopt_set_xtol_abs(local.get(), tolerances.data());
      if (functionTolerance() > 0.0)
        nlopt_set_ftol_rel(local.get(), functionTolerance());
      nlopt_set_local_optimizer(opt.get(), local.get());
    }
    if (drawsRandomNumbers(m_algorithm))
      nlopt_srand(seed());

    double value = 0.0;
    nlopt_result const result = nlopt_optimize(opt.get(), x.data(), &value);
    if (context.error)
      std::rethrow_exception(context.error);
    // A search that a limit or a stop ended may still report how its line search ended.
    if (result == NLOPT_FORCED_STOP || (result < 0 && run.interruptionCode() != 0))
    {
      // Forced stops are ours: a stop request or a limit counted here.
      int const interruption = run.interruptionCode();
      return interruption != 0 ? interruption : ForcedStop;
    }
    // The gradient algorithms report a line search that finds no better point as a generic failure. The best point is
    // the result, which may be the start: the search goes on from it, or ends there (see `SearchContinuation`), and
    // the caller judges a start that no search left (a registration tells an optimum from a stall by probing around
    // it). The code says what ended the search, since a cost that does not follow its gradient (or jumps, as pixels
    // enter or leave an overlap) is a different matter than round-off.
    if (result == NLOPT_FAILURE && usesGradient(m_algorithm) && run.hasBest())
      return LineSearchFailed;
    if (result < 0)
      if (char const* message = nlopt_get_errmsg(opt.get()))
        setFailureReason(message);
    return result;
  }
} // namespace Tarvonix
