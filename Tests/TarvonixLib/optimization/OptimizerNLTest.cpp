// SPDX-License-Identifier: Apache-2.0
#include "../OptimizerTestSupport.h"

#include "Support/ScopedLogLevel.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

using namespace Tarvonix;
using namespace Tarvonix::OptimizerTest;

TEST(OptimizerNL, AlgorithmNumbersAreNLoptsOwn)
{
  EXPECT_NE(OptimizerNL::algorithmName(OptimizerNL::Bobyqa).find("BOBYQA"), std::string::npos);
  EXPECT_NE(OptimizerNL::algorithmName(OptimizerNL::Direct).find("DIRECT"), std::string::npos);
  EXPECT_TRUE(OptimizerNL::isGlobal(OptimizerNL::Direct));
  EXPECT_FALSE(OptimizerNL::isGlobal(OptimizerNL::Bobyqa));
  EXPECT_FALSE(OptimizerNL::usesGradient(OptimizerNL::Bobyqa));
  EXPECT_TRUE(OptimizerNL::usesGradient(11)); // NLOPT_LD_LBFGS
  EXPECT_FALSE(OptimizerNL::isValidAlgorithm(OptimizerNL::numberOfAlgorithms()));
  EXPECT_TRUE(OptimizerNL::algorithmName(-1).empty());
}

TEST(OptimizerNL, GlobalAlgorithmsAreTheDirectStogoCrsMlslIsresEschAndAgsFamilies)
{
  // NLopt's numbers (nlopt.h): DIRECT variants 0-7, StoGO 8-9, CRS2 19, MLSL 20-23, ISRES 35, MLSL with a
  // sub-optimiser 38-39, ESCH 42, AGS 43; every other number is a local algorithm or none.
  std::set<int> const global{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 19, 20, 21, 22, 23, 35, 38, 39, 42, 43};
  for (int algorithm = -1; algorithm <= OptimizerNL::numberOfAlgorithms(); ++algorithm)
    EXPECT_EQ(OptimizerNL::isGlobal(algorithm), global.contains(algorithm)) << "algorithm " << algorithm;
}

TEST(OptimizerNL, EveryAlgorithmThatDrawsRandomNumbersRepeatsItsRunWithTheSameSeed)
{
  // PRAXIS perturbs its axes at random like the stochastic global searches: a run repeated with the same seed in one
  // process (where NLopt's generator goes on from the run before) evaluates the same points.
  for (int const algorithm : {12, 19, 35, 42}) // LN_PRAXIS, GN_CRS2_LM, GN_ISRES, GN_ESCH
  {
    if (!OptimizerNL::isAvailable(algorithm))
      continue;
    SCOPED_TRACE(OptimizerNL::algorithmIdentifier(algorithm));
    std::vector<std::vector<std::vector<double>>> runs;
    for (int run = 0; run < 2; ++run)
    {
      RecordingCost cost(negatedRosenbrock(), false);
      OptimizerNL optimizer(6, algorithm, &cost);
      optimizer.setMaxEvaluations(3000);
      optimizer.setTolerance(1e-8);
      optimizer.setSeed(7);
      std::vector<double> x(6, 0.0);
      optimizer.execute(x);
      runs.push_back(cost.points);
    }
    EXPECT_EQ(runs[0], runs[1]);
  }
}

TEST(OptimizerNL, GlobalSearchWithoutBoundsSearchesTheBoxOfStepSizesAroundTheStart)
{
  // A small hill next to the start and the highest one farther away, inside start ± 10 steps.
  Function twoHills{"two hills",
                    [](std::vector<double> const& x)
                    {
                      double const near = (x[0] - 0.5) * (x[0] - 0.5) + (x[1] - 0.5) * (x[1] - 0.5);
                      double const far = (x[0] - 6.0) * (x[0] - 6.0) + (x[1] + 4.0) * (x[1] + 4.0);
                      return std::exp(-near) + 2.0 * std::exp(-far / 4.0);
                    },
                    nullptr};
  RecordingCost cost(twoHills, false);
  OptimizerNL optimizer(2, OptimizerNL::Direct, &cost);
  optimizer.setStepSizes({1.0, 0.5});
  optimizer.setMaxEvaluations(3000);
  optimizer.setTolerance(1e-5);
  std::vector<double> x = {1.0, -1.0};

  EXPECT_GT(optimizer.execute(x), 0);

  EXPECT_NEAR(x[0], 6.0, 1e-2);
  EXPECT_NEAR(x[1], -4.0, 1e-2);
  for (std::vector<double> const& point : cost.points)
  {
    ASSERT_LE(std::abs(point[0] - 1.0), 10.0 * 1.0);
    ASSERT_LE(std::abs(point[1] + 1.0), 10.0 * 0.5);
  }
  EXPECT_EQ(cost.points.front(), (std::vector<double>{1.0, -1.0})) << "DIRECT starts at the centre of the box";
  EXPECT_EQ(cost.points.back(), x);

  // Bounds that are given are used as they are: this box holds only the side of the small hill.
  cost.points.clear();
  optimizer.setBounds({0.0, -5.0}, {2.0, 0.0});
  x = {1.0, -1.0};
  optimizer.execute(x);
  EXPECT_NEAR(x[0], 0.5, 1e-2);
  EXPECT_NEAR(x[1], 0.0, 1e-2);
  for (std::vector<double> const& point : cost.points)
    ASSERT_TRUE(point[0] >= 0.0 && point[0] <= 2.0 && point[1] >= -5.0 && point[1] <= 0.0);
}

TEST(OptimizerNL, GradientAlgorithmsEstimateAMissingGradient)
{
  RecordingCost cost(concaveQuadratic(), false);
  OptimizerNL optimizer(6, 11, &cost); // NLOPT_LD_LBFGS
  optimizer.setTolerance(1e-10);
  std::vector<double> x(6, 0.0);

  EXPECT_GT(optimizer.execute(x), 0);

  std::vector<double> const center = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0};
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(x[i], center[i], 1e-5);
  EXPECT_EQ(cost.points.back(), x);
}

namespace
{
  /// The negated Rosenbrock function whose gradient turns wrong (uphill) on the evaluations after `rightEvaluations`
  /// up to `lastWrong` (the last counted in `evaluations`), as a cost with small jumps misleads a line search.
  Function misledRosenbrock(int rightEvaluations, int lastWrong, int& evaluations)
  {
    Function const rosenbrock = negatedRosenbrock();
    return {"misled Rosenbrock", rosenbrock.value,
            [=, &evaluations](std::vector<double> const& x)
            {
              std::vector<double> g = rosenbrock.gradient(x);
              ++evaluations;
              if (evaluations > rightEvaluations && evaluations <= lastWrong)
                for (double& component : g)
                  component = -component;
              return g;
            }};
  }
} // namespace

TEST(OptimizerNL, AGradientSearchThatFindsNothingBetterThanItsStartKeepsItAndSaysSo)
{
  // L-BFGS reports a misled line search as NLopt's failure. Where the gradient is wrong from the start, no point along
  // it is better: the start is the result, named for what ended the search (the caller tells an optimum from a stall).
  int evaluations = 0;
  RecordingCost cost(misledRosenbrock(0, std::numeric_limits<int>::max(), evaluations), true);
  OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
  optimizer.setTolerance(1e-10);
  std::vector<double> const start = {-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
  std::vector<double> x = start;
  EXPECT_EQ(optimizer.execute(x), Optimizer::LineSearchFailed);
  EXPECT_EQ(optimizer.status(), Optimizer::Unfinished);
  EXPECT_EQ(x, start);
  EXPECT_NE(optimizer.outcome().find("no point along the gradient was better than the start"), std::string::npos)
      << optimizer.outcome();
}

TEST(OptimizerNL, AGradientSearchHasConvergedWhenAWholeFreshSearchFromItsBestPointGainsNothing)
{
  // The gradient turns wrong at the 11th evaluation and stays wrong: the first search gains, then its line search
  // gives up. A fresh search from the best point (known, not evaluated again) follows the same wrong gradient and
  // finds nothing better there: as far as a line search resolves, the search has converged, at its best point.
  for (double const functionTolerance : {0.0, 1e-5})
  {
    SCOPED_TRACE(functionTolerance);
    int evaluations = 0;
    RecordingCost cost(misledRosenbrock(10, std::numeric_limits<int>::max(), evaluations), true);
    OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
    optimizer.setTolerance(1e-10);
    optimizer.setFunctionTolerance(functionTolerance);
    std::vector<double> x = {-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
    Testing::ScopedLogLevel const infoLines(Log::Info);
    Log::ScopedCapture capture;
    int const code = optimizer.execute(x);
    EXPECT_EQ(code, functionTolerance > 0.0 ? Optimizer::FunctionToleranceReached
                                            : Optimizer::ParameterToleranceReached);
    EXPECT_EQ(optimizer.status(), Optimizer::Converged);
    EXPECT_GT(optimizer.bestValue(), optimizer.firstValue());
    EXPECT_EQ(negatedRosenbrock().value(x), optimizer.bestValue()) << "the result is the best point";
    EXPECT_TRUE(capture.sink().containsText("the line search found no better point after"));
    EXPECT_NE(optimizer.outcome().find("a whole fresh search from the best point along the gradient found no better "
                                       "point, as far as its line search resolves (1 fresh search in all)"),
              std::string::npos)
        << optimizer.outcome();
    // Once when found, once at the end since this cost function cannot place its result without evaluating it: the
    // fresh search starts there from the value and gradient kept.
    EXPECT_EQ(std::count(cost.points.begin(), cost.points.end(), x), 2);
    EXPECT_EQ(cost.points.back(), x);
  }
}

TEST(OptimizerNL, OneShortStepEndsNoGradientSearch)
{
  // One gradient, at the 17th evaluation, is a thousand times its size, as a cost with jumps misleads a search: the
  // trial step along it lands far off, and the line search falls back to a step that gains and moves next to
  // nothing. NLopt's function tolerance, or its parameter tolerance, judged on that one step, ended its search far
  // from the optimum (at -5.25, where the optimum is 0). Judged over its last improvements, the search goes on to the
  // optimum, twice alike to the bit.
  struct Case
  {
    char const* name;
    double tolerance;
    double functionTolerance;
  };
  Case const cases[] = {{"function tolerance", 1e-10, 1e-5}, {"parameter tolerance", 1e-3, 0.0}};
  Function const rosenbrock = negatedRosenbrock();
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<double> results[2];
    for (std::vector<double>& x : results)
    {
      int evaluations = 0;
      Function const overgrown{"Rosenbrock with one overgrown gradient", rosenbrock.value,
                               [&](std::vector<double> const& point)
                               {
                                 std::vector<double> g = rosenbrock.gradient(point);
                                 if (++evaluations == 17)
                                   for (double& component : g)
                                     component *= 1e3;
                                 return g;
                               }};
      RecordingCost cost(overgrown, true);
      OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
      optimizer.setTolerance(c.tolerance);
      optimizer.setFunctionTolerance(c.functionTolerance);
      x = {-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
      EXPECT_GT(optimizer.execute(x), 0) << optimizer.outcome();
      EXPECT_EQ(optimizer.status(), Optimizer::Converged) << optimizer.outcome();
      for (double const xi : x)
        EXPECT_NEAR(xi, 1.0, 1e-2) << optimizer.outcome();
    }
    EXPECT_EQ(results[0], results[1]) << "the same run twice ends at the same point";
  }
}

TEST(OptimizerNL, ASlowGradientSearchHasConvergedWhenItsImprovementsGainOrMoveTooLittleOnAverage)
{
  // 1 + Σ x⁴ flattens towards its minimum at 0: each step of L-BFGS gains a share of what is left, never all of it.
  // A round ends where ten improvements in a row gained less than the function tolerance of the value on average, or,
  // without one, moved no parameter by its tolerance on average; a fresh round from the best point then confirms it.
  struct Case
  {
    char const* name;
    double tolerance;
    double functionTolerance;
    int code;
    char const* verdict;
    double within; ///< how near 0 the result is: where ten steps gain or move so little
  };
  Case const cases[] = {
      {"function tolerance", 1e-10, 1e-4, Optimizer::FunctionToleranceReached,
       "its last 10 improvements gained less than the function tolerance on average after", 0.1},
      {"parameter tolerance", 1e-2, 0.0, Optimizer::ParameterToleranceReached,
       "its last 10 improvements moved less than the parameter tolerance on average after", 0.2},
  };
  Function const quartic{"1 + sum of fourth powers",
                         [](std::vector<double> const& x)
                         {
                           double value = 1.0;
                           for (double const xi : x)
                             value += xi * xi * xi * xi;
                           return value;
                         },
                         [](std::vector<double> const& x)
                         {
                           std::vector<double> g(x.size());
                           for (std::size_t i = 0; i < x.size(); ++i)
                             g[i] = 4.0 * x[i] * x[i] * x[i];
                           return g;
                         }};
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    RecordingCost cost(quartic, true);
    OptimizerNL optimizer(3, OptimizerNL::Lbfgs, &cost);
    optimizer.setMinimize(true);
    optimizer.setTolerance(c.tolerance);
    optimizer.setFunctionTolerance(c.functionTolerance);
    std::vector<double> x = {2.0, -1.5, 1.0};
    Testing::ScopedLogLevel const infoLines(Log::Info);
    Log::ScopedCapture capture;
    EXPECT_EQ(optimizer.execute(x), c.code) << optimizer.outcome();
    EXPECT_TRUE(capture.sink().containsText(c.verdict)) << optimizer.outcome();
    EXPECT_EQ(optimizer.status(), Optimizer::Converged);
    for (double const xi : x)
      EXPECT_LT(std::abs(xi), c.within);
  }
}

TEST(OptimizerNL, AFunctionToleranceFromTheValueOriginFollowsTheDifferenceWhateverItsUnits)
{
  // 1 − s · Rosenbrock, as SSD scores 1 − a mean difference: with the origin at 1 the tolerance follows the
  // difference, and the search reaches the optimum at s = 1e-6, 1 and 1e6 alike. Measured from 0, the 1 hides the
  // difference at s = 1e-6: every step gains less than the tolerance of 1.
  Function const rosenbrock = negatedRosenbrock();
  auto const run = [&](double scale, double origin)
  {
    Function const scaled{"1 - s times Rosenbrock",
                          [&, scale](std::vector<double> const& x) { return 1.0 + scale * rosenbrock.value(x); },
                          [&, scale](std::vector<double> const& x)
                          {
                            std::vector<double> g = rosenbrock.gradient(x);
                            for (double& component : g)
                              component *= scale;
                            return g;
                          }};
    RecordingCost cost(scaled, true);
    OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
    optimizer.setTolerance(1e-10);
    optimizer.setFunctionTolerance(1e-5);
    optimizer.setValueOrigin(origin);
    std::vector<double> x = {-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
    optimizer.execute(x);
    double farthest = 0.0;
    for (double const xi : x)
      farthest = std::max(farthest, std::abs(xi - 1.0));
    return farthest;
  };
  for (double const scale : {1e-6, 1.0, 1e6})
    EXPECT_LT(run(scale, 1.0), 1e-2) << scale;
  EXPECT_GT(run(1e-6, 0.0), 0.1) << "measured from 0, the search ends far from the optimum";
}

TEST(OptimizerNL, TheFirstTrialStepOfAGradientSearchIsAStepSizeWhateverTheUnitsOfTheCost)
{
  // NLopt's L-BFGS tries the raw negative gradient first: a step of the cost's units, a millionth of the parameters'
  // scale or a million of it. The search sees the cost scaled so that its first trial moves the parameter the
  // gradient moves most by its step size, and then follows the same points whatever the cost's units.
  std::vector<std::vector<double>> firstTrials;
  std::vector<std::vector<double>> results;
  for (double const scale : {1e-8, 1.0, 1e8})
  {
    SCOPED_TRACE(scale);
    Function const quadratic = concaveQuadratic();
    Function const scaled{"scaled quadratic", [&](std::vector<double> const& x) { return scale * quadratic.value(x); },
                          [&](std::vector<double> const& x)
                          {
                            std::vector<double> g = quadratic.gradient(x);
                            for (double& component : g)
                              component *= scale;
                            return g;
                          }};
    RecordingCost cost(scaled, true);
    OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
    optimizer.setStepSizes({0.5, 0.5, 0.5, 2.0, 0.5, 0.5});
    optimizer.setTolerance(1e-6);
    optimizer.setFunctionTolerance(1e-10);
    std::vector<double> x(6, 0.0);
    EXPECT_GT(optimizer.execute(x), 0) << optimizer.outcome();
    ASSERT_GE(cost.points.size(), 2u);
    double most = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      most = std::max(most, std::abs(cost.points[1][i]) / optimizer.stepSizeOf(static_cast<int>(i)));
    EXPECT_NEAR(most, 1.0, 1e-12) << "the first trial moves a parameter by its step size";
    firstTrials.push_back(cost.points[1]);
    results.push_back(x);
  }
  for (std::size_t k = 1; k < firstTrials.size(); ++k)
    for (std::size_t i = 0; i < 6; ++i)
    {
      EXPECT_NEAR(firstTrials[k][i], firstTrials[0][i], 1e-12);
      EXPECT_NEAR(results[k][i], results[0][i], 1e-6);
    }
}

TEST(OptimizerNL, AGradientSearchKeepsToItsEvaluationLimitAndSaysTheLimitEndedIt)
{
  // NLopt's L-BFGS finishes the line search it is in after a forced stop. Whatever evaluation the limit falls on (in
  // a line search, in a search resumed after a failed one), the search evaluates the cost no more often than the
  // limit allows and names the limit; the best point is evaluated last, within the limit, since this cost function
  // cannot place a point without evaluating it.
  for (int const limit : {3, 8, 11, 12, 13, 17, 20, 24, 31})
  {
    SCOPED_TRACE(limit);
    int evaluations = 0;
    RecordingCost cost(misledRosenbrock(10, 14, evaluations), true);
    OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
    optimizer.setTolerance(1e-10);
    optimizer.setMaxEvaluations(limit);
    std::vector<double> x = {-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
    EXPECT_EQ(optimizer.execute(x), Optimizer::LimitReached) << optimizer.outcome();
    EXPECT_LE(cost.points.size(), static_cast<std::size_t>(limit));
    EXPECT_GE(cost.points.size(), static_cast<std::size_t>(limit) - 1);
    EXPECT_EQ(optimizer.numberOfEvaluations(), static_cast<int>(cost.points.size()));
    EXPECT_EQ(optimizer.limitReached(), fmt::format("stopped at the limit of {} evaluations", limit));
    EXPECT_EQ(cost.points.back(), x) << "the last evaluation is the result's";
  }
}

TEST(OptimizerNL, AGradientSearchThatGainsRoundOffStartsNoFreshSearch)
{
  // 1e8 less a bowl of depth 1e-8 at the start: the whole way to the top gains one unit in the last place of the
  // value (1.49e-8), which a search that starts at its optimum finds as well. It is no gain to go on for.
  std::vector<double> const top = {0.5, -0.25};
  Function const flat{"1e8 less a bowl of 1e-8",
                      [top](std::vector<double> const& x)
                      {
                        double const d0 = x[0] - top[0];
                        double const d1 = x[1] - top[1];
                        return 1e8 - 1e-8 * (d0 * d0 + d1 * d1);
                      },
                      [top](std::vector<double> const& x)
                      { return std::vector<double>{-2e-8 * (x[0] - top[0]), -2e-8 * (x[1] - top[1])}; }};
  std::vector<double> x = {1.5, -0.25};
  ASSERT_EQ(flat.value(x), std::nextafter(1e8, 0.0)) << "the start lies one unit in the last place below the top";
  RecordingCost cost(flat, true);
  OptimizerNL optimizer(2, OptimizerNL::Lbfgs, &cost);
  optimizer.setTolerance(1e-12);
  Testing::ScopedLogLevel const infoLines(Log::Info);
  Log::ScopedCapture capture;
  optimizer.execute(x);
  EXPECT_FALSE(capture.sink().containsText("going on from the best point")) << optimizer.outcome();
  EXPECT_LE(optimizer.numberOfEvaluations(), 10) << optimizer.outcome();
}
