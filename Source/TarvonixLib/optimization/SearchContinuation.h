// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/optimization/Optimizer.h"

#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace Tarvonix
{
  /// Whether a local search has converged, and whether it goes on: the one place that decides it, for every optimiser
  /// (`Optimizer::execute` asks it after each round of a run).
  ///
  /// A run searches in rounds, all within its limits and counted as one run; each round after the first starts at
  /// the best point found so far, whose value (and gradient, where the run kept it) is known and not evaluated again.
  /// Two kinds of search go on after a round that ended on its own:
  ///
  /// - Gradient searches that resume (`Optimizer::resumesRounds`: NLopt's L-BFGS and its other local `LD_`
  ///   algorithms). NLopt's own tests judge one step: its function and parameter tolerances end a search on one short
  ///   step (a short step after a poor trial, or a step that crossed a jump of the cost), and its line search gives up
  ///   where the cost does not follow its gradient. These searches are judged over the last `kConvergenceWindow`
  ///   improvements of the best point in a round instead: a round ends where they gained less than the function
  ///   tolerance of the value on average, or moved it less than the parameter tolerance on average. Every round that
  ///   ends on its own is followed by a fresh one from the best point (no memory of the steps before, its first trial
  ///   a step size along the gradient): a search misled once can crawl on with a wrong memory of its steps. The search
  ///   has converged at the second such verdict, or where a fresh round finds no better point at all, or gains less
  ///   than the function tolerance or moves less than the parameter tolerance as a whole. The function tolerance is
  ///   relative to the value's distance from `Optimizer::valueOrigin`.
  /// - Searches that restart (`Optimizer::setRestarts`, for a derivative-free search such as BOBYQA, whose trust region
  ///   can shrink to the tolerance on a bumpy stretch of the cost far from an optimum). After converging, the search
  ///   starts again from its result with whole first steps while a restart gains more than `kRestartShare` of what the
  ///   run gained, more than the round-off of its value (`Optimizer::valueResolution`), and moves beyond the
  ///   tolerance, at most the given number of times, and while at least twice the
  ///   parameters and two evaluations are left. Mostly a restart from a converged result gains nothing, and its first
  ///   points tell: once it has evaluated them (the start and a step either way along each free parameter, the first
  ///   points of a derivative-free model) it ends there where the parabolas along the parameters through them promise
  ///   less than `kRestartPromise` of the run's gain in all. A restart that fails or ends worse gives the result back;
  ///   the run ends on the converged round's code, unless a limit or a stop ended a restart.
  class TARVONIX_LIB_EXPORT SearchContinuation
  {
  public:
    /// A restart goes on to another while it gains more than this share of the run's gain.
    static constexpr double kRestartShare = 0.01;
    /// A restart ends on its first points where they promise less than this share of the run's gain. On brain slices
    /// (NCC, SSD, SAD, LC2, MI and NGF across contrasts, starts 2-20 mm off) the first points of every restart that
    /// went on to gain more than the share above promised at least 0.4 % of the run's gain; of those that gained
    /// nothing, seven in eight promised less than a quarter of a percent.
    static constexpr double kRestartPromise = 0.0025;
    /// The improvements of the best point over which a resuming search's progress is judged (about as many steps of
    /// a gradient search; the evaluations of a line search that finds nothing do not count).
    static constexpr int kConvergenceWindow = 10;
    /// Gains within this many units of round-off of the value are none: a search that starts at its optimum finds them.
    static constexpr double kRoundOffUnits = 8.0;

    SearchContinuation(Optimizer const& optimizer, Optimizer::Run& run);

    /// After a round that returned `code`: whether another round starts. It then begins at the run's best point
    /// (`Optimizer::Run::beginRound`), with what this object asks of it.
    bool goesOn(int code);
    /// The code the run ends on, after the last round.
    int finalCode() const { return m_finalCode; }
    /// Why the run ended as it did, in words, where its code alone does not tell; empty otherwise.
    std::string const& reason() const { return m_reason; }

    /// `kRoundOffUnits` of the optimiser's value resolution times the best value's size (from its origin): a
    /// restart, or a run, that gains no more gained round-off.
    double roundOffOfValue() const;
    /// Whether the gain from `from` to `to` (costs in the run's direction) exceeds the round-off of the values.
    static bool gainsBeyondRoundOff(double from, double to, bool minimize);

  private:
    /// How a round went: where it started and what it gained there.
    struct Round
    {
      std::vector<double> start; ///< the reduced start
      double startValue = std::numeric_limits<double>::quiet_NaN();
      int evaluationsBefore = 0;
    };

    bool resumes(int code);
    /// The judge of a resuming search's rounds: false once the window of evaluations says it has converged.
    Optimizer::Run::RoundJudge windowJudge();
    bool windowAllowsMore();
    bool restarts(int code);
    void beginRound();
    /// The gain of the round in progress in the run's direction (0 when it found nothing better), and the largest move
    /// of its best point from its start in parameter tolerances.
    double roundGain() const;
    double roundMove() const;
    double gainOf(double from, double to) const;
    /// The size of the best value, from the optimiser's value origin, that the function tolerance is relative to.
    double valueSize() const;

    Optimizer const& m_optimizer;
    Optimizer::Run& m_run;
    int m_finalCode = Optimizer::Success;
    std::string m_reason;
    Round m_round;
    int m_rounds = 0;
    // The window of a resuming search: the best value and point after each of its last improvements.
    struct WindowEntry
    {
      double value;
      std::vector<double> point;
    };
    std::deque<WindowEntry> m_window;
    int m_windowCode = 0;
    // How many times the window judged the search converged.
    int m_verdicts = 0;
    // Restarts.
    int m_restarts = 0;
    double m_runGain = 0.0;
    int m_convergedCode = 0;
    std::vector<double> m_convergedPoint;
    double m_convergedValue = 0.0;
    bool m_inRestart = false;
  };
} // namespace Tarvonix
