// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/OptimizerNL.h"

#include "TarvonixCore/Log.h"

#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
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

    /// What the NLopt callback needs; an exception of the cost function waits here until NLopt returned.
    struct CallbackContext
    {
      Optimizer::Run* run = nullptr;
      nlopt_opt opt = nullptr;
      std::exception_ptr error;
    };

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
        double const value = context.run->objective(x, gradient);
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

    /// The runs of a gradient search that goes on from its best point after a failed line search (see `optimize`):
    /// where the last one started, and how far the last one that gained moved and how much it gained, measured
    /// against the tolerances (the moves in parameter tolerances, the gain relative to the value).
    class SearchRounds
    {
    public:
      SearchRounds(Optimizer::Run const& run, std::vector<double> tolerances)
        : m_run(run)
        , m_tolerances(std::move(tolerances))
      {
      }

      /// Starts a run at the best point so far (the start before any evaluation) and returns that point.
      std::vector<double> begin()
      {
        m_from = m_run.start();
        if (m_run.hasBest())
          for (std::size_t k = 0; k < m_from.size(); ++k)
            m_from[k] = m_run.bestPoint()[static_cast<std::size_t>(m_run.selected()[k])];
        m_valueFrom = m_run.hasBest() ? m_run.bestValue() : std::numeric_limits<double>::quiet_NaN();
        ++m_rounds;
        return m_from;
      }

      /// Ends the run begun last; its figures replace those of the runs before when it gained.
      void end()
      {
        if (!m_run.hasBest())
          return;
        double const from = std::isnan(m_valueFrom) ? m_run.firstValue() : m_valueFrom;
        // A gain within the rounding of the value is none: a search that starts at its optimum finds such gains.
        double const roundoff = 8.0 * std::numeric_limits<double>::epsilon() * std::abs(from);
        m_lastGained = std::isfinite(m_run.bestValue()) && std::abs(m_run.bestValue() - from) > roundoff;
        if (!m_lastGained)
          return;
        m_gain = std::abs(m_run.bestValue() - from);
        m_value = m_run.bestValue();
        m_move = 0.0;
        for (std::size_t k = 0; k < m_from.size(); ++k)
        {
          double const moved = std::abs(m_run.bestPoint()[static_cast<std::size_t>(m_run.selected()[k])] - m_from[k]);
          m_move = std::max(m_move, m_tolerances[k] > 0.0 ? moved / m_tolerances[k] : moved > 0.0 ? Infinity : 0.0);
        }
        m_anyGained = true;
      }

      /// Whether the run ended last improved on its start.
      bool lastGained() const { return m_lastGained; }
      /// Whether the last run that gained stayed within the tolerances: its best point within the parameter tolerance
      /// of its start, or its gain within `functionTolerance` of the value (0: no function tolerance).
      bool lastGainWithinTolerance(double functionTolerance) const
      {
        return m_move <= 1.0 || m_gain <= functionTolerance * std::abs(m_value);
      }
      int resumptions() const { return m_rounds - 1; }

      /// How the search ended on a failed line search, for the run's outcome.
      std::string describeEnd(double functionTolerance) const
      {
        if (!m_anyGained)
          return "no point along the gradient was better than the start";
        std::string const resumed = resumptions() == 0
                                        ? std::string("")
                                        : fmt::format(" (resumed {} time{} from its best point along the gradient)",
                                                      resumptions(), resumptions() == 1 ? "" : "s");
        if (resumptions() > 0 && !m_lastGained)
          return fmt::format(
              "resumed {} time{} from its best point along the gradient, the last search found no better "
              "point there: an optimum as far as the line search resolves, or a gradient the cost does "
              "not follow there",
              resumptions(), resumptions() == 1 ? "" : "s");
        std::string const gain =
            functionTolerance > 0.0 && m_value != 0.0
                ? fmt::format("gained {:.3g} of the value, {:.3g} times the function tolerance",
                              m_gain / std::abs(m_value), m_gain / (functionTolerance * std::abs(m_value)))
                : fmt::format("gained {:.3g}", m_gain);
        std::string const move = std::isfinite(m_move)
                                     ? fmt::format("moved a parameter {:.3g} times its tolerance", m_move)
                                     : std::string("moved a parameter whose tolerance is 0");
        return fmt::format("the last search that gained{} {} and {}: {}", resumed, move, gain,
                           lastGainWithinTolerance(functionTolerance) ? "it had about converged"
                                                                      : "it stopped short of converging");
      }

    private:
      static constexpr double Infinity = std::numeric_limits<double>::infinity();

      Optimizer::Run const& m_run;
      std::vector<double> m_tolerances;
      std::vector<double> m_from;
      double m_valueFrom = std::numeric_limits<double>::quiet_NaN();
      int m_rounds = 0;
      bool m_lastGained = false;
      bool m_anyGained = false;
      double m_gain = 0.0;
      double m_value = 0.0;
      double m_move = 0.0;
    };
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

    CallbackContext context{&run, nullptr, nullptr};
    OptPtr local;
    // One NLopt run of the settings; a resumption gets a new one, which starts without the memory of the last.
    auto const configured = [&]() -> OptPtr
    {
      OptPtr opt(nlopt_create(algorithm, n));
      if (!opt)
        return opt;
      context.opt = opt.get();
      nlopt_set_min_objective(opt.get(), callback, &context);
      nlopt_set_lower_bounds(opt.get(), lower.data());
      nlopt_set_upper_bounds(opt.get(), upper.data());
      nlopt_set_initial_step(opt.get(), steps.data());
      nlopt_set_xtol_abs(opt.get(), tolerances.data());
      if (functionTolerance() > 0.0)
        nlopt_set_ftol_rel(opt.get(), functionTolerance());
      local.reset(nlopt_create(usesGradient(m_algorithm) ? NLOPT_LD_LBFGS : NLOPT_LN_BOBYQA, n));
      if (local)
      {
        nlopt_set_xtol_abs(local.get(), tolerances.data());
        if (functionTolerance() > 0.0)
          nlopt_set_ftol_rel(local.get(), functionTolerance());
        nlopt_set_local_optimizer(opt.get(), local.get());
      }
      if (isStochastic(m_algorithm))
        nlopt_srand(seed());
      return opt;
    };
    OptPtr opt = configured();
    if (!opt)
      return OutOfMemory;

    SearchRounds rounds(run, tolerances);
    x = rounds.begin();
    double value = 0.0;
    nlopt_result result = nlopt_optimize(opt.get(), x.data(), &value);
    rounds.end();
    // A local gradient search whose line search finds no better point has often only been misled by what it
    // remembers of the steps before (a curvature the cost no longer has there), or by a first trial step far off
    // the scale of the cost: the level of a free-form registration that ended so after a dozen evaluations still
    // had most of its gain ahead. The function tolerance, too, is judged on one step only, and one short step (after
    // a poor trial) ended a free-form level at a 10 mm grid with a tenth of its gain ahead. Either way the search goes
    // on from its best point in a new run, which forgets those steps and searches along the gradient first, for as
    // long as a run gains (a resumed one beyond the tolerances) and the limits allow.
    auto const endedEarly = [&](nlopt_result r)
    { return r == NLOPT_FAILURE || (r == NLOPT_FTOL_REACHED && functionTolerance() > 0.0); };
    if (usesGradient(m_algorithm) && !global)
      while (endedEarly(result) && !context.error && run.interruptionCode() == 0 && rounds.lastGained() &&
             !(rounds.resumptions() > 0 && rounds.lastGainWithinTolerance(functionTolerance())))
      {
        Log::write(Log::Info, kOptimizerNLCategory,
                   "{}: {} after {} evaluations (value {:.6g}); going on from the best point along the gradient",
                   name(),
                   result == NLOPT_FAILURE ? "the line search found no better point"
                                           : "a step gained less than the function tolerance",
                   run.evaluations(), run.bestValue());
        x = rounds.begin();
        opt = configured();
        if (!opt)
          return OutOfMemory;
        result = nlopt_optimize(opt.get(), x.data(), &value);
        rounds.end();
      }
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
    // the result, which may be the start: the caller judges whether that start is one (a registration tells an
    // optimum from a stall by probing around it). The code says what ended the run, since a cost that does not
    // follow its gradient (or jumps, as pixels enter or leave an overlap) is a different matter than round-off; the
    // reason says how far the run was from converging when it ended.
    if (result == NLOPT_FAILURE && usesGradient(m_algorithm) && run.hasBest())
    {
      setFailureReason(rounds.describeEnd(functionTolerance()));
      return LineSearchFailed;
    }
    if (result < 0)
      if (char const* message = nlopt_get_errmsg(opt.get()))
        setFailureReason(message);
    return result;
  }
} // namespace Tarvonix
