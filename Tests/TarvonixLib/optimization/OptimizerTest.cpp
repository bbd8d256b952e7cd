// SPDX-License-Identifier: Apache-2.0
#include "../OptimizerTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixLib/optimization/ErrorFunction.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>

using namespace Tarvonix;
using namespace Tarvonix::OptimizerTest;

namespace
{
  // Runs the optimizers on cost functions whose optimum is known and checks results, codes,
  // counters, limits, progress and logged refusals. The usual path is to make an optimizer, hand
  // it the address of a RecordingCost, apply settings, and call execute(), which takes the start
  // in a vector and leaves the result in the same vector. RecordingCost keeps the evaluated
  // points, so a test can compare what the optimizer reports with what was really evaluated. Loops
  // over allKinds() hold the different algorithms to one contract, with SCOPED_TRACE naming the
  // one that failed. Cost, progress and error objects are passed by address and have to outlive
  // the run.
  void expectNear(std::vector<double> const& actual, std::vector<double> const& expected, double tolerance)
  {
    // A fatal assertion returns from this helper only, so the calling test goes on. It also keeps
    // the loop below from indexing past the shorter vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
      EXPECT_NEAR(actual[i], expected[i], tolerance) << "parameter " << i;
  }

  /// Minimum of the concave quadratic (negated) when only parameters 0, 2 and 4 move and 1, 3, 5 stay
  /// at `frozen`: each moving parameter pairs with a frozen one (0-1, 2-3) or none (4).
  std::vector<double> conditionalOptimum(std::vector<double> const& center, std::vector<double> const& frozen)
  {
    // d/dx0: -2 w0 d0 - 0.5 d1 = 0 -> d0 = -0.5 d1 / (2 w0), w0 = 1; d/dx2: -2 w2 d2 - 0.5 d3 = 0, w2 = 0.5.
    double const d1 = frozen[1] - center[1];
    // With w2 = 0.5 the factor 2 w2 is 1, so d2 = -0.5 d3, twice the effect that d1 has on d0. For
    // a center of 3 and a frozen value of 1/3, d3 is about -2.667 and parameter 2 moves up by
    // about 1.333.
    double const d3 = frozen[3] - center[3];
    // Parameter 4 has no frozen partner, so it reaches its center. The frozen entries are passed
    // through, which lets the caller compare the whole vector at once.
    return {center[0] - 0.25 * d1, frozen[1], center[2] - 0.5 * d3, frozen[3], center[4], frozen[5]};
  }

  // Stands in for an error measure. It returns two values per evaluation, so with two instances
  // attached the order in which their values are joined can be checked, and it counts how often it
  // is prepared.
  class CountingError : public ErrorFunction
  {
  public:
    // The pointer is read at call time, so the first value follows whatever the cost callback
    // stored last. The constant second value marks the position within the joined list.
    void evaluateError(std::vector<double>& errors) override { errors = {*distance, 7.0}; }
    void prepareError() override { ++prepared; }
    // Borrowed, and null until the test sets it. It has to be set before a run, because
    // evaluateError dereferences it unchecked.
    double const* distance = nullptr;
    int prepared = 0;
  };
} // namespace

TEST(Optimizer, EveryKindFindsTheOptimumOfSmoothFunctionsInEitherDirection)
{
  struct Case
  {
    Function function;
    bool minimize;
    std::vector<double> start;
    std::vector<double> optimum;
  };
  Function minimizedBowl = concaveQuadratic({0.25, 0.5, -1.0, 1.5, 2.0, -0.75});
  minimizedBowl.name = "negated quadratic, minimised";
  // The original functions are copied out first because the lambdas below replace the members they
  // came from. A lambda that called minimizedBowl.value itself would end up calling itself.
  auto const value = minimizedBowl.value;
  auto const gradient = minimizedBowl.gradient;
  minimizedBowl.value = [value](std::vector<double> const& x) { return -value(x); };
  // The gradient has to change sign together with the value. With only one of them negated,
  // gradient-based kinds would be led uphill while minimizing.
  minimizedBowl.gradient = [gradient](std::vector<double> const& x)
  {
    std::vector<double> g = gradient(x);
    for (double& v : g)
      v = -v;
    return g;
  };
  // The first two cases are maximized and the third is minimized, so a sign error in either
  // direction shows. The third starts at ones, away from its optimum in each parameter.
  std::vector<Case> const cases = {
      {concaveQuadratic(), false, std::vector<double>(6, 0.0), {1.0, -2.0, 0.5, 3.0, -1.0, 2.0}},
      {negatedRosenbrock(), false, std::vector<double>(6, 0.0), std::vector<double>(6, 1.0)},
      {minimizedBowl, true, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, {0.25, 0.5, -1.0, 1.5, 2.0, -0.75}},
  };
  for (Kind const& kind : allKinds())
    for (Case const& c : cases)
    {
      SCOPED_TRACE(kind.name + " on " + c.function.name);
      RecordingCost cost(c.function, kind.providesGradient);
      std::unique_ptr<Optimizer> optimizer = kind.create(6);
      optimizer->setCostFunction(&cost);
      optimizer->setMinimize(c.minimize);
      std::vector<double> x = c.start;

      int const code = optimizer->execute(x);

      // Positive codes mean success, so the test accepts whichever convergence criterion a kind
      // stops on and leaves the exact code open.
      EXPECT_GT(code, 0);
      EXPECT_EQ(optimizer->status(), Optimizer::Converged);
      expectNear(x, c.optimum, 1e-4);
      EXPECT_EQ(cost.points.back(), x) << "the last evaluation is at the result";
      // Exact equality is intended here: the reported value has to belong to the returned vector
      // itself, not to a neighbouring point. A tolerance would hide a result and a value taken
      // from different evaluations.
      EXPECT_EQ(optimizer->bestValue(), c.function.value(x));
      EXPECT_EQ(optimizer->firstValue(), c.function.value(c.start));
      // The counter has to match the calls that reached the cost function, including
      // finite-difference probes and the final evaluation at the result.
      EXPECT_EQ(optimizer->numberOfEvaluations(), static_cast<int>(cost.points.size()));
      EXPECT_EQ(optimizer->limitReached(), "") << "no limit ended the run";
    }
}

TEST(Optimizer, UnselectedParametersStayExactlyAtTheirStartInEveryEvaluation)
{
  std::vector<double> const center = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0};
  // 1.0 / 3.0 has no exact binary form. As the frozen values are compared exactly below, even a
  // rounding error from scaling a parameter and scaling it back would be noticed.
  std::vector<double> const start = {0.1, 0.3, 0.7, 1.0 / 3.0, -0.2, 0.9};
  for (Kind const& kind : allKinds())
  {
    SCOPED_TRACE(kind.name);
    RecordingCost cost(concaveQuadratic(center), kind.providesGradient);
    std::unique_ptr<Optimizer> optimizer = kind.create(6);
    optimizer->setCostFunction(&cost);
    optimizer->setSelection({true, false, true, false, true, false});
    std::vector<double> x = start;

    EXPECT_GT(optimizer->execute(x), 0);

    for (std::vector<double> const& point : cost.points)
      for (std::size_t i : {1u, 3u, 5u})
        ASSERT_EQ(point[i], start[i]) << "parameter " << i;
    // The free parameters do not go to their centers, because the frozen neighbours pull on them.
    // With d1 = 0.3 - (-2.0) = 2.3, parameter 0 settles at 1.0 - 0.25 * 2.3 = 0.425 instead of
    // 1.0.
    expectNear(x, conditionalOptimum(center, start), 1e-4);
    EXPECT_EQ(cost.points.back(), x);
  }
}

TEST(Optimizer, CancelledProgressOrStopFromTheCostFunctionEndsTheRunAtTheBestPointSoFar)
{
  enum class Interrupt
  {
    CancelProgress,
    Stop
  };
  for (Interrupt interrupt : {Interrupt::CancelProgress, Interrupt::Stop})
    for (Kind const& kind : allKinds())
    {
      SCOPED_TRACE(kind.name + " interrupted by " + std::to_string(static_cast<int>(interrupt)));
      RecordingCost cost(negatedRosenbrock(), kind.providesGradient);
      std::unique_ptr<Optimizer> optimizer = kind.create(6);
      Progress progress;
      optimizer->setProgress(&progress);
      optimizer->setCostFunction(&cost);
      int interruptedAt = 0;
      // The callback runs inside execute() and captures by reference, so the optimizer and the
      // progress it touches are the ones in use. Acting on one count only makes it a single
      // interruption.
      cost.onEvaluation = [&](int count)
      {
        if (count != 20)
          return;
        interruptedAt = count;
        if (interrupt == Interrupt::CancelProgress)
          progress.cancel();
        else
          optimizer->stop();
      };
      std::vector<double> x(6, 0.0);

      // Both ways of interrupting give the same code, so a caller cannot tell a cancelled progress
      // from stop() by the return value.
      EXPECT_EQ(optimizer->execute(x), Optimizer::ForcedStop);

      // Shows that the interruption took place. A run that ended before evaluation 20 would leave
      // this at 0 and make the checks below meaningless.
      EXPECT_EQ(interruptedAt, 20);
      EXPECT_EQ(optimizer->status(), Optimizer::Stopped);
      // At most the other half of a finite-difference probe and the final evaluation at the result follow.
      EXPECT_LE(cost.points.size(), 20u + 2u);
      // The run maximizes, so the search for the best recorded point starts at negative infinity
      // and the first point replaces it. The result has to match that best value, not the value at
      // the moment of interruption.
      double best = -std::numeric_limits<double>::infinity();
      for (std::vector<double> const& point : cost.points)
        best = std::max(best, negatedRosenbrock().value(point));
      EXPECT_EQ(negatedRosenbrock().value(x), best);
      EXPECT_EQ(cost.points.back(), x);
      EXPECT_TRUE(progress.tasks().empty()) << "the run's task is closed";
    }
}

TEST(Optimizer, StopOnlyAppliesToTheRunInProgress)
{
  RecordingCost cost(concaveQuadratic(), false);
  OptimizerNL optimizer(6, OptimizerNL::Bobyqa, &cost);
  // Asked for before any run, this request must not carry over: execute() clears it on entry. If
  // it did not, the run would end early instead of returning a positive code after more than 20
  // evaluations.
  optimizer.stop();
  std::vector<double> x(6, 0.0);
  EXPECT_GT(optimizer.execute(x), 0);
  EXPECT_FALSE(optimizer.isStopRequested());
  EXPECT_GT(cost.points.size(), 20u);
}

TEST(Optimizer, LimitsEndRunsWithAUsableResultEvaluatedLast)
{
  struct Case
  {
    std::string description;
    // A limit of 0 switches that limit off, for iterations and evaluations alike. The cases below
    // use this to test one limit at a time.
    int maxIterations;
    int maxEvaluations;
    std::string limitReached;
  };
  // With both limits at once an optimiser that counts one iteration per evaluation reaches both together.
  std::vector<Case> const cases = {{"evaluation limit", 0, 30, "stopped at the limit of 30 evaluations"},
                                   {"iteration limit", 5, 0, "stopped at the limit of 5 iterations"},
                                   {"both limits", 1000, 30, "stopped at the limit of 30 evaluations"}};
  for (Case const& c : cases)
    for (Kind const& kind : allKinds())
    {
      SCOPED_TRACE(kind.name + ", " + c.description);
      RecordingCost cost(negatedRosenbrock(), kind.providesGradient);
      std::unique_ptr<Optimizer> optimizer = kind.create(6);
      optimizer->setCostFunction(&cost);
      optimizer->setMaxIterations(c.maxIterations);
      optimizer->setMaxEvaluations(c.maxEvaluations);
      std::vector<double> x(6, 0.0);

      EXPECT_EQ(optimizer->execute(x), Optimizer::LimitReached);

      EXPECT_EQ(optimizer->status(), Optimizer::Unfinished);
      // A gradient estimated by central differences (twelve evaluations here) that the evaluations left cannot pay for
      // is not estimated: the run ends before the limit and says so with the count it stopped at.
      bool const estimates = c.maxEvaluations > 0 && !kind.providesGradient && kind.name.starts_with("BFGS");
      // Twelve is two probes for each of the six parameters. The count in the text comes from the
      // recorded points because different BFGS variants may stop at different counts below 30.
      EXPECT_EQ(optimizer->limitReached(),
                estimates ? fmt::format("stopped after {} of its limit of 30 evaluations: estimating the gradient by "
                                        "central differences takes 12 more",
                                        cost.points.size())
                          : c.limitReached);
      // With only the iteration limit set, the run has to use up its iterations exactly. With an
      // evaluation limit it may end below the limit, so only the upper bound is checked.
      if (c.maxEvaluations == 0)
        EXPECT_EQ(optimizer->numberOfIterations(), c.maxIterations);
      else
        EXPECT_LE(cost.points.size(), static_cast<std::size_t>(c.maxEvaluations));
      EXPECT_EQ(static_cast<std::size_t>(optimizer->numberOfEvaluations()), cost.points.size());
      EXPECT_EQ(cost.points.back(), x);
      EXPECT_EQ(optimizer->bestValue(), negatedRosenbrock().value(x));
      // The run maximizes, so the result may not be worse than the start even though the limit cut
      // the run short.
      EXPECT_GE(optimizer->bestValue(), optimizer->firstValue());
    }
}

TEST(Optimizer, AnEstimatedGradientStaysWithinTheEvaluationLimitOrTheRunStopsBeforeIt)
{
  // Six parameters without an analytic gradient: every gradient costs the point and twelve central differences.
  // Whatever the limit, the cost is evaluated at most that many times; where the differences would cross it, the
  // run stops at the point before them and names both counts.
  struct Case
  {
    std::string name;
    std::function<std::unique_ptr<Optimizer>()> create;
    // Global searches may sample elsewhere first, so the check that the start is kept applies only
    // where this is true.
    bool startsAtTheStart; ///< whether its first evaluation is the start (a global search samples first)
  };
  std::vector<Case> const optimizers = {
      {"BFGS", [] { return std::make_unique<OptimizerBFGS>(6); }, true},
      {"L-BFGS", [] { return std::make_unique<OptimizerNL>(6, OptimizerNL::Lbfgs); }, true},
      {"LD_MMA", [] { return std::make_unique<OptimizerNL>(6, 24); }, true},
      {"LD_TNEWTON", [] { return std::make_unique<OptimizerNL>(6, 15); }, true},
      {"GD_MLSL (global, L-BFGS within)", [] { return std::make_unique<OptimizerNL>(6, 21); }, false},
  };
  /// A cost function that leaves the moving set at a known point without evaluating, as a registration can: the run
  /// keeps no evaluation back for its result.
  struct PlacingCost : RecordingCost
  {
    using RecordingCost::RecordingCost;
    // Returning true reports the moving set as placed, so the run need not spend an evaluation to
    // put it at the result. All of the limit is then available to the search.
    bool placeWithoutEvaluating(int, double const*) override { return true; }
    bool placesWithoutEvaluating() const override { return true; }
  };
  // The limits lie around the cost of one gradient, 1 + 12 = 13 evaluations, and of two, 26. At 12
  // the first gradient does not fit, at 13 it just does, and at 14 one evaluation is left over. A
  // limit of 1 also covers the singular wording.
  for (Case const& c : optimizers)
    for (int const limit : {1, 5, 12, 13, 14, 26, 30, 40})
    {
      SCOPED_TRACE(c.name + ", limit " + std::to_string(limit));
      PlacingCost cost(concaveQuadratic(), false);
      std::unique_ptr<Optimizer> optimizer = c.create();
      optimizer->setCostFunction(&cost);
      optimizer->setMaxEvaluations(limit);
      // Switches the iteration limit off, so that only the evaluation limit can end the run.
      optimizer->setMaxIterations(0);
      std::vector<double> x(6, 0.0);

      EXPECT_EQ(optimizer->execute(x), Optimizer::LimitReached) << optimizer->outcome();
      int const made = static_cast<int>(cost.points.size());
      EXPECT_LE(made, limit);
      EXPECT_EQ(optimizer->numberOfEvaluations(), made) << "the log's count is the evaluations made";
      std::string const atLimit = fmt::format("stopped at the limit of {} evaluation{}", limit, limit == 1 ? "" : "s");
      if (made == limit)
      {
        EXPECT_EQ(optimizer->limitReached(), atLimit);
      }
      else
      {
        // Stopping early is allowed only if another gradient would cross the limit. With limit 12
        // and one evaluation made, 1 + 12 = 13 is too many; with limit 13 the same position would
        // have to go on.
        EXPECT_GT(made + 12, limit) << "stopped though the differences fitted";
        EXPECT_EQ(optimizer->limitReached(), fmt::format("stopped after {} of its limit of {} evaluations: estimating "
                                                         "the gradient by central differences takes 12 more",
                                                         made, limit));
        // The outcome gives the remainder as well: limit 12 after one evaluation leaves 11, and
        // the text shows that number in parentheses.
        EXPECT_NE(optimizer->outcome().find(fmt::format("takes 12 more evaluations, more than the limit of {} leaves "
                                                        "({})",
                                                        limit, limit - made)),
                  std::string::npos)
            << optimizer->outcome();
      }
      if (limit < 13 && c.startsAtTheStart)
      {
        EXPECT_EQ(x, std::vector<double>(6, 0.0)) << "no gradient could be estimated: the run keeps its start";
      }
    }
}

TEST(Optimizer, BoundsHoldEveryEvaluationAndTheOptimumBehindThemLiesOnThem)
{
  // The quadratic's maximum lies at 3 in parameter 3; the bound stops it at 2.
  std::vector<double> const lower = {-5.0, -5.0, -5.0, -5.0, -5.0, -5.0};
  std::vector<double> const upper = {5.0, 5.0, 5.0, 2.0, 5.0, 5.0};
  for (Kind const& kind : allKinds())
  {
    SCOPED_TRACE(kind.name);
    RecordingCost cost(concaveQuadratic(), kind.providesGradient);
    std::unique_ptr<Optimizer> optimizer = kind.create(6);
    optimizer->setCostFunction(&cost);
    optimizer->setBounds(lower, upper);
    // A start beyond a bound is moved onto it.
    std::vector<double> x = {0.0, 0.0, 0.0, 7.0, 0.0, 0.0};

    // The positive code matters as well: an optimum on a bound counts as a normal convergence, not
    // as a failure or a limit.
    EXPECT_GT(optimizer->execute(x), 0);

    for (std::vector<double> const& point : cost.points)
      for (std::size_t i = 0; i < 6; ++i)
      {
        // Finite-difference probes included: on a bound they difference to one side.
        ASSERT_GE(point[i], lower[i]);
        ASSERT_LE(point[i], upper[i]);
      }
    // Here d3 = 2 - 3 = -1, so the coupling moves parameter 2 by +0.5 to 1.0. Clamping the
    // unbounded optimum afterwards would leave it at 0.5, so the next check shows that the bound
    // took part in the search.
    EXPECT_NEAR(x[3], 2.0, 1e-4);
    // With parameter 3 held at 2, parameter 2 follows its coupling: d2 = -0.5 d3 / (2 w2), w2 = 0.5.
    EXPECT_NEAR(x[2], 0.5 + 0.5, 1e-4);
    EXPECT_EQ(cost.points.back(), x);
  }
}

TEST(Optimizer, NothingToOptimiseEvaluatesTheStartOnce)
{
  RecordingCost cost(concaveQuadratic(), false);
  OptimizerXNES optimizer(6, &cost);
  // With nothing selected there is no free parameter to search over. The run still evaluates once,
  // so that the first and the best value are defined and the cost function has seen the start.
  optimizer.setSelection(std::vector<bool>(6, false));
  std::vector<double> x = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};

  EXPECT_EQ(optimizer.execute(x), Optimizer::Success);

  ASSERT_EQ(cost.points.size(), 1u);
  EXPECT_EQ(x, (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
  EXPECT_EQ(optimizer.firstValue(), optimizer.bestValue());

  RecordingCost constant({"constant", [](std::vector<double> const&) { return 4.0; }, nullptr}, false);
  // Dimension zero leads to the same result by another way: there are no parameters at all, and
  // the empty vector is still a valid start.
  OptimizerBFGS empty(0, &constant);
  std::vector<double> none;
  EXPECT_EQ(empty.execute(none), Optimizer::Success);
  EXPECT_EQ(constant.points.size(), 1u);
  EXPECT_EQ(empty.bestValue(), 4.0);
}

TEST(Optimizer, BadRunsAreRefusedWithACodeAndALogLineWithoutEvaluating)
{
  RecordingCost cost(concaveQuadratic(), false);
  struct Case
  {
    std::string description;
    std::function<int()> run;
  };
  OptimizerBFGS noCost(6);
  OptimizerBFGS wrongSize(6, &cost);
  OptimizerXNES nanStart(6, &cost);
  // The capture has to exist before the next line, because the unknown algorithm is reported by
  // the constructor. The object is still created and refuses only when it is executed.
  Log::ScopedCapture constructionCapture;
  OptimizerNL unknownAlgorithm(6, 99, &cost);
  EXPECT_TRUE(constructionCapture.sink().containsText("Unknown NLopt algorithm 99"));
  OptimizerNL tooSmallForNewuoa(1, 26, &cost); // NLOPT_LN_NEWUOA needs two parameters
  std::vector<Case> const cases = {
      {"no cost function",
       [&]
       {
         std::vector<double> x(6);
         return noCost.execute(x);
       }},
      {"wrong vector size",
       [&]
       {
         // One element fewer than the optimizer's dimension of 6. The mismatch is refused instead
         // of the vector being resized.
         std::vector<double> x(5);
         return wrongSize.execute(x);
       }},
      {"non-finite start",
       [&]
       {
         std::vector<double> x(6, std::nan(""));
         return nanStart.execute(x);
       }},
      {"unknown NLopt algorithm",
       [&]
       {
         std::vector<double> x(6);
         return unknownAlgorithm.execute(x);
       }},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.description);
    // A fresh capture for each case, so a message logged by an earlier case cannot satisfy the
    // check for this one.
    Log::ScopedCapture capture;
    EXPECT_EQ(c.run(), Optimizer::InvalidArgs);
    EXPECT_FALSE(capture.sink().records().empty());
  }
  // The refused optimizers that have a cost function share this one, so a single check covers them
  // together.
  EXPECT_TRUE(cost.points.empty());

  // What the library itself refuses comes back as its code, logged, with the start kept.
  Log::ScopedCapture capture;
  // The vector matches the optimizer's dimension of 1, so the size check passes and the refusal
  // comes from NLopt itself.
  std::vector<double> x(1, 0.5);
  EXPECT_EQ(tooSmallForNewuoa.execute(x), Optimizer::InvalidArgs);
  EXPECT_EQ(tooSmallForNewuoa.status(), Optimizer::Failed);
  EXPECT_EQ(x, std::vector<double>(1, 0.5));
  EXPECT_TRUE(cost.points.empty());
  EXPECT_TRUE(capture.sink().containsText("failed"));
}

TEST(Optimizer, ExceptionsOfTheCostFunctionReachTheCallerAndLeaveTheStart)
{
  for (Kind const& kind : allKinds())
  {
    SCOPED_TRACE(kind.name);
    RecordingCost cost(concaveQuadratic(), kind.providesGradient);
    // Throws in the middle of the run, after several points have been evaluated. The exception has
    // to come out of execute() with its type kept, and the caller's vector must not hold a
    // half-finished position.
    cost.onEvaluation = [](int count)
    {
      if (count == 15)
        throw std::runtime_error("out of texture memory");
    };
    std::unique_ptr<Optimizer> optimizer = kind.create(6);
    optimizer->setCostFunction(&cost);
    std::vector<double> x(6, 0.25);
    EXPECT_THROW(optimizer->execute(x), std::runtime_error);
    EXPECT_EQ(x, std::vector<double>(6, 0.25));
  }
}

TEST(Optimizer, SampleModeScansEachSelectedParameterAroundTheStartAndReturnsToIt)
{
  RecordingCost cost(concaveQuadratic({0.0, 0.0, 2.0, 0.0, 0.0, 0.0}), false);
  OptimizerNL optimizer(6, OptimizerNL::Bobyqa, &cost);
  std::vector<bool> selection(6, false);
  selection[2] = true;
  optimizer.setSelection(selection);
  // Five samples over a range of 4 on both sides of the start give a spacing of 8 / 4 = 2, and so
  // the positions -4, -2, 0, 2 and 4.
  optimizer.setMode(Optimizer::Sample, 4.0, 5);
  std::vector<double> x(6, 0.0);

  EXPECT_EQ(optimizer.execute(x), Optimizer::Success);

  std::vector<Optimizer::SampleRecord> const& samples = optimizer.sampleRecords();
  ASSERT_EQ(samples.size(), 5u);
  std::vector<double> const values = {-4.0, -2.0, 0.0, 2.0, 4.0};
  for (std::size_t s = 0; s < 5; ++s)
  {
    EXPECT_EQ(samples[s][0], values[s]);
    EXPECT_EQ(samples[s][1], 2.0);
    // The other parameters sit at their centers, so only the term of parameter 2 remains. At -4 it
    // gives -0.5 * 36 = -18, at 2 it gives 0, and at 4 it gives -2.
    EXPECT_EQ(samples[s][2], -0.5 * (values[s] - 2.0) * (values[s] - 2.0));
  }
  EXPECT_EQ(x, std::vector<double>(6, 0.0));
  EXPECT_EQ(cost.points.back(), x) << "the image state is put back to the start";
  // This is the best sample's value, found at 2.0, and not the value of the returned vector: the
  // start it went back to is worth -0.5 * 4 = -2.
  EXPECT_EQ(optimizer.bestValue(), 0.0);

  // With the fourth argument set, the run ends at the best sample instead of at the start. The
  // vector is still at zero, so the same five positions are scanned again.
  optimizer.setMode(Optimizer::Sample, 4.0, 5, true);
  EXPECT_EQ(optimizer.execute(x), Optimizer::Success);
  EXPECT_EQ(x[2], 2.0);
  EXPECT_EQ(cost.points.back(), x);

  // Evaluate mode costs exactly one evaluation and also drops the records of the earlier scan, so
  // old samples cannot be mistaken for results of this run.
  optimizer.setMode(Optimizer::Evaluate);
  x.assign(6, 1.0);
  std::size_t const before = cost.points.size();
  EXPECT_EQ(optimizer.execute(x), Optimizer::Success);
  EXPECT_EQ(cost.points.size(), before + 1);
  EXPECT_TRUE(optimizer.sampleRecords().empty());
}

TEST(Optimizer, ErrorFunctionsAndTheStudyRecordTheRun)
{
  double distance = 0.0;
  RecordingCost cost(concaveQuadratic(), false);
  // Relies on the point being recorded before the callback runs. The 1.0 is the optimum of
  // parameter 0, so the distance falls from 1 at the start towards 0.
  cost.onEvaluation = [&](int) { distance = std::abs(cost.points.back()[0] - 1.0); };
  CountingError error;
  error.distance = &distance;
  CountingError correspondences;
  correspondences.distance = &distance;
  OptimizerNL optimizer(6, OptimizerNL::Bobyqa, &cost);
  // A tight tolerance, because the final distance is compared with zero to within 1e-6.
  optimizer.setTolerance(1e-8);
  optimizer.setErrorFunction(&error);
  optimizer.setPointCorrespondences(&correspondences);
  optimizer.setRecordStudy(true);
  std::vector<double> const start(6, 0.0);
  std::vector<double> x = start;

  EXPECT_GT(optimizer.execute(x), 0);

  // Preparation happens once per run, not once per evaluation.
  EXPECT_EQ(error.prepared, 1);
  EXPECT_EQ(correspondences.prepared, 1);
  // The two values of the error function come first and the two of the point correspondences
  // follow, so indices 0 and 2 both hold the distance.
  ASSERT_EQ(optimizer.errors().size(), 4u);
  EXPECT_NEAR(optimizer.error(0), 0.0, 1e-6);
  EXPECT_EQ(optimizer.error(1), 7.0);
  EXPECT_EQ(optimizer.error(2), optimizer.error(0));
  EXPECT_EQ(optimizer.error(4), 0.0) << "missing errors read as 0";
  ASSERT_EQ(optimizer.study().size(), 1u);
  OptimizationStudy::Record const& record = optimizer.study().records().front();
  EXPECT_EQ(record.start, start);
  EXPECT_EQ(record.parameters, x);
  EXPECT_EQ(record.evaluations, static_cast<double>(cost.points.size()));
  EXPECT_EQ(record.costBefore, concaveQuadratic().value(start));
  EXPECT_EQ(record.costAfter, optimizer.bestValue());
  // Taken at the start, where parameter 0 is 0 and its distance from 1.0 is 1. Both objects
  // contribute their pair.
  EXPECT_EQ(record.errorsBefore, (std::vector<double>{1.0, 7.0, 1.0, 7.0}));
  EXPECT_EQ(record.errorsAfter, optimizer.errors());

  // Starting over from the same point adds a second record; a new run does not replace the earlier
  // one.
  x = start;
  optimizer.execute(x);
  EXPECT_EQ(optimizer.study().size(), 2u);
  optimizer.study().clear();
  EXPECT_TRUE(optimizer.study().isEmpty());
}

TEST(OptimizationStudy, MergesARunAndItsRestartsIntoOneRecord)
{
  OptimizationStudy study;
  // The fields are start, parameters, evaluations, seconds, cost before, cost after, errors before
  // and errors after. Each record starts where the one before it ended, as a chain of restarts
  // does.
  study.add({{0.0}, {1.0}, 10.0, 0.5, 5.0, 4.0, {}, {}});
  study.add({{1.0}, {2.0}, 20.0, 1.0, 4.0, 3.0, {9.0}, {8.0}});
  study.add({{2.0}, {2.5}, 5.0, 0.25, 3.0, 2.0, {8.0}, {7.0}});
  study.add({{2.5}, {2.6}, 4.0, 0.125, 2.0, 1.5, {7.0}, {6.0}});

  // Joins the records from index 1 to the end. Start, cost and errors before come from the first
  // of them, the result and what follows from it come from the last, and effort is summed: 20 + 5
  // + 4 = 29 evaluations and 1 + 0.25 + 0.125 = 1.375 seconds.
  study.mergeFrom(1);

  ASSERT_EQ(study.size(), 2u);
  EXPECT_EQ(study.records()[0].parameters, std::vector<double>{1.0}) << "records before the run stay as they were";
  OptimizationStudy::Record const& merged = study.records()[1];
  EXPECT_EQ(merged.start, std::vector<double>{1.0});
  EXPECT_EQ(merged.costBefore, 4.0);
  EXPECT_EQ(merged.errorsBefore, std::vector<double>{9.0});
  EXPECT_EQ(merged.parameters, std::vector<double>{2.6});
  EXPECT_EQ(merged.costAfter, 1.5);
  EXPECT_EQ(merged.errorsAfter, std::vector<double>{6.0});
  EXPECT_EQ(merged.evaluations, 29.0);
  EXPECT_EQ(merged.seconds, 1.375);

  // Index 1 is now the last record and index 5 lies past the end, so neither call has anything to
  // join. Merging twice is therefore harmless.
  study.mergeFrom(1);
  study.mergeFrom(5);
  EXPECT_EQ(study.size(), 2u) << "a single record, or none, is left as it is";
}

TEST(Optimizer, RunsReportIterationsOnATaskWithTheProgressText)
{
  for (Kind const& kind : allKinds())
  {
    SCOPED_TRACE(kind.name);
    RecordingCost cost(negatedRosenbrock(), kind.providesGradient);
    std::unique_ptr<Optimizer> optimizer = kind.create(6);
    optimizer->setMaxIterations(40);
    Progress progress;
    optimizer->setProgress(&progress);
    optimizer->setProgressText("Registering...");
    optimizer->setCostFunction(&cost);
    std::vector<Progress::TaskState> seen;
    cost.onEvaluation = [&](int)
    {
      std::vector<Progress::TaskState> tasks = progress.tasks();
      // In the callback a fatal assertion leaves only the lambda, so the run continues. It also
      // guards the call to front() on the next line.
      ASSERT_EQ(tasks.size(), 1u);
      seen.push_back(tasks.front());
    };
    std::vector<double> x(6, 0.0);
    optimizer->execute(x);

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().description, "Registering...");
    EXPECT_EQ(seen.front().numSteps, 40);
    EXPECT_EQ(seen.front().currentStep, 0);
    // The last evaluation may come before or after its iteration is counted, so the task may lag
    // by one step but not run ahead.
    EXPECT_GE(seen.back().currentStep, optimizer->numberOfIterations() - 1);
    EXPECT_LE(seen.back().currentStep, optimizer->numberOfIterations());

    // Without reporting no task is opened.
    optimizer->setReportProgress(false);
    seen.clear();
    // Replaces the earlier callback, which expects exactly one open task and would fail now that
    // none is opened.
    cost.onEvaluation = [&](int) { EXPECT_TRUE(progress.tasks().empty()); };
    optimizer->execute(x);
  }
}

TEST(Optimizer, ARunLimitedByEvaluationsStepsItsTaskByThemAndWithBothLimitsByTheNearerEnd)
{
  struct Limits
  {
    char const* name;
    int iterations;
    int evaluations;
    // With an iteration limit this is that limit, otherwise the evaluation limit. In the second
    // case 600 steps stand for 60 evaluations, so each evaluation is worth ten steps.
    int steps; ///< of the task
  };
  // Optimisers that evaluate several times per iteration (line searches, estimated gradients) would otherwise
  // leave the bar at 0 % against an evaluation limit.
  for (Limits const& limits : {Limits{"evaluations only", 0, 60, 60}, Limits{"both", 600, 60, 600}})
    for (Kind const& kind : allKinds())
    {
      SCOPED_TRACE(std::string(limits.name) + ", " + kind.name);
      RecordingCost cost(negatedRosenbrock(), kind.providesGradient);
      std::unique_ptr<Optimizer> optimizer = kind.create(6);
      optimizer->setMaxIterations(limits.iterations);
      optimizer->setMaxEvaluations(limits.evaluations);
      Progress progress;
      optimizer->setProgress(&progress);
      optimizer->setCostFunction(&cost);
      std::vector<Progress::TaskState> seen;
      // Keeps a copy of the task as it stands during each evaluation, so the index in this list
      // equals the number of evaluations already finished.
      cost.onEvaluation = [&](int) { seen.push_back(progress.tasks().at(0)); };
      std::vector<double> x(6, 0.0);
      optimizer->execute(x);

      ASSERT_FALSE(seen.empty());
      for (std::size_t k = 0; k < seen.size(); ++k)
      {
        EXPECT_EQ(seen[k].numSteps, limits.steps);
        // During evaluation k + 1 the task shows the k made before it, scaled to its steps.
        EXPECT_GE(seen[k].currentStep, static_cast<int>(k) * limits.steps / limits.evaluations) << "evaluation " << k;
      }
    }
}

TEST(Optimizer, XnesRunsWithEqualSeedsAreEqual)
{
  // Builds a new cost and optimizer for each call, so the seed is the only thing that can differ
  // between two runs. Returning all points compares the whole path and not just the end.
  auto run = [](std::uint64_t seed)
  {
    RecordingCost cost(negatedRosenbrock(), false);
    OptimizerXNES optimizer(6, &cost);
    optimizer.setSeed(seed);
    optimizer.setMaxIterations(50);
    std::vector<double> x(6, 0.0);
    optimizer.execute(x);
    return cost.points;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

TEST(Optimizer, ConfigurationCarriesEverySetting)
{
  OptimizerXNES source(3, nullptr, {"a", "b", "c"});
  source.setMinimize(true);
  source.setStepSizes({0.3, 0.3, 30.0});
  source.setBounds({-1.0, -2.0, -3.0}, {1.0, 2.0, 3.0});
  source.setSelection({true, false, true});
  source.setTolerance(0.05);
  source.setMaxIterations(100);
  source.setUpdateSpeed(0.2);
  source.setProgressText("Registering...");
  source.setMode(Optimizer::Sample, 2.5, 21);
  Properties properties;
  source.configuration(&properties);
  // The -1 is the fallback for a missing entry, so a type that was not written would show up here.
  EXPECT_EQ(properties.paramOr("type", -1), source.type());

  // Starts with no parameters, so the dimension, the names and the per-parameter lists have to
  // come from the configuration.
  OptimizerXNES target(0);
  target.configure(&properties);

  EXPECT_EQ(target.dimension(), 3);
  EXPECT_EQ(target.parameterNames(), source.parameterNames());
  EXPECT_TRUE(target.minimize());
  EXPECT_EQ(target.stepSizes(), source.stepSizes());
  EXPECT_EQ(target.lowerBounds(), source.lowerBounds());
  EXPECT_EQ(target.upperBounds(), source.upperBounds());
  EXPECT_EQ(target.selection(), source.selection());
  EXPECT_EQ(target.tolerance(), 0.05);
  EXPECT_EQ(target.maxIterations(), 100);
  EXPECT_EQ(target.updateSpeed(), 0.2);
  EXPECT_EQ(target.progressText(), "Registering...");
  EXPECT_EQ(target.mode(), Optimizer::Sample);
  EXPECT_EQ(target.sampleRange(), 2.5);
  EXPECT_EQ(target.sampleCount(), 21);
}

TEST(Optimizer, PerParameterSettingsDefaultBeyondTheirListsAndRefuseNonsense)
{
  OptimizerBFGS optimizer(4);
  optimizer.setStepSize(2.0);
  // The list covers parameter 0 only. The others fall back to the common step size, which is why
  // parameter 5 reads 2.0.
  optimizer.setStepSizes({0.5});
  // One number gives symmetric bounds to the four parameters that exist now. The order matters:
  // parameters 4 and 5, added by setDimension(6) below, stay unbounded.
  optimizer.setBounds(10.0);
  optimizer.setSelection({false});
  optimizer.setDimension(6);
  EXPECT_EQ(optimizer.stepSizeOf(0), 0.5);
  EXPECT_EQ(optimizer.stepSizeOf(5), 2.0);
  EXPECT_EQ(optimizer.lowerBoundOf(3), -10.0);
  EXPECT_EQ(optimizer.upperBoundOf(3), 10.0);
  EXPECT_EQ(optimizer.upperBoundOf(4), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(optimizer.isSelected(0));
  EXPECT_TRUE(optimizer.isSelected(5));

  Log::ScopedCapture capture;
  // Six refused calls follow: a zero step in a list, a negative step, bounds of unequal length, a
  // lower bound above its upper one, a negative dimension and an unknown mode. Each one logs a
  // single line.
  optimizer.setStepSizes({1.0, 0.0});
  optimizer.setStepSize(-1.0);
  optimizer.setBounds({0.0, 1.0}, {1.0});
  optimizer.setBounds({2.0}, {1.0});
  optimizer.setDimension(-1);
  optimizer.setMode(7);
  EXPECT_EQ(capture.sink().records().size(), 6u);
  // A refused list is dropped as a whole. Its valid first entry of 1.0 is not taken over, and the
  // previous settings stay in force.
  EXPECT_EQ(optimizer.stepSizes(), std::vector<double>{0.5});
  EXPECT_EQ(optimizer.stepSize(), 2.0);
  EXPECT_EQ(optimizer.lowerBoundOf(0), -10.0);
  EXPECT_EQ(optimizer.dimension(), 6);
  EXPECT_EQ(optimizer.mode(), Optimizer::Optimize);
}

TEST(Optimizer, TheOutcomeTellsHowTheLastRunEndedInWords)
{
  RecordingCost cost(concaveQuadratic(), false);
  OptimizerNL optimizer(6, OptimizerNL::Bobyqa, &cost);
  EXPECT_EQ(optimizer.outcome(), "not run");

  std::vector<double> x(6, 0.0);
  int const code = optimizer.execute(x);
  ASSERT_GT(code, 0);
  // The expected text is built from the optimizer's own getters, because the duration and the
  // evaluation count are not known in advance.
  EXPECT_EQ(optimizer.outcome(),
            fmt::format("{} (code {}) after {} evaluations in {:.3g} s, value {:.6g} -> {:.6g}",
                        Optimizer::resultDescription(code), code, optimizer.numberOfEvaluations(),
                        optimizer.runSeconds(), optimizer.firstValue(), optimizer.bestValue()));
  EXPECT_GT(optimizer.runSeconds(), 0.0);

  // A refused run names its reason and evaluated nothing to tell about.
  Log::ScopedCapture capture;
  std::vector<double> nan(6, std::nan(""));
  EXPECT_EQ(optimizer.execute(nan), Optimizer::InvalidArgs);
  EXPECT_EQ(optimizer.outcome(),
            "invalid arguments: the settings, the bounds or the start were refused (code -2): Parameter 0 starts at nan");
  // The refused run resets the duration, so the time of the successful run before it is not
  // reported again.
  EXPECT_EQ(optimizer.runSeconds(), 0.0);

  // What NLopt refuses by itself keeps its code.
  OptimizerNL tooSmallForNewuoa(1, 26, &cost);
  std::vector<double> one(1, 0.5);
  EXPECT_EQ(tooSmallForNewuoa.execute(one), Optimizer::InvalidArgs);
  EXPECT_TRUE(tooSmallForNewuoa.outcome().starts_with("invalid arguments: ")) << tooSmallForNewuoa.outcome();
  EXPECT_NE(tooSmallForNewuoa.outcome().find("(code -2)"), std::string::npos) << tooSmallForNewuoa.outcome();
}

TEST(Optimizer, EveryResultCodeHasItsOwnWords)
{
  // A set merges equal texts, so two codes that share a description would make the count below
  // fall short.
  std::set<std::string> descriptions;
  // NLopt's codes run from -5 to 6. Without the unused 0 that is eleven, and LineSearchFailed,
  // which lies outside this range, makes the twelfth.
  for (int code = Optimizer::ForcedStop; code <= Optimizer::TimeLimitReached; ++code)
    if (code != 0)
      descriptions.insert(Optimizer::resultDescription(code));
  descriptions.insert(Optimizer::resultDescription(Optimizer::LineSearchFailed));
  EXPECT_EQ(descriptions.size(), 12u);
  EXPECT_FALSE(descriptions.contains("unknown result"));
  EXPECT_EQ(Optimizer::resultDescription(0), "unknown result");
  EXPECT_EQ(Optimizer::resultDescription(Optimizer::Success), "converged");
}

TEST(Optimizer, TheRunsTaskShowsTheEvaluationsAndTheBestValueSoFar)
{
  for (Kind const& kind : allKinds())
  {
    SCOPED_TRACE(kind.name);
    RecordingCost cost(negatedRosenbrock(), kind.providesGradient);
    std::unique_ptr<Optimizer> optimizer = kind.create(2);
    optimizer->setMaxIterations(30);
    Progress progress;
    optimizer->setProgress(&progress);
    optimizer->setCostFunction(&cost);
    std::vector<std::string> details;
    progress.tasksChanged.connect(
        [&]
        {
          // Skips empty details and repeats, so the last entry kept is the final text of the task
          // even if the signal fires again once the task has closed.
          if (std::string detail = progress.detail(); !detail.empty() && (details.empty() || details.back() != detail))
            details.push_back(std::move(detail));
        });
    std::vector<double> x(2, 0.0);
    optimizer->execute(x);
    ASSERT_FALSE(details.empty());
    // The text has to agree with the final counters. A detail that was last updated before the
    // closing evaluation would show a count that is too low.
    EXPECT_EQ(details.back(), fmt::format("{} evaluations, value {:.6g}", optimizer->numberOfEvaluations(),
                                          optimizer->bestValue()))
        << "the closing task tells the whole run";
  }
}

TEST(Optimizer, TheTypeInTheConfigurationCarriesItsNameAndTheValidRange)
{
  // Covers both ends of NLopt's local and global algorithms as well as the two optimizers with
  // codes of their own, since the factory creates all of them from one number.
  for (int type : {34, 0, 44, 45}) // BOBYQA, DIRECT, BFGS, XNES
  {
    std::unique_ptr<Optimizer> optimizer = OptimizerFactory::create(type, 6);
    Properties tree;
    optimizer->configuration(&tree);
    EXPECT_EQ(tree.paramOr("type", -1), type);
    EXPECT_EQ(tree.paramAttribute("type", "meaning"), optimizer->name());
    EXPECT_EQ(tree.paramAttribute("type", "min"), "0");
    // Attributes are stored as text, so the number is converted first. Taking the last entry as
    // the maximum relies on types() being in ascending order.
    EXPECT_EQ(tree.paramAttribute("type", "max"), std::to_string(OptimizerFactory::types().back()));
  }
}
