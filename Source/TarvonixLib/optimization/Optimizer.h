// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Configurable.h"
#include "TarvonixCore/Parameter.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixLib/optimization/OptimizationStudy.h"

#include <Eigen/Core>

#include <array>
#include <cmath>
#include <functional>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class CostFunction;
  class ErrorFunction;

  /// Base of the optimisers that drive registrations and fits: it searches the parameter vector with the
  /// best cost of a CostFunction.
  ///
  /// Direction: optimisers MAXIMISE by default, since every similarity measure grows with similarity;
  /// `setMinimize(true)` turns the search around. "Best" below always means best in the chosen direction.
  ///
  /// A run (`execute`) starts at the given vector and leaves its result there. The result is the best
  /// point evaluated, and what the cost function leaves besides its value (a pose written onto an image) belongs
  /// to it: the last evaluation is made at it, or, where the best point was not the last one, the cost function
  /// places it without evaluating (`CostFunction::placeWithoutEvaluating`) or evaluates it once more. A run searches
  /// in rounds, each after the first from the best point so far, while `SearchContinuation` says the search goes on;
  /// the rounds are one run (one first value, one count of evaluations, one record, one limit). Runs are synchronous
  /// on the calling thread.
  ///
  /// Settings (all part of the configuration tree, see `configuration`):
  /// - step sizes: the scale of each parameter, the size of the first moves; parameters without an
  ///   entry in `stepSizes` use `stepSize`;
  /// - tolerance: the run has converged once its moves are below tolerance × step size in every
  ///   parameter; the function tolerance (0 = off) ends it once the best cost improves by less than that
  ///   fraction;
  /// - limits of iterations and of evaluations (0 = none); what an iteration is depends on the optimiser. A run with
  ///   an evaluation limit of N evaluates the cost at most N times in all, the central differences of an estimated
  ///   gradient included: where they would take more evaluations than the limit leaves, the run ends before them
  ///   (`limitReached` says so, with the evaluations made). Where the cost function cannot place a point without
  ///   evaluating it, the search keeps one evaluation back for the best point;
  /// - bounds per parameter (unbounded without); a start outside them is moved onto them;
  /// - a selection: one flag per parameter, empty for all; unselected parameters stay exactly at their
  ///   start value;
  /// - progress reporting: with a progress object and reporting on, each run opens a Progress::Task with
  ///   the progress text and one step per iteration, its detail telling the evaluations and the best value
  ///   so far; a cancelled progress stops the run.
  ///
  /// Per-parameter lists apply entry by entry: missing entries take the default (step size `stepSize`,
  /// unbounded, selected), surplus entries are ignored, so the lists survive `setDimension`.
  ///
  /// Return codes of `execute` (the same for every optimiser): positive on success, negative otherwise.
  /// A run never throws on its own; an exception thrown by the cost function leaves `execute` and reaches
  /// the caller, x then keeps its start value.
  class TARVONIX_LIB_EXPORT Optimizer : public Configurable
  {
  public:
    /// Return codes of a run.
    enum Result : int
    {
      Failure = -1,     ///< the algorithm failed
      InvalidArgs = -2, ///< bad settings or start (logged)
      OutOfMemory = -3,
      RoundoffLimited = -4, ///< no further progress possible in floating point; the result is still the best point
      ForcedStop = -5,      ///< `stop()` or a cancelled progress ended the run; the result is the best point so far
      /// A gradient search's line search found no better point along its direction (the cost does not follow its
      /// gradient there, or is not smooth at the scale of the steps, or the search stands at an optimum); the result
      /// is the best point, which may be the start. Not an NLopt code: NLopt reports this as a generic failure.
      LineSearchFailed = -10,
      Success = 1,          ///< converged
      StopValueReached = 2,
      FunctionToleranceReached = 3,
      ParameterToleranceReached = 4,
      LimitReached = 5, ///< iteration or evaluation limit
      TimeLimitReached = 6,
    };

    /// Summary of the last run's outcome, derived from its code.
    enum Status : int
    {
      NotRun = -1,
      Converged = 0,  ///< codes 1 to 4
      Unfinished = 1, ///< a limit was reached (codes 5, 6), roundoff limited (-4) or a line search found no better
                      ///< point (-10); the result is usable
      Stopped = 2,    ///< forced stop (-5)
      Failed = 3,     ///< other negative codes
    };

    /// What `execute` does.
    enum Mode : int
    {
      Optimize = 0, ///< search the best parameters
      Evaluate = 1, ///< evaluate the start once
      /// Sample every selected parameter alone at `sampleCount` values evenly spread over start ± range
      /// (the start itself in the middle when the count is odd), the other parameters at their start;
      /// each sample is recorded (`sampleRecords`). The result is the start, or the best sample when
      /// `keepBestSample` is set.
      Sample = 2,
    };

    /// One sample of Sample mode: parameter value, parameter index, cost.
    using SampleRecord = std::array<double, 3>;

    class Run;

    ~Optimizer() override;
    Optimizer(Optimizer const&) = delete;
    Optimizer& operator=(Optimizer const&) = delete;

    /// Number of the optimiser kind as OptimizerFactory knows it.
    virtual int type() const = 0;
    /// Display name of the optimiser kind.
    virtual std::string name() const = 0;

    int dimension() const { return p_dimension < 0 ? 0 : p_dimension.value(); }
    /// Negative dimensions are refused with a warning.
    void setDimension(int dimension);

    /// Not owned; must outlive the runs.
    void setCostFunction(CostFunction* costFunction) { m_costFunction = costFunction; }
    CostFunction* costFunction() const { return m_costFunction; }
    /// Not owned; asked after the first and the last evaluation of each run (see `error`).
    void setErrorFunction(ErrorFunction* errorFunction) { m_errorFunction = errorFunction; }
    ErrorFunction* errorFunction() const { return m_errorFunction; }
    /// Point correspondences that measure the error of a registration; they report like the error
    /// function, their values following those of the error function. Not owned; null clears them.
    void setPointCorrespondences(ErrorFunction* pointCorrespondences) { m_pointCorrespondences = pointCorrespondences; }
    ErrorFunction* pointCorrespondences() const { return m_pointCorrespondences; }

    std::vector<std::string> const& parameterNames() const { return p_parameterNames.value(); }
    void setParameterNames(std::vector<std::string> names) { p_parameterNames = std::move(names); }

    bool minimize() const { return p_minimize; }
    void setMinimize(bool minimize) { p_minimize = minimize; }

    /// One flag per parameter; empty selects all.
    void setSelection(std::vector<bool> const& selection);
    std::vector<bool> selection() const;
    /// Whether parameter i takes part in the runs.
    bool isSelected(int i) const;

    double stepSize() const { return p_stepSize; }
    /// The step size of parameters without an entry of their own; non-positive values are refused.
    void setStepSize(double stepSize);
    std::vector<double> const& stepSizes() const { return p_stepSizes.value(); }
    /// Per-parameter step sizes; refused with a warning when an entry is not positive and finite.
    void setStepSizes(std::vector<double> stepSizes);
    /// The step size that parameter i uses.
    double stepSizeOf(int i) const;

    /// Bounds -range .. range on every parameter of the current dimension.
    void setBounds(double range);
    /// Per-parameter bounds (infinite entries leave a side open); refused when the sizes differ or a
    /// lower bound lies above its upper bound.
    void setBounds(std::vector<double> lower, std::vector<double> upper);
    void clearBounds();
    std::vector<double> const& lowerBounds() const { return p_lowerBounds.value(); }
    std::vector<double> const& upperBounds() const { return p_upperBounds.value(); }
    double lowerBoundOf(int i) const;
    double upperBoundOf(int i) const;

    double tolerance() const { return p_tolerance; }
    /// Relative to the step sizes; negative values are taken as 0.
    void setTolerance(double tolerance) { p_tolerance = tolerance < 0.0 ? 0.0 : tolerance; }
    double functionTolerance() const { return p_functionTolerance; }
    void setFunctionTolerance(double tolerance) { p_functionTolerance = tolerance < 0.0 ? 0.0 : tolerance; }
    /// The value from which the function tolerance measures a value's size (0 by default): a cost of the form
    /// 1 − mean difference sets 1, so that the tolerance follows the difference whatever the units of the values
    /// (a difference of 1e-3 beside the 1 would otherwise meet a tolerance of 1e-5 at its first steps). Followed by
    /// the searches `SearchContinuation` judges.
    double valueOrigin() const { return m_valueOrigin; }
    void setValueOrigin(double origin) { m_valueOrigin = std::isfinite(origin) ? origin : 0.0; }
    /// The relative precision of the cost's values (double precision's by default): a restart (`setRestarts`) that
    /// gains no more than a few units of it times the value's size (from `valueOrigin`) gained round-off, and ends
    /// the restarts. A registration sets single precision's, in which its measures read the images.
    double valueResolution() const { return m_valueResolution; }
    void setValueResolution(double resolution)
    {
      m_valueResolution = std::isfinite(resolution) && resolution > 0.0 ? resolution : kDoubleResolution;
    }
    int maxIterations() const { return p_maxIterations; }
    /// 0 (or less) for no limit.
    void setMaxIterations(int iterations) { p_maxIterations = iterations < 0 ? 0 : iterations; }
    int maxEvaluations() const { return p_maxEvaluations; }
    void setMaxEvaluations(int evaluations) { p_maxEvaluations = evaluations < 0 ? 0 : evaluations; }

    /// Seed of the optimisers that sample at random; equal seeds give equal runs.
    std::uint64_t seed() const { return p_seed; }
    void setSeed(std::uint64_t seed) { p_seed = seed; }

    int mode() const { return p_mode; }
    double sampleRange() const { return p_sampleRange; }
    int sampleCount() const { return p_sampleCount; }
    bool keepBestSample() const { return p_keepBestSample; }
    /// Chooses what `execute` does (see Mode) with the settings of Sample mode; unknown modes are refused.
    void setMode(int mode, double range = 1.0, int samples = 1, bool keepBest = false);

    /// Not owned; null for none.
    void setProgress(Progress* progress) { m_progress = progress; }
    Progress* progress() const { return m_progress; }
    std::string const& progressText() const { return p_progressText.value(); }
    void setProgressText(std::string text) { p_progressText = std::move(text); }
    bool reportProgress() const { return p_reportProgress; }
    /// Whether runs open a task on the progress; cancellation is honoured either way.
    void setReportProgress(bool report) { p_reportProgress = report; }
    bool logResult() const { return p_logResult; }
    /// Whether each run writes its outcome to the log at info level (failures are logged always).
    void setLogResult(bool log) { p_logResult = log; }
    bool failuresAreErrors() const { return m_failuresAreErrors; }
    /// Whether a failed run is logged as an error (by default) or, for a run whose caller says why it failed in its
    /// own words, at info level.
    void setFailuresAreErrors(bool errors) { m_failuresAreErrors = errors; }
    /// How many times a run that converged starts again from its result while that gains (see `SearchContinuation`);
    /// 0, the default, for none. A caller's policy for its runs, not a setting of the configuration. Searches that
    /// resume (`resumesRounds`) go on by their own rule instead.
    /// The gain a restart is measured against is that from `gainsFrom` (NaN, the default: the run's first value, as
    /// for a run whose earlier stages count too).
    void setRestarts(int most, double gainsFrom = std::numeric_limits<double>::quiet_NaN())
    {
      m_restarts = most < 0 ? 0 : most;
      m_restartGainsFrom = gainsFrom;
    }
    int restarts() const { return m_restarts; }
    double restartGainsFrom() const { return m_restartGainsFrom; }
    /// Whether a round of this optimiser that ends on its own tests is only a candidate for convergence, which a fresh
    /// round from its best point confirms (see `SearchContinuation`): the gradient searches whose tests judge a
    /// single step. False by default.
    virtual bool resumesRounds() const { return false; }
    bool recordStudy() const { return p_recordStudy; }
    /// Whether each run adds a record to `study()`.
    void setRecordStudy(bool record) { p_recordStudy = record; }
    OptimizationStudy& study() { return m_study; }
    OptimizationStudy const& study() const { return m_study; }

    /// Runs from the `dimension()` values at x and writes the result there; returns a Result code.
    int execute(double* x);
    /// Same; refused with InvalidArgs when the size differs from the dimension.
    int execute(std::vector<double>& x);
    int execute(Eigen::VectorXd& x);

    /// Asks the run in progress to end as soon as possible; callable from within the cost function or
    /// from another thread. The run then returns ForcedStop with the best point so far. A stop applies
    /// only to the run in progress.
    virtual void stop();
    bool isStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

    // Outcome of the last run.
    int status() const { return m_status; }
    int resultCode() const { return m_resultCode; }
    /// Cost of the run's first evaluation (at the start for every local optimiser); NaN before a run.
    double firstValue() const { return m_firstValue; }
    /// The point of the run's first evaluation (the start for every local optimiser); empty before a run.
    std::vector<double> const& firstPoint() const { return m_firstPoint; }
    /// Best cost reached; NaN before a run.
    double bestValue() const { return m_bestValue; }
    int numberOfEvaluations() const { return m_evaluations; }
    int numberOfIterations() const { return m_iterations; }
    /// Wall time of the last run in seconds; 0 before a run.
    double runSeconds() const { return m_seconds; }
    /// The last run's outcome in words: how it ended (`resultDescription`) with its code, the reason of a
    /// failure when one is known, and when it evaluated anything the evaluations, the wall time and the first
    /// and best value, e.g. "converged (code 1) after 97 evaluations in 1.2 s, value 0.51 -> 0.98"; "not run"
    /// before a run.
    std::string outcome() const;
    /// What a Result code means, in words ("parameter tolerance reached: ..."); the NLopt result of the same number.
    static std::string resultDescription(int code);
    /// The status a Result code stands for.
    static int statusOf(int code);
    /// Which limit ended the last run, in words for a front end's closing line: "stopped at the limit of 3000
    /// evaluations", "stopped at the limit of 200 iterations" or "stopped at the time limit", or, for a run whose
    /// estimated gradient would have taken it beyond its evaluation limit, "stopped after 1 of its limit of 5
    /// evaluations: estimating the gradient by central differences takes 12 more"; empty when no limit ended it. The
    /// evaluation limit is named when both limits are reached at once.
    std::string const& limitReached() const { return m_limitReached; }
    /// Whether the cost went from `from` to `to` (in the run's direction) by more than its round-off: a few units of
    /// `valueResolution` times the value's size from `valueOrigin`.
    bool gainsBeyondRoundOff(double from, double to) const;
    /// Error value i at the result (error function first, then point correspondences); 0 when none.
    double error(int i) const;
    std::vector<double> const& errors() const { return m_errors; }
    /// The samples of the last Sample-mode run, in order; empty otherwise.
    std::vector<SampleRecord> const& sampleRecords() const { return m_sampleRecords; }

    /// Writes the settings and "type" (the OptimizerFactory number) into the tree.
    void configuration(Properties* properties) const override;

    /// The part of a run that optimisers see: the selected parameters only (the reduced problem), the
    /// cost in minimisation sign, limits, stop requests and progress.
    class TARVONIX_LIB_EXPORT Run
    {
    public:
      Run(Optimizer& optimizer, std::vector<double> start, std::vector<int> selected, std::vector<double> lower,
          std::vector<double> upper, Progress::Task* task);

      /// Whether a round of the run may go on after an evaluation; false ends the round there (as a stop would).
      /// Given the reduced point and the cost there.
      using RoundJudge = std::function<bool(std::vector<double> const& x, double value)>;

      /// Number of parameters optimised.
      int size() const { return static_cast<int>(m_selected.size()); }
      /// Full index of each optimised parameter.
      std::vector<int> const& selected() const { return m_selected; }
      /// Start of the round in progress (the run's start, then the best point when the round began), step sizes
      /// and bounds (infinite when open) of the optimised parameters.
      std::vector<double> const& start() const { return m_reducedStart; }
      std::vector<double> const& steps() const { return m_reducedSteps; }
      std::vector<double> const& lower() const { return m_reducedLower; }
      std::vector<double> const& upper() const { return m_reducedUpper; }
      /// Parameter tolerance of optimised parameter i: tolerance × its step size.
      double parameterTolerance(int i) const;

      /// Cost at the reduced point x, negated when maximising, so that optimisers always minimise. With
      /// a gradient buffer it receives the gradient of that objective; entries the cost function leaves
      /// unwritten are estimated by central differences (`CostFunction::differenceStep` × step size), two evaluations
      /// each. Where those would take more evaluations than the limit leaves, none is made: the entries stay NaN and
      /// the run has reached its limit (`probesBeyondLimit`).
      double objective(double const* x, double* gradient = nullptr);
      /// Evaluates the cost at a full parameter vector; returns the raw cost.
      double evaluateFull(std::vector<double> const& x, double* gradient = nullptr);

      /// Counts an iteration and advances the progress; false when the run must end (iteration or
      /// evaluation limit, stop request) or its round (see `beginRound`).
      bool nextIteration();
      bool stopRequested() const;
      /// Whether the evaluation limit is reached, or an estimated gradient would have gone beyond it.
      bool evaluationLimitReached() const;
      bool iterationLimitReached() const;
      bool shouldStop() const
      {
        return stopRequested() || evaluationLimitReached() || iterationLimitReached() || m_roundEndRequested;
      }
      /// Evaluations the limit still allows (less the one kept back for the result); the largest int without a limit.
      int evaluationsLeft() const;
      /// The central differences that an estimated gradient needed when fewer evaluations were left (`objective`
      /// then left them out and the run ends at its limit); 0 otherwise.
      int probesBeyondLimit() const { return m_probesBeyondLimit; }
      /// The evaluations left when that happened.
      int probesLeft() const { return m_probesLeft; }
      /// ForcedStop after a stop request (or a round that its judge ended), LimitReached at a limit, else 0.
      int interruptionCode() const;

      /// Starts another round at the best point so far, whose cost (and gradient, where the run kept it) an
      /// optimiser's evaluation there gets without evaluating. `judge`, when given, sees every point of the round.
      void beginRound(RoundJudge judge = {});
      /// Whether the judge of the round in progress ended it.
      bool roundEndRequested() const { return m_roundEndRequested; }
      /// The best point in the reduced parameters.
      std::vector<double> bestReduced() const;
      /// Makes `point` (full) with cost `value` the best point again, as before a round whose result is not kept.
      void restoreBest(std::vector<double> const& point, double value);
      /// Evaluations of the cost function so far in all rounds, without the points answered from memory.
      int evaluations() const { return m_evaluations; }
      /// Whether the cost function can place a point without evaluating it (see `CostFunction`).
      bool placesWithoutEvaluating() const;
      int iterations() const { return m_iterations; }
      Optimizer const& optimizer() const { return m_optimizer; }

      // For the base class.
      bool hasBest() const { return m_evaluations > 0; }
      std::vector<double> const& bestPoint() const { return m_best; }
      std::vector<double> const& lastPoint() const { return m_last; }
      double bestValue() const { return m_bestValue; }
      double firstValue() const { return m_firstValue; }
      std::vector<double> const& firstPoint() const { return m_firstPoint; }
      std::vector<double> const& errorsBefore() const { return m_errorsBefore; }

      /// Shows the evaluations and the best value so far beside the steps of the run's task.
      void reportDetail();

    private:
      bool better(double a, double b) const;
      void scatter(double const* reduced);
      /// Whether the optimiser's point x (reduced) is the round's start with its value (and the gradient asked for)
      /// known; fills them in then.
      bool answer(double const* x, double* value, double* gradient) const;
      /// Moves the run's task to the iterations or evaluations made so far.
      void advanceTask();

      Optimizer& m_optimizer;
      std::vector<int> m_selected;
      std::vector<double> m_full;
      std::vector<double> m_fullGradient;
      std::vector<double> m_reducedStart, m_reducedSteps, m_reducedLower, m_reducedUpper;
      Progress::Task* m_task = nullptr;
      int m_evaluations = 0;
      int m_iterations = 0;
      std::vector<double> m_best;
      std::vector<double> m_last;
      double m_bestValue = std::numeric_limits<double>::quiet_NaN();
      double m_firstValue = std::numeric_limits<double>::quiet_NaN();
      std::vector<double> m_firstPoint;
      int m_probesBeyondLimit = 0;
      int m_probesLeft = 0;
      std::vector<double> m_errorsBefore;
      bool m_lastWasBest = false;
      std::vector<double> m_bestGradient; ///< of the objective at the best point (reduced), where one was asked for
      // The round in progress.
      bool m_startKnown = false;          ///< whether the round's start is the best point with its cost known
      std::vector<double> m_startGradient; ///< the objective's gradient there, when known (else empty)
      double m_startObjective = 0.0;
      RoundJudge m_judge;
      bool m_roundEndRequested = false;
    };

  protected:
    Optimizer(int dimension, CostFunction* costFunction, std::vector<std::string> parameterNames);

    /// Runs the algorithm on the reduced problem (at least one parameter). The base takes the best
    /// evaluated point as the result. Returns a Result code.
    virtual int optimize(Run& run) = 0;
    /// For `optimize`: why the run failed, in words, when the code alone does not tell (part of `outcome`).
    void setFailureReason(std::string reason);

  private:
    /// `execute` of a vector, refused when its size differs from the dimension.
    int executeSized(double* x, std::int64_t size);
    /// The rounds of a search (`optimize`, then again while `SearchContinuation` says the search goes on); the code the
    /// run ends on.
    int search(Run& run);
    int sample(Run& run, std::vector<double> const& start);
    void collectErrors(std::vector<double>& errors) const;
    void finishRun(Run& run, int code, std::vector<double> const& start, std::vector<double> const& result,
                   double seconds);

    Parameter<int> p_dimension = {"dimension", 0, this};
    Parameter<bool> p_minimize = {"minimize", false, this};
    Parameter<double> p_stepSize = {"stepSize", 1.0, this};
    Parameter<std::vector<double>> p_stepSizes = {"stepSizes", {}, this};
    Parameter<std::vector<double>> p_lowerBounds = {"lowerBounds", {}, this};
    Parameter<std::vector<double>> p_upperBounds = {"upperBounds", {}, this};
    Parameter<std::vector<int>> p_selection = {"selection", {}, this};
    Parameter<double> p_tolerance = {"tolerance", 1e-3, this};
    Parameter<double> p_functionTolerance = {"functionTolerance", 0.0, this};
    Parameter<int> p_maxIterations = {"maxIterations", 1000, this};
    Parameter<int> p_maxEvaluations = {"maxEvaluations", 0, this};
    Parameter<std::uint64_t> p_seed = {"seed", 42, this};
    Parameter<int> p_mode = {"mode", Optimize, this};
    Parameter<double> p_sampleRange = {"sampleRange", 1.0, this};
    Parameter<int> p_sampleCount = {"sampleCount", 1, this};
    Parameter<bool> p_keepBestSample = {"keepBestSample", false, this};
    Parameter<std::vector<std::string>> p_parameterNames = {"parameterNames", {}, this};
    Parameter<std::string> p_progressText = {"progressText", "Optimizing...", this};
    Parameter<bool> p_reportProgress = {"reportProgress", true, this};
    Parameter<bool> p_logResult = {"logResult", false, this};
    Parameter<bool> p_recordStudy = {"recordStudy", false, this};

    int m_restarts = 0;
    double m_restartGainsFrom = std::numeric_limits<double>::quiet_NaN();
    double m_valueOrigin = 0.0;
    static constexpr double kDoubleResolution = 0x1p-52;
    double m_valueResolution = kDoubleResolution;
    CostFunction* m_costFunction = nullptr;
    ErrorFunction* m_errorFunction = nullptr;
    ErrorFunction* m_pointCorrespondences = nullptr;
    Progress* m_progress = nullptr;
    std::atomic<bool> m_stopRequested{false};
    bool m_failuresAreErrors = true;

    int m_status = NotRun;
    int m_resultCode = 0;
    double m_firstValue = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> m_firstPoint;
    double m_bestValue = std::numeric_limits<double>::quiet_NaN();
    int m_evaluations = 0;
    int m_iterations = 0;
    double m_seconds = 0.0;
    std::string m_failureReason;
    std::string m_limitReached;
    std::vector<double> m_errors;
    std::vector<SampleRecord> m_sampleRecords;
    OptimizationStudy m_study;
  };
} // namespace Tarvonix
