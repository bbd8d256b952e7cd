// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixLib/optimization/CostFunction.h"
#include "TarvonixLib/optimization/ErrorFunction.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/optimization/SearchContinuation.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    // Runs an optimisation of a cost function over the selected, non-frozen parameters and keeps
    // its outcome for later queries. The execute overloads reset the last outcome, build the start
    // and bounds, and create a Run, which maps the algorithm's reduced vector to the full one,
    // counts evaluations and remembers the best point. Depending on the mode, the Run is evaluated
    // once, sampled along each parameter, or passed to optimize() in rounds that
    // SearchContinuation prolongs. Finally the best point is placed on the cost function before
    // the errors are collected, so values, errors and returned parameters belong together.
    constexpr char const* Category = "Optimizer";
    constexpr double Infinity = std::numeric_limits<double>::infinity();
    // Stands for a value not known yet: the first and best value before an evaluation, and
    // gradient entries that the cost function has not written.
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

    // Codes outside the list get a text too, so outcome() can format m_resultCode without checking
    // it first.
    char const* resultText(int code)
    {
      switch (code)
      {
      case Optimizer::Failure:
        return "failure: the algorithm failed without naming a reason";
      case Optimizer::InvalidArgs:
        return "invalid arguments: the settings, the bounds or the start were refused";
      case Optimizer::OutOfMemory:
        return "out of memory";
      case Optimizer::RoundoffLimited:
        return "limited by roundoff: floating point allowed no further progress";
      case Optimizer::ForcedStop:
        return "stopped on request";
      case Optimizer::LineSearchFailed:
        return "line search failed: the line search found no better point along the search direction";
      case Optimizer::Success:
        return "converged";
      case Optimizer::StopValueReached:
        return "stop value reached";
      case Optimizer::FunctionToleranceReached:
        return "function tolerance reached: the value improved by less than the function tolerance";
      case Optimizer::ParameterToleranceReached:
        return "parameter tolerance reached: the moves fell below tolerance times step size";
      case Optimizer::LimitReached:
        return "limit reached: the iteration or evaluation limit ended the run";
      case Optimizer::TimeLimitReached:
        return "time limit reached";
      default:
        return "unknown result";
      }
    }
  } // namespace

  Optimizer::Optimizer(int dimension, CostFunction* costFunction, std::vector<std::string> parameterNames)
    : m_costFunction(costFunction)
  {
    // Goes through the setter, so a negative dimension is refused with a warning and the property
    // keeps its default.
    setDimension(dimension);
    p_parameterNames = std::move(parameterNames);
    // Limits that a parameter tree states, so that a front end refuses a count or step that cannot be meant
    // instead of running with it; the setters below apply the same rules.
    p_stepSize.setAttribute("greaterThan", "0");
    p_stepSizes.setAttribute("greaterThan", "0");
    p_tolerance.setAttribute("min", "0");
    p_functionTolerance.setAttribute("min", "0");
    p_maxIterations.setAttribute("min", "0");
    p_maxEvaluations.setAttribute("min", "0");
    p_sampleRange.setAttribute("min", "0");
    p_sampleCount.setAttribute("min", "1");
    p_dimension.setAttribute("min", "0");
  }

  Optimizer::~Optimizer() = default;

  // Changes the count only. Selection, step sizes and bounds keep their lengths, and the
  // per-parameter getters supply defaults for indices beyond them.
  void Optimizer::setDimension(int dimension)
  {
    if (dimension < 0)
    {
      Log::write(Log::Warning, Category, "Refusing the negative dimension {}", dimension);
      return;
    }
    p_dimension = dimension;
  }

  void Optimizer::setSelection(std::vector<bool> const& selection)
  {
    // Flags are stored as integers, 1 for selected and 0 for not; selection() turns any nonzero
    // entry back into true.
    p_selection = std::vector<int>(selection.begin(), selection.end());
  }

  std::vector<bool> Optimizer::selection() const
  {
    std::vector<int> const& flags = p_selection.value();
    std::vector<bool> result;
    result.reserve(flags.size());
    for (int flag : flags)
      result.push_back(flag != 0);
    return result;
  }

  bool Optimizer::isSelected(int i) const
  {
    // An index without a flag counts as selected, so an empty selection selects everything. With
    // the flags {1, 0} and dimension 3, parameters 0 and 2 are optimised and 1 stays fixed.
    std::vector<int> const& flags = p_selection.value();
    return i < 0 || static_cast<std::size_t>(i) >= flags.size() || flags[static_cast<std::size_t>(i)] != 0;
  }

  void Optimizer::setStepSize(double stepSize)
  {
    // Written as a negated comparison so that NaN, for which each comparison is false, is refused
    // along with zero and negative values.
    if (!(stepSize > 0.0) || !std::isfinite(stepSize))
    {
      Log::write(Log::Warning, Category, "Refusing the step size {}", stepSize);
      return;
    }
    p_stepSize = stepSize;
  }

  void Optimizer::setStepSizes(std::vector<double> stepSizes)
  {
    // One bad entry refuses the whole list, and the previous step sizes stay in force.
    for (double step : stepSizes)
      if (!(step > 0.0) || !std::isfinite(step))
      {
        Log::write(Log::Warning, Category, "Refusing step sizes with the entry {}", step);
        return;
      }
    p_stepSizes = std::move(stepSizes);
  }

  // Falls back in two stages: the parameter's own entry if it is positive and finite, else the
  // common step size, else 1.0. Callers can therefore multiply by the result without checking it.
  // With the list {0.5} and a common step of 2, parameter 0 gets 0.5 and parameter 1 gets 2.
  double Optimizer::stepSizeOf(int i) const
  {
    std::vector<double> const& steps = p_stepSizes.value();
    if (i >= 0 && static_cast<std::size_t>(i) < steps.size())
    {
      double const step = steps[static_cast<std::size_t>(i)];
      if (step > 0.0 && std::isfinite(step))
        return step;
    }
    double const step = p_stepSize;
    return step > 0.0 && std::isfinite(step) ? step : 1.0;
  }

  void Optimizer::setBounds(double range)
  {
    // Refuses negative values and NaN. Zero is accepted and freezes the parameters, since
    // execute() skips those whose bounds coincide.
    if (!(range >= 0.0))
    {
      Log::write(Log::Warning, Category, "Refusing the bound range {}", range);
      return;
    }
    // The lists are sized by the dimension at the time of the call, so the dimension has to be set
    // first; parameters added later are unbounded.
    auto const n = static_cast<std::size_t>(dimension());
    p_lowerBounds = std::vector<double>(n, -range);
    p_upperBounds = std::vector<double>(n, range);
  }

  void Optimizer::setBounds(std::vector<double> lower, std::vector<double> upper)
  {
    if (lower.size() != upper.size())
    {
      Log::write(Log::Warning, Category, "Refusing {} lower and {} upper bounds", lower.size(), upper.size());
      return;
    }
    // Both lists are checked completely before either is stored, so a refusal leaves the old pair
    // intact. NaN fails the comparison and is refused; equal bounds are allowed and freeze the
    // parameter.
    for (std::size_t i = 0; i < lower.size(); ++i)
      if (!(lower[i] <= upper[i]))
      {
        Log::write(Log::Warning, Category, "Refusing the bounds {} .. {} of parameter {}", lower[i], upper[i], i);
        return;
      }
    p_lowerBounds = std::move(lower);
    p_upperBounds = std::move(upper);
  }

  void Optimizer::clearBounds()
  {
    p_lowerBounds = std::vector<double>();
    p_upperBounds = std::vector<double>();
  }

  // A missing or NaN entry means unbounded on this side, so an empty list bounds nothing.
  // upperBoundOf() mirrors this with plus infinity.
  double Optimizer::lowerBoundOf(int i) const
  {
    std::vector<double> const& lower = p_lowerBounds.value();
    if (i < 0 || static_cast<std::size_t>(i) >= lower.size() || std::isnan(lower[static_cast<std::size_t>(i)]))
      return -Infinity;
    return lower[static_cast<std::size_t>(i)];
  }

  double Optimizer::upperBoundOf(int i) const
  {
    std::vector<double> const& upper = p_upperBounds.value();
    if (i < 0 || static_cast<std::size_t>(i) >= upper.size() || std::isnan(upper[static_cast<std::size_t>(i)]))
      return Infinity;
    return upper[static_cast<std::size_t>(i)];
  }

  // An unknown mode changes nothing, while out-of-range sampling values are adjusted: a range of
  // -3 becomes 3, an infinite or NaN range becomes 1, and a sample count below 1 becomes 1.
  void Optimizer::setMode(int mode, double range, int samples, bool keepBest)
  {
    if (mode != Optimize && mode != Evaluate && mode != Sample)
    {
      Log::write(Log::Warning, Category, "Refusing the unknown mode {}", mode);
      return;
    }
    p_mode = mode;
    p_sampleRange = std::isfinite(range) ? std::abs(range) : 1.0;
    p_sampleCount = std::max(samples, 1);
    p_keepBestSample = keepBest;
  }

  void Optimizer::stop()
  {
    // Only raises an atomic flag, which the run polls between evaluations, so an evaluation in
    // progress still completes. execute() clears the flag when it begins, so a request counts only
    // for a run already started.
    m_stopRequested.store(true, std::memory_order_release);
  }

  // The index runs over the joined list that collectErrors() builds; outside it the result is 0,
  // which cannot be told from a true error of 0.
  double Optimizer::error(int i) const
  {
    if (i < 0 || static_cast<std::size_t>(i) >= m_errors.size())
      return 0.0;
    return m_errors[static_cast<std::size_t>(i)];
  }

  void Optimizer::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    // The parameter is written before its attributes are attached further down.
    properties->setParam("type", type());
    // The number alone tells a reader nothing: name the optimiser beside it, and give the valid range and the short
    // name of every number, by which a front end may also choose one ("LN_BOBYQA" for 34).
    std::vector<int> const types = OptimizerFactory::types();
    std::vector<std::string> names;
    std::vector<std::string> numbers;
    for (int const number : types)
    {
      names.push_back(OptimizerFactory::shortName(number));
      numbers.push_back(std::to_string(number));
    }
    // NLopt algorithms that its build left out are named apart, so that asking for one is answered with why.
    std::vector<std::string> missing;
    // Builds entries of the form identifier=number for the algorithms that cannot be chosen.
    for (int number = 0; number < OptimizerNL::numberOfAlgorithms(); ++number)
      if (!OptimizerNL::isAvailable(number))
        missing.push_back(fmt::format("{}={}", OptimizerNL::algorithmIdentifier(number), number));
    // The first and last type serve as the valid range, which relies on the factory listing its
    // numbers in ascending order. The values and keys lists run in parallel, so the n-th name
    // belongs to the n-th number.
    std::vector<std::pair<std::string, std::string>> attributes = {{"min", std::to_string(types.front())},
                                                                   {"max", std::to_string(types.back())},
                                                                   {"meaning", name()},
                                                                   {"values", String::join(names, ", ")},
                                                                   {"keys", String::join(numbers, ", ")}};
    if (!missing.empty())
    {
      attributes.emplace_back("unavailable", String::join(missing, ", "));
      attributes.emplace_back("unavailableReason", "not built into the NLopt library installed here");
    }
    properties->setParamAttributes("type", PropertiesDetail::formatAttributes(attributes));
    Configurable::configuration(properties);
  }

  int Optimizer::execute(std::vector<double>& x)
  {
    return executeSized(x.data(), static_cast<std::int64_t>(x.size()));
  }

  int Optimizer::execute(Eigen::VectorXd& x)
  {
    return executeSized(x.data(), static_cast<std::int64_t>(x.size()));
  }

  // Guards the raw-pointer overload, which reads and writes dimension() values and cannot check
  // the length itself. The size stays 64 bits wide so that a huge vector is not narrowed into a
  // matching count. On a mismatch the vector is untouched.
  int Optimizer::executeSized(double* x, std::int64_t size)
  {
    if (size != dimension())
    {
      m_failureReason = fmt::format("{} parameters given to an optimizer of dimension {}", size, dimension());
      m_limitReached.clear();
      Log::write(Log::Error, Category, "{}", m_failureReason);
      m_status = Failed;
      m_resultCode = InvalidArgs;
      return InvalidArgs;
    }
    return execute(x);
  }

  // Expects x to hold dimension() values. They are read into a copy and written back only at the
  // end, so a refused run leaves them as they were.
  int Optimizer::execute(double* x)
  {
    // Clears what the previous run left, so that a refusal below does not show old values beside
    // its own reason. The study is kept, as it collects records across runs.
    m_stopRequested.store(false, std::memory_order_release);
    m_status = NotRun;
    m_resultCode = 0;
    m_firstValue = NaN;
    m_firstPoint.clear();
    m_bestValue = NaN;
    m_evaluations = 0;
    m_iterations = 0;
    m_seconds = 0.0;
    m_failureReason.clear();
    m_limitReached.clear();
    m_errors.clear();
    m_sampleRecords.clear();

    // Ends the run before anything was evaluated: the reason is logged and kept for outcome(), and
    // the code is returned to the caller.
    auto const refuse = [this](std::string const& message)
    {
      Log::write(Log::Error, Category, "{}", message);
      m_failureReason = message;
      m_status = Failed;
      m_resultCode = InvalidArgs;
      return InvalidArgs;
    };

    int const n = dimension();
    if (!m_costFunction)
      return refuse("No cost function set");
    if (n > 0 && !x)
      return refuse("No parameter vector given");

    std::vector<double> start(x, x + n);
    std::vector<double> lower(static_cast<std::size_t>(n));
    std::vector<double> upper(static_cast<std::size_t>(n));
    std::vector<int> selected;
    for (int i = 0; i < n; ++i)
    {
      auto const k = static_cast<std::size_t>(i);
      // The bounds are checked again here for unselected parameters too, so an inverted pair
      // refuses the run even where the parameter would not move.
      lower[k] = lowerBoundOf(i);
      upper[k] = upperBoundOf(i);
      if (!(lower[k] <= upper[k]))
        return refuse(fmt::format("Parameter {} has the empty bounds {} .. {}", i, lower[k], upper[k]));
      // Parameters whose bounds leave no room are frozen like unselected ones.
      if (!isSelected(i) || lower[k] == upper[k])
        continue;
      // Only parameters that will move need a finite start; a frozen one is passed to the cost
      // function as given.
      if (!std::isfinite(start[k]))
        return refuse(fmt::format("Parameter {} starts at {}", i, start[k]));
      // Unselected parameters are never touched, not even to bring them into their bounds.
      start[k] = std::clamp(start[k], lower[k], upper[k]);
      selected.push_back(i);
    }

    // The progress length is the iteration limit, or the evaluation limit if there is none, or 0
    // without either. Sampling knows its length exactly: 3 free parameters with 11 samples each
    // make 33 steps.
    int numSteps = maxIterations() > 0 ? maxIterations() : maxEvaluations();
    if (mode() == Sample)
      numSteps = static_cast<int>(selected.size()) * sampleCount();
    std::unique_ptr<Progress::Task> task;
    if (m_progress && reportProgress())
      task = m_progress->addTask(numSteps, progressText());

    // Must come before the Run's first evaluation, which already collects errors. It also precedes
    // the timer, so the preparation is not part of the reported seconds.
    for (ErrorFunction* errorFunction : {m_errorFunction, m_pointCorrespondences})
      if (errorFunction)
        errorFunction->prepareError();

    Timer timer;
    Run run(*this, start, std::move(selected), std::move(lower), std::move(upper), task.get());
    int code = Success;
    // Evaluate mode, and a search with no free parameter, come down to a single evaluation of the
    // start, which still yields a value and errors. The code then stays Success.
    if (mode() == Sample)
      code = sample(run, start);
    else if (mode() == Evaluate || run.size() == 0)
      run.evaluateFull(start);
    else
      code = search(run);

    // Sampling without keepBestSample returns the start, though the best value found is still
    // reported. Selected entries of the start have been clamped, so x can change even then.
    std::vector<double> result = start;
    if (run.hasBest() && (mode() != Sample || keepBestSample()))
      result = run.bestPoint();
    // Whatever the evaluation wrote (a pose, a deformation) must belong to the returned result: the cost function
    // places it where it can, since its value is known, and evaluates it once more where it cannot.
    if (run.hasBest() && run.lastPoint() != result &&
        !m_costFunction->placeWithoutEvaluating(static_cast<int>(result.size()), result.data()))
      run.evaluateFull(result);
    std::copy(result.begin(), result.end(), x);
    finishRun(run, code, start, result, timer.getPassedMs() / 1000.0);
    return code;
  }

  // Runs the algorithm once and then again for as long as the continuation asks for it. The final
  // code comes from the continuation rather than from the last round, and its reason, if any,
  // replaces the one an algorithm set.
  int Optimizer::search(Run& run)
  {
    SearchContinuation continuation(*this, run);
    int code = optimize(run);
    while (continuation.goesOn(code))
      code = optimize(run);
    if (!continuation.reason().empty())
      m_failureReason = continuation.reason();
    return continuation.finalCode();
  }

  // Scans one parameter at a time around the start, with the others held at their start values, so
  // the cost grows with the sum and not the product of the sample counts.
  int Optimizer::sample(Run& run, std::vector<double> const& start)
  {
    std::vector<double> probe = start;
    int const count = sampleCount();
    for (int k = 0; k < run.size(); ++k)
    {
      int const index = run.selected()[static_cast<std::size_t>(k)];
      auto const i = static_cast<std::size_t>(index);
      for (int s = 0; s < count; ++s)
      {
        // Spreads the samples evenly from -range to +range. With 5 samples and a range of 2 the
        // offsets are -2, -1, 0, 1 and 2. A single sample sits at the start, which also avoids
        // dividing by zero. Bounds are not applied to the samples.
        double const offset = count == 1 ? 0.0 : sampleRange() * (2.0 * s / (count - 1) - 1.0);
        probe[i] = start[i] + offset;
        double const value = run.evaluateFull(probe);
        // Each record holds the sampled parameter value, the full index of the parameter and the
        // cost.
        m_sampleRecords.push_back({probe[i], static_cast<double>(index), value});
        run.nextIteration();
        // Only a stop request ends sampling early; iteration and evaluation limits are not
        // consulted here.
        if (run.stopRequested())
          return ForcedStop;
      }
      // Puts the parameter back before the next one is scanned, or its last offset would carry
      // over.
      probe[i] = start[i];
    }
    if (run.size() == 0)
      run.evaluateFull(start);
    return Success;
  }

  void Optimizer::collectErrors(std::vector<double>& errors) const
  {
    errors.clear();
    // The values of the error function come first and those of the point correspondences follow,
    // so error(i) indexes one joined list. Each function fills its own vector because
    // evaluateError replaces what it is given.
    for (ErrorFunction* errorFunction : {m_errorFunction, m_pointCorrespondences})
      if (errorFunction)
      {
        std::vector<double> values;
        errorFunction->evaluateError(values);
        errors.insert(errors.end(), values.begin(), values.end());
      }
  }

  void Optimizer::finishRun(Run& run, int code, std::vector<double> const& start, std::vector<double> const& result,
                            double seconds)
  {
    // Copies the counters out of the Run, which ends with execute().
    m_evaluations = run.evaluations();
    m_iterations = run.iterations();
    m_seconds = seconds;
    m_firstValue = run.firstValue();
    m_firstPoint = run.firstPoint();
    m_bestValue = run.bestValue();
    // The result has already been placed on the cost function, so these errors describe the
    // returned parameters and not the last probe.
    collectErrors(m_errors);
    m_resultCode = code;
    m_status = statusOf(code);
    // This case is tested first because evaluationLimitReached() is also true when the differences
    // did not fit, and the plain limit text would hide that some evaluations were left.
    if (code == LimitReached && run.probesBeyondLimit() > 0)
    {
      // The limit ended the run before its last gradient could be estimated: the count it stopped at says how far
      // short of the limit that was.
      m_limitReached =
          fmt::format("stopped after {} of its limit of {} evaluations: estimating the gradient by central "
                      "differences takes {} more",
                      m_evaluations, maxEvaluations(), run.probesBeyondLimit());
      m_failureReason = fmt::format("estimating the gradient by central differences takes {} more evaluations, more "
                                    "than the limit of {} leaves ({})",
                                    run.probesBeyondLimit(), maxEvaluations(), run.probesLeft());
    }
    else if (code == LimitReached && run.evaluationLimitReached())
      m_limitReached =
          fmt::format("stopped at the limit of {} evaluation{}", maxEvaluations(), maxEvaluations() == 1 ? "" : "s");
    else if (code == LimitReached && run.iterationLimitReached())
      m_limitReached =
          fmt::format("stopped at the limit of {} iteration{}", maxIterations(), maxIterations() == 1 ? "" : "s");
    else if (code == LimitReached)
      m_limitReached = "stopped at its iteration or evaluation limit";
    else if (code == TimeLimitReached)
      m_limitReached = "stopped at the time limit";

    // The initialiser follows the field order of Record: start, result, evaluations, seconds,
    // first and best cost, then the errors before and after.
    if (recordStudy())
      m_study.add({start, result, static_cast<double>(m_evaluations), seconds, m_firstValue, m_bestValue,
                   run.errorsBefore(), m_errors});

    run.reportDetail();
    // The order of the branches matters: the two line search cases with no real gain are picked
    // out first, so that only one with a gain reaches the warning. Converged runs and those ended
    // by a limit or a stop are logged only if logResult() is on.
    if (m_status == Failed)
      Log::write(m_failuresAreErrors ? Log::Error : Log::Info, Category, "{} failed: {}", name(), outcome());
    else if (code == LineSearchFailed && run.bestValue() == run.firstValue())
      // No point better than the start: the caller tells an optimum it started at from a stall (a registration
      // probes around it) and says which it was.
      Log::write(Log::Info, Category, "{} ended {}; keeping the start", name(), outcome());
    else if (code == LineSearchFailed && !gainsBeyondRoundOff(run.firstValue(), run.bestValue()))
      // A gain within the round-off of the values is none: the caller judges it as a start that no search left.
      Log::write(Log::Info, Category,
                 "{} ended {}; keeping the best point, which gained no more than the round-off of "
                 "the value over the start",
                 name(), outcome());
    else if (code == RoundoffLimited || code == LineSearchFailed)
      Log::write(Log::Warning, Category, "{} ended {}; keeping the best point", name(), outcome());
    else if (logResult())
      Log::write(Log::Info, Category, "{}: {}", name(), outcome());
  }

  bool Optimizer::gainsBeyondRoundOff(double from, double to) const
  {
    // Going from a non-finite to a finite value counts as a gain; reaching a non-finite value
    // never does.
    if (!std::isfinite(from) || !std::isfinite(to))
      return std::isfinite(to) && !std::isfinite(from);
    double const gain = minimize() ? from - to : to - from;
    // Round-off grows with the magnitude of the values, measured from valueOrigin(). With origin
    // 0, going from 100 to 99.5 while minimising is a gain of 0.5, judged against the resolution
    // at size 100.
    double const size = std::max(std::abs(from - valueOrigin()), std::abs(to - valueOrigin()));
    return gain > SearchContinuation::kRoundOffUnits * valueResolution() * size;
  }

  std::string Optimizer::resultDescription(int code)
  {
    return resultText(code);
  }

  int Optimizer::statusOf(int code)
  {
    // The range check relies on the converged codes being numbered without gaps from Success to
    // ParameterToleranceReached. Codes that no branch names count as failed.
    if (code >= Success && code <= ParameterToleranceReached)
      return Converged;
    if (code == LimitReached || code == TimeLimitReached || code == RoundoffLimited || code == LineSearchFailed)
      return Unfinished;
    if (code == ForcedStop)
      return Stopped;
    return Failed;
  }

  std::string Optimizer::outcome() const
  {
    if (m_status == NotRun)
      return "not run";
    std::string text = fmt::format("{} (code {})", resultText(m_resultCode), m_resultCode);
    if (!m_failureReason.empty())
      text += ": " + m_failureReason;
    // A refused run has no evaluations, so its text ends with the reason and shows no values.
    if (m_evaluations > 0)
      text += fmt::format(" after {} evaluations in {:.3g} s, value {:.6g} -> {:.6g}", m_evaluations, m_seconds,
                          m_firstValue, m_bestValue);
    return text;
  }

  void Optimizer::setFailureReason(std::string reason)
  {
    m_failureReason = std::move(reason);
  }

  // Run

  Optimizer::Run::Run(Optimizer& optimizer, std::vector<double> start, std::vector<int> selected,
                      std::vector<double> lower, std::vector<double> upper, Progress::Task* task)
    : m_optimizer(optimizer)
    , m_selected(std::move(selected))
    , m_full(std::move(start))
    , m_task(task)
  {
    // Reduces the problem to the free parameters: position k of the reduced vectors belongs to
    // full index m_selected[k]. With parameters 0 and 2 of four selected, reduced entry 1 is
    // parameter 2. m_full keeps the fixed values that complete each point.
    for (int i : m_selected)
    {
      auto const k = static_cast<std::size_t>(i);
      m_reducedStart.push_back(m_full[k]);
      m_reducedSteps.push_back(optimizer.stepSizeOf(i));
      m_reducedLower.push_back(lower[k]);
      m_reducedUpper.push_back(upper[k]);
    }
  }

  double Optimizer::Run::parameterTolerance(int i) const
  {
    // The tolerance is relative to the step size: 0.01 with a step of 5 gives 0.05. The index
    // counts reduced parameters, not full ones.
    return m_optimizer.tolerance() * m_reducedSteps[static_cast<std::size_t>(i)];
  }

  bool Optimizer::Run::better(double a, double b) const
  {
    // NaN never wins and loses against any number, so a first evaluation that gave NaN is replaced
    // by the first real value. Equal values are not better, which keeps the earlier point.
    if (std::isnan(a))
      return false;
    if (std::isnan(b))
      return true;
    return m_optimizer.minimize() ? a < b : a > b;
  }

  // Overwrites only the selected entries, so frozen parameters keep their start values throughout
  // the run.
  void Optimizer::Run::scatter(double const* reduced)
  {
    for (std::size_t k = 0; k < m_selected.size(); ++k)
      m_full[static_cast<std::size_t>(m_selected[k])] = reduced[k];
  }

  // Passes each evaluation of the run through one place, difference probes included, so that they
  // all count towards the limit and can become the best point. It takes a full vector and returns
  // the cost with its own sign, unlike objective().
  double Optimizer::Run::evaluateFull(std::vector<double> const& x, double* gradient)
  {
    double const value = m_optimizer.m_costFunction->evaluate(static_cast<int>(x.size()), x.data(), gradient);
    ++m_evaluations;
    m_last = x;
    m_lastWasBest = false;
    // The first point becomes the best whatever its value, so there is a result even if it is NaN.
    // The errors are collected right here, while the cost function still holds the state of this
    // point.
    if (m_evaluations == 1)
    {
      m_firstValue = value;
      m_firstPoint = x;
      m_best = x;
      m_bestValue = value;
      m_lastWasBest = true;
      if (m_optimizer.m_errorFunction || m_optimizer.m_pointCorrespondences)
        m_optimizer.collectErrors(m_errorsBefore);
    }
    else if (better(value, m_bestValue))
    {
      m_best = x;
      m_bestValue = value;
      m_lastWasBest = true;
    }
    // The stored gradient belonged to the previous best point; objective() stores a new one once
    // it is complete.
    if (m_lastWasBest)
      m_bestGradient.clear();
    if (m_task)
    {
      advanceTask();
      reportDetail();
    }
    return value;
  }

  // Succeeds only at exactly the known start of the round, and only if a requested gradient was
  // kept as well; otherwise the point is evaluated again. A hit costs no evaluation. Value and
  // gradient are stored with the sign the algorithm sees.
  bool Optimizer::Run::answer(double const* x, double* value, double* gradient) const
  {
    if (!m_startKnown || (gradient && m_startGradient.empty()) ||
        !std::equal(m_reducedStart.begin(), m_reducedStart.end(), x))
      return false;
    *value = m_startObjective;
    if (gradient)
      std::copy(m_startGradient.begin(), m_startGradient.end(), gradient);
    return true;
  }

  double Optimizer::Run::objective(double const* x, double* gradient)
  {
    // Algorithms here always minimise, so a maximised cost is negated along with its gradient. A
    // cost of 5 is handed over as -5, while the judge and the best value keep 5.
    double const sign = m_optimizer.minimize() ? 1.0 : -1.0;
    // The start of a round after the first is the best point so far, known already.
    if (double known = 0.0; answer(x, &known, gradient))
    {
      // Multiplying by the sign a second time restores the cost's own value for the judge. A judge
      // returning false only raises a flag, which interruptionCode() reports.
      if (m_judge && !m_judge(m_reducedStart, sign * known))
        m_roundEndRequested = true;
      return known;
    }
    scatter(x);
    double* fullGradient = nullptr;
    if (gradient)
    {
      // Filling with NaN shows afterwards which entries the cost function wrote; entries still NaN
      // are estimated below.
      m_fullGradient.assign(m_full.size(), NaN);
      fullGradient = m_fullGradient.data();
    }
    double const value = evaluateFull(m_full, fullGradient);
    // Saved now because the difference probes go through evaluateFull() as well and overwrite the
    // flag.
    bool const best = m_lastWasBest;
    if (m_judge && !m_judge(std::vector<double>(x, x + m_selected.size()), value))
      m_roundEndRequested = true;
    if (!gradient)
      return sign * value;

    std::vector<double> const here = m_full;
    // The central differences of the entries left unwritten take two evaluations each: where the limit leaves fewer,
    // none is taken and the run ends at its limit, so that no estimate runs beyond it.
    int unwritten = 0;
    for (int const i : m_selected)
      unwritten += std::isnan(m_fullGradient[static_cast<std::size_t>(i)]) ? 1 : 0;
    bool estimates = std::isfinite(value) && !stopRequested();
    // With 6 unwritten entries and 10 evaluations left, 12 are needed: 12 and 10 are noted for the
    // message of finishRun() and no probe is made.
    if (int const left = evaluationsLeft(); estimates && unwritten > 0 && 2 * unwritten > left)
    {
      // With none left the limit itself ended the run; with some, the differences did.
      if (left > 0)
      {
        m_probesBeyondLimit = 2 * unwritten;
        m_probesLeft = left;
      }
      estimates = false;
    }
    for (std::size_t k = 0; k < m_selected.size(); ++k)
    {
      auto const i = static_cast<std::size_t>(m_selected[k]);
      double derivative = m_fullGradient[i];
      if (std::isnan(derivative) && estimates && !stopRequested())
      {
        // The probes stay within the bounds: on a bound the difference is taken to one side.
        double const h = m_optimizer.m_costFunction->differenceStep() * m_reducedSteps[k];
        // With a step size of 0.5 and a difference step of 0.0001, h is 0.00005. At the upper
        // bound the upper probe stays at the point itself, so the divisor below is the actual
        // distance h rather than 2h.
        double const up = std::min(here[i] + h, m_reducedUpper[k]);
        double const down = std::max(here[i] - h, m_reducedLower[k]);
        std::vector<double> probe = here;
        probe[i] = up;
        double const plus = evaluateFull(probe);
        probe[i] = down;
        double const minus = evaluateFull(probe);
        derivative = up > down ? (plus - minus) / (up - down) : 0.0;
      }
      gradient[k] = sign * derivative;
    }
    // A round that starts here gets the gradient from memory (unless a difference probe turned out better).
    if (best && m_best == here)
      m_bestGradient.assign(gradient, gradient + m_selected.size());
    return sign * value;
  }

  // Prepares the Run for one more pass of the algorithm. Before the first evaluation there is no
  // best point, so the original start stays. Later rounds start at the best point, whose value is
  // answered from memory if it is finite.
  void Optimizer::Run::beginRound(RoundJudge judge)
  {
    m_judge = std::move(judge);
    m_roundEndRequested = false;
    m_startKnown = hasBest() && std::isfinite(m_bestValue);
    if (!hasBest())
      return;
    m_reducedStart = bestReduced();
    m_startObjective = (m_optimizer.minimize() ? 1.0 : -1.0) * m_bestValue;
    // May be empty, in which case a gradient request at the start leads to a fresh evaluation.
    m_startGradient = m_bestGradient;
  }

  std::vector<double> Optimizer::Run::bestReduced() const
  {
    std::vector<double> reduced(m_selected.size());
    for (std::size_t k = 0; k < m_selected.size(); ++k)
      reduced[k] = m_best[static_cast<std::size_t>(m_selected[k])];
    return reduced;
  }

  // Sets the best point back to a given full point and value. The gradient is dropped because it
  // may belong to another point; the evaluation count and the last point stay.
  void Optimizer::Run::restoreBest(std::vector<double> const& point, double value)
  {
    m_best = point;
    m_bestValue = value;
    m_bestGradient.clear();
  }

  bool Optimizer::Run::placesWithoutEvaluating() const
  {
    return m_optimizer.m_costFunction && m_optimizer.m_costFunction->placesWithoutEvaluating();
  }

  // Counts an iteration and tells the algorithm whether to go on: false means a stop or limit is
  // due.
  bool Optimizer::Run::nextIteration()
  {
    ++m_iterations;
    if (m_task)
    {
      advanceTask();
      reportDetail();
    }
    return !shouldStop();
  }

  void Optimizer::Run::advanceTask()
  {
    // The task counts iterations, or evaluations when only they are limited; with both limits it shows whichever
    // is nearer its end. An optimiser that evaluates many times per iteration (line searches, estimated gradients)
    // then moves the bar between its iterations too.
    long long step = m_iterations;
    int const evaluationLimit = m_optimizer.maxEvaluations();
    // Scales evaluations to the length of the task. With 50 steps, a limit of 200 and 40
    // evaluations done, the bar stands at 10 even after only 3 iterations. The product is formed
    // in 64 bits so that large limits do not overflow.
    if (evaluationLimit > 0 && m_optimizer.mode() != Sample)
      step = std::max(step, static_cast<long long>(m_evaluations) * m_task->numSteps() / evaluationLimit);
    auto const clamped = static_cast<int>(std::min<long long>(step, std::numeric_limits<int>::max()));
    if (clamped != m_task->currentStep())
      m_task->setCurrentStep(clamped);
  }

  void Optimizer::Run::reportDetail()
  {
    if (m_task && m_evaluations > 0)
      m_task->setDetail(fmt::format("{} evaluations, value {:.6g}", m_evaluations, m_bestValue));
  }

  // Combines the optimiser's own stop flag with a cancellation by the user. A task is asked if
  // there is one; otherwise the progress object is asked directly, so cancelling works with
  // reporting off.
  bool Optimizer::Run::stopRequested() const
  {
    if (m_optimizer.isStopRequested())
      return true;
    if (m_task)
      return m_task->wasCanceled();
    return m_optimizer.m_progress && m_optimizer.m_progress->isCanceled();
  }

  int Optimizer::Run::evaluationsLeft() const
  {
    int limit = m_optimizer.maxEvaluations();
    if (limit <= 0)
      return std::numeric_limits<int>::max();
    // The result must be left where the cost function cannot place it: one evaluation is kept back for it.
    if (limit > 1 && !placesWithoutEvaluating())
      --limit;
    return std::max(0, limit - m_evaluations);
  }

  bool Optimizer::Run::evaluationLimitReached() const
  {
    // Differences that did not fit count as reaching the limit, although a few evaluations remain.
    return m_probesBeyondLimit > 0 || evaluationsLeft() == 0;
  }

  bool Optimizer::Run::iterationLimitReached() const
  {
    int const limit = m_optimizer.maxIterations();
    return limit > 0 && m_iterations >= limit;
  }

  int Optimizer::Run::interruptionCode() const
  {
    // A stop takes precedence over a limit. The end of a round requested by the judge gives the
    // same code as a stop by the user, so the code alone does not tell them apart. Zero means that
    // nothing interrupts the run.
    if (stopRequested() || m_roundEndRequested)
      return ForcedStop;
    if (evaluationLimitReached() || iterationLimitReached())
      return LimitReached;
    return 0;
  }
} // namespace Tarvonix
