// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/SearchContinuation.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* kCategory = "Optimizer";

    bool convergedCode(int code)
    {
      return code >= Optimizer::Success && code <= Optimizer::ParameterToleranceReached;
    }

    /// What ended a gradient search's round on its own, in words, for the line that says it goes on.
    char const* roundEnding(int code)
    {
      switch (code)
      {
      case Optimizer::LineSearchFailed:
        return "the line search found no better point";
      case Optimizer::FunctionToleranceReached:
        return "a step gained less than the function tolerance";
      case Optimizer::ParameterToleranceReached:
        return "a step moved less than the parameter tolerance";
      default:
        return "it converged by its own test";
      }
    }

    /// The first points of a restart (the start and a step either way along each parameter, the first points of a
    /// derivative-free model) and what the parabolas through them promise.
    class FirstPoints
    {
    public:
      FirstPoints(std::vector<double> start, double value, double sign)
        : m_start(std::move(start))
        , m_value(value)
        , m_sign(sign)
      {
      }

      int count() const { return static_cast<int>(2 * m_start.size() + 1); }
      void add(std::vector<double> const& x, double value) { m_points.push_back({x, value}); }
      int seen() const { return static_cast<int>(m_points.size()); }

      /// The most the parabolas along the parameters through the points promise to gain, in all, each on the span
      /// its points cover; infinite where a parameter has not a point on either side of the start alone.
      double promise() const
      {
        double total = 0.0;
        for (std::size_t i = 0; i < m_start.size(); ++i)
        {
          std::vector<std::pair<double, double>> along; // (offset, gain) of the points off the start along i alone
          for (Point const& point : m_points)
          {
            bool alone = true;
            for (std::size_t j = 0; j < m_start.size() && alone; ++j)
              alone = j == i ? point.x[j] != m_start[j] : point.x[j] == m_start[j];
            if (alone)
              along.emplace_back(point.x[i] - m_start[i], m_sign * (point.value - m_value));
          }
          if (along.size() != 2 || !(along[0].first * along[1].first < 0.0))
            return std::numeric_limits<double>::infinity();
          auto const [a, ga] = along[0];
          auto const [b, gb] = along[1];
          // q(t) = p t + r t², through (0, 0), (a, ga) and (b, gb); its largest value on [min, max] of the points.
          double const r = (ga / a - gb / b) / (a - b);
          double const p = ga / a - r * a;
          double most = std::max({0.0, ga, gb});
          if (r < 0.0)
            if (double const top = -p / (2.0 * r); top > std::min(a, b) && top < std::max(a, b))
              most = std::max(most, p * top + r * top * top);
          if (!std::isfinite(most))
            return std::numeric_limits<double>::infinity();
          total += most;
        }
        return total;
      }

    private:
      struct Point
      {
        std::vector<double> x;
        double value;
      };
      std::vector<double> m_start;
      double m_value;
      double m_sign;
      std::vector<Point> m_points;
    };
  } // namespace

  SearchContinuation::SearchContinuation(Optimizer const& optimizer, Optimizer::Run& run)
    : m_optimizer(optimizer)
    , m_run(run)
  {
    m_round.start = run.start();
    if (optimizer.resumesRounds())
      m_run.beginRound(windowJudge());
  }

  bool SearchContinuation::gainsBeyondRoundOff(double from, double to, bool minimize)
  {
    if (!std::isfinite(from) || !std::isfinite(to))
      return std::isfinite(to) && !std::isfinite(from);
    double const gain = minimize ? from - to : to - from;
    return gain > kRoundOffUnits * std::numeric_limits<double>::epsilon() * std::max(std::abs(from), std::abs(to));
  }

  double SearchContinuation::valueSize() const
  {
    return std::abs(m_run.bestValue() - m_optimizer.valueOrigin());
  }

  double SearchContinuation::roundOffOfValue() const
  {
    return kRoundOffUnits * m_optimizer.valueResolution() * valueSize();
  }

  double SearchContinuation::gainOf(double from, double to) const
  {
    return m_optimizer.minimize() ? from - to : to - from;
  }

  double SearchContinuation::roundGain() const
  {
    double const from = std::isnan(m_round.startValue) ? m_run.firstValue() : m_round.startValue;
    if (!gainsBeyondRoundOff(from, m_run.bestValue(), m_optimizer.minimize()))
      return 0.0;
    return gainOf(from, m_run.bestValue());
  }

  double SearchContinuation::roundMove() const
  {
    std::vector<double> const best = m_run.bestReduced();
    double move = 0.0;
    for (std::size_t k = 0; k < best.size() && k < m_round.start.size(); ++k)
    {
      double const tolerance = m_run.parameterTolerance(static_cast<int>(k));
      double const moved = std::abs(best[k] - m_round.start[k]);
      move = std::max(move, tolerance > 0.0 ? moved / tolerance : moved > 0.0 ? std::numeric_limits<double>::infinity()
                                                                                : 0.0);
    }
    return move;
  }

  void SearchContinuation::beginRound()
  {
    m_round.startValue = m_run.bestValue();
    m_round.evaluationsBefore = m_run.evaluations();
    m_window.clear();
    m_run.beginRound(windowJudge());
    m_round.start = m_run.start();
  }

  Optimizer::Run::RoundJudge SearchContinuation::windowJudge()
  {
    return [this](std::vector<double> const&, double) { return windowAllowsMore(); };
  }

  bool SearchContinuation::goesOn(int code)
  {
    ++m_rounds;
    m_finalCode = code;
    if (m_inRestart)
      return restarts(code);
    if (m_optimizer.resumesRounds())
      return resumes(code);
    if (m_optimizer.restarts() > 0)
      return restarts(code);
    return false;
  }

  bool SearchContinuation::resumes(int code)
  {
    // The window's verdict ended the round. The first is checked by a fresh round from the best point (a gradient
    // search misled once, by a jump of the cost, can crawl on with a wrong memory of its steps); the second is final.
    if (m_windowCode != 0 && m_run.roundEndRequested())
    {
      if (m_verdicts++ > 0)
      {
        m_finalCode = m_windowCode;
        m_reason += " (and so had a fresh search from the best point before)";
        return false;
      }
      Log::write(Log::Info, kCategory, "{}: its last {} improvements {} after {} evaluations (value {:.6g}); going on "
                 "from the best point along the gradient", m_optimizer.name(), kConvergenceWindow,
                 m_windowCode == Optimizer::FunctionToleranceReached
                     ? "gained less than the function tolerance on average"
                     : "moved less than the parameter tolerance on average",
                 m_run.evaluations(), m_run.bestValue());
      m_windowCode = 0;
      m_reason.clear();
      beginRound();
      return true;
    }
    // Limits, stops, failures and cost functions that threw end the search where it is.
    bool const ownEnding = convergedCode(code) || code == Optimizer::LineSearchFailed;
    if (!ownEnding || m_run.interruptionCode() != 0 || !m_run.hasBest())
      return false;
    if (!(roundGain() > 0.0))
    {
      if (m_rounds == 1)
      {
        // A first round that found nothing better ends the search on its own code: the caller tells an optimum it
        // started at from a stall.
        if (code == Optimizer::LineSearchFailed)
          m_reason = "no point along the gradient was better than the start";
        return false;
      }
      // A whole fresh round from the best point found nothing better: the search has converged there.
      int const resumed = m_rounds - 1;
      m_finalCode = m_optimizer.functionTolerance() > 0.0 ? Optimizer::FunctionToleranceReached
                                                          : Optimizer::ParameterToleranceReached;
      m_reason = fmt::format("converged: a whole fresh search from the best point along the gradient found no better "
                             "point, as far as its line search resolves ({} fresh search{} in all)",
                             resumed, resumed == 1 ? "" : "es");
      return false;
    }
    if (m_rounds > 1)
    {
      // A whole fresh round that gained less than the function tolerance of the value, or stayed within the parameter
      // tolerance (where the value is near 0, its relative tolerance is next to none), before its line search gave
      // up: the search has converged there.
      double const functionTolerance = m_optimizer.functionTolerance();
      double const gain = roundGain();
      bool const withinFunctionTolerance =
          functionTolerance > 0.0 && gain <= functionTolerance * valueSize();
      if (withinFunctionTolerance || roundMove() <= 1.0)
      {
        int const resumed = m_rounds - 1;
        m_finalCode = withinFunctionTolerance ? Optimizer::FunctionToleranceReached
                                              : Optimizer::ParameterToleranceReached;
        m_reason = fmt::format("converged: a whole fresh search from the best point along the gradient {} ({} fresh "
                               "search{} in all)",
                               withinFunctionTolerance
                                   ? fmt::format("gained {:.3g} of the value, less than the function tolerance",
                                                 gain / valueSize())
                                   : std::string("moved less than the parameter tolerance"),
                               resumed, resumed == 1 ? "" : "es");
        return false;
      }
    }
    Log::write(Log::Info, kCategory, "{}: {} after {} evaluations (value {:.6g}); going on from the best point along "
               "the gradient", m_optimizer.name(), roundEnding(code), m_run.evaluations(), m_run.bestValue());
    beginRound();
    return true;
  }

  bool SearchContinuation::windowAllowsMore()
  {
    // Only the evaluations that improved the best point count: a line search still looking (one misled by a jump of
    // the cost takes a dozen evaluations to give up) adds nothing, and ends on its own.
    if (!m_run.hasBest() || (!m_window.empty() && !(m_run.bestValue() != m_window.back().value)))
      return true;
    m_window.push_back({m_run.bestValue(), m_run.bestReduced()});
    if (m_window.size() > static_cast<std::size_t>(kConvergenceWindow) + 1)
      m_window.pop_front();
    if (m_window.size() <= static_cast<std::size_t>(kConvergenceWindow))
      return true;
    WindowEntry const& then = m_window.front();
    double const now = m_run.bestValue();
    // A search that has found nothing better than its start yet is left to its line search, which says so: the
    // caller tells an optimum it started at from a stall.
    if (!gainsBeyondRoundOff(m_run.firstValue(), now, m_optimizer.minimize()))
      return true;
    // The tolerances judge the improvements on average, as NLopt's judge one step: a short step among longer ones
    // does not end the search, a run of short ones does.
    double const gain = gainsBeyondRoundOff(then.value, now, m_optimizer.minimize()) ? gainOf(then.value, now) : 0.0;
    double const meanGain = gain / kConvergenceWindow;
    double const functionTolerance = m_optimizer.functionTolerance();
    double const size = valueSize();
    if (functionTolerance > 0.0 && meanGain <= functionTolerance * size)
    {
      m_windowCode = Optimizer::FunctionToleranceReached;
      m_reason = fmt::format("converged: its last {} improvements gained {:.3g} of the value each on average, less "
                             "than the function tolerance",
                             kConvergenceWindow, size > 0.0 ? meanGain / size : meanGain);
      return false;
    }
    std::vector<double> const best = m_run.bestReduced();
    bool within = true;
    for (std::size_t k = 0; k < best.size() && within; ++k)
      within = std::abs(best[k] - then.point[k]) <= kConvergenceWindow * m_run.parameterTolerance(static_cast<int>(k));
    if (within)
    {
      m_windowCode = Optimizer::ParameterToleranceReached;
      m_reason = fmt::format("converged: its last {} improvements moved the best point less than the parameter "
                             "tolerance each on average",
                             kConvergenceWindow);
      return false;
    }
    return true;
  }

  bool SearchContinuation::restarts(int code)
  {
    double const sign = m_optimizer.minimize() ? -1.0 : 1.0;
    if (!m_inRestart)
    {
      // Only a search that converged restarts, and only one that gained: it has no way up to go on along otherwise.
      if (!convergedCode(code) || m_run.interruptionCode() != 0 || !m_run.hasBest())
        return false;
      double const reference = std::isnan(m_optimizer.restartGainsFrom()) ? m_run.firstValue()
                                                                            : m_optimizer.restartGainsFrom();
      m_runGain = sign * (m_run.bestValue() - reference);
      if (!(m_runGain > roundOffOfValue()) || !std::isfinite(m_runGain))
        return false;
      m_convergedCode = code;
    }
    else
    {
      m_inRestart = false;
      double const gain = gainOf(m_convergedValue, m_run.bestValue());
      int const passed = m_run.evaluations() - m_round.evaluationsBefore;
      if (m_run.roundEndRequested())
      {
        // Its best point (the start, or one of its first points that gained too little to go on for) stands.
        m_finalCode = m_convergedCode;
        Log::write(Log::Info, "", "The optimiser started again from its result and ended after {} evaluations: they "
                   "promised less than {}% of its run's gain", passed, 100.0 * kRestartPromise);
        return false;
      }
      if (Optimizer::statusOf(code) == Optimizer::Failed || !(gain >= 0.0))
      {
        // The converged result stands.
        Log::write(Log::Debug, "", "A restart of the optimiser from its result ended without a better one: {}",
                   Optimizer::resultDescription(code));
        m_run.restoreBest(m_convergedPoint, m_convergedValue);
        m_finalCode = m_convergedCode;
        return false;
      }
      // A stop (the optimiser's, or a cancelled progress) ends the restarts at the best point found before it.
      if (code == Optimizer::ForcedStop || m_run.stopRequested())
        return false;
      Log::write(Log::Info, "", "The optimiser started again from its result and gained {:.3g} more ({:.2g}% of its "
                 "run's gain)", gain, 100.0 * gain / m_runGain);
      // A limit that ended a restart ends the run with its code.
      if (code == Optimizer::LimitReached || code == Optimizer::TimeLimitReached || m_run.interruptionCode() != 0)
        return false;
      m_convergedCode = convergedCode(code) ? code : m_convergedCode;
      m_finalCode = m_convergedCode;
      // Near an optimum a restart gains rounding and stays within the tolerance: no reason for another. Nor where
      // it gained what the value's round-off allows (a value far from its origin, ×1000 of SSD, gains its last
      // digits at every pose, as many as the run gained).
      if (!(gain > kRestartShare * m_runGain) || !(roundMove() > 1.0 + 1e-6) || !(gain > roundOffOfValue()))
        return false;
    }
    // A restart needs room for more than the model's first points (twice the parameters and one) to find anything.
    int const budget = m_optimizer.maxEvaluations();
    int const leastRoom = 2 * m_run.size() + 2;
    if (m_restarts >= m_optimizer.restarts() || m_run.stopRequested() ||
        (budget > 0 && budget - m_run.evaluations() < leastRoom))
      return false;
    ++m_restarts;
    m_inRestart = true;
    m_convergedPoint = m_run.bestPoint();
    m_convergedValue = m_run.bestValue();
    m_round.startValue = m_convergedValue;
    m_round.evaluationsBefore = m_run.evaluations();
    auto const points = std::make_shared<FirstPoints>(m_run.bestReduced(), m_convergedValue, sign);
    double const bar = kRestartPromise * m_runGain;
    m_run.beginRound(
        [points, bar](std::vector<double> const& x, double value)
        {
          if (points->seen() >= points->count())
            return true;
          points->add(x, value);
          // The restart ends after its first points where they promise too little to go on for.
          return points->seen() < points->count() || !(points->promise() < bar);
        });
    m_round.start = m_run.start();
    return true;
  }
} // namespace Tarvonix
