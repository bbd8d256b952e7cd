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

TEST(OptimizerNL, AGradientSearchWhoseLineSearchFailsKeepsItsBestPointAndSaysHowFarItGot)
{
  // L-BFGS reports a misled line search as NLopt's failure. The best point is the result, named for what ended the
  // run (the line search found no better point) with how far from converged it stopped; when the gradient is wrong
  // from the start, that best point is the start.
  Function const rosenbrock = negatedRosenbrock();
  for (int const rightEvaluations : {10, 0})
  {
    SCOPED_TRACE(rightEvaluations);
    int evaluations = 0;
    RecordingCost cost(misledRosenbrock(rightEvaluations, std::numeric_limits<int>::max(), evaluations), true);
    OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
    optimizer.setTolerance(1e-10);
    std::vector<double> const start = {-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
    std::vector<double> x = start;
    int const code = optimizer.execute(x);
    EXPECT_EQ(code, Optimizer::LineSearchFailed);
    EXPECT_EQ(optimizer.status(), Optimizer::Unfinished);
    EXPECT_NE(optimizer.outcome().find("line search found no better point"), std::string::npos) << optimizer.outcome();
    EXPECT_EQ(rosenbrock.value(x), optimizer.bestValue()) << "the result is the best point";
    if (rightEvaluations > 0)
    {
      EXPECT_GT(optimizer.bestValue(), optimizer.firstValue());
      // Resumed from its best point, the search follows the same wrong gradient and finds nothing better there.
      EXPECT_NE(optimizer.outcome().find("resumed 1 time from its best point along the gradient, the last search found "
                                         "no better point there"),
                std::string::npos)
          << optimizer.outcome();
    }
    else
    {
      EXPECT_EQ(x, start);
      EXPECT_NE(optimizer.outcome().find("no point along the gradient was better than the start"), std::string::npos)
          << optimizer.outcome();
    }
  }
}

TEST(OptimizerNL, AGradientSearchGoesOnFromItsBestPointAfterAFailedLineSearchAndReachesTheOptimum)
{
  // The first search is misled from its 11th evaluation until its line search gives up, as the search of a free-form
  // level once was after a dozen evaluations, far from its optimum; the gradient is right again afterwards. A new
  // search from the best point, without the memory of the misled one, reaches the optimum, and twice alike to the bit.
  std::vector<double> const start = {-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
  std::size_t firstResumed = 0;
  {
    int evaluations = 0;
    RecordingCost cost(misledRosenbrock(10, std::numeric_limits<int>::max(), evaluations), true);
    OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
    optimizer.setTolerance(1e-10);
    std::vector<double> x = start;
    optimizer.execute(x);
    // The resumed search starts where the misled one found its best point.
    for (std::size_t i = 11; i < cost.points.size() && firstResumed == 0; ++i)
      if (std::find(cost.points.begin(), cost.points.begin() + static_cast<std::ptrdiff_t>(i), cost.points[i]) !=
          cost.points.begin() + static_cast<std::ptrdiff_t>(i))
        firstResumed = i;
    ASSERT_NE(firstResumed, 0u) << "no search started again at a point evaluated before";
    EXPECT_GT(cost.points.size(), firstResumed);
  }
  std::vector<double> results[2];
  for (std::vector<double>& x : results)
  {
    int evaluations = 0;
    RecordingCost cost(misledRosenbrock(10, static_cast<int>(firstResumed), evaluations), true);
    OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
    optimizer.setTolerance(1e-10);
    x = start;
    Testing::ScopedLogLevel const infoLines(Log::Info);
    Log::ScopedCapture capture;
    EXPECT_GT(optimizer.execute(x), 0) << optimizer.outcome();
    EXPECT_TRUE(capture.sink().containsText(
        fmt::format("{}: the line search found no better point after {} evaluations", optimizer.name(), firstResumed)));
    for (double const xi : x)
      EXPECT_NEAR(xi, 1.0, 1e-4);
  }
  EXPECT_EQ(results[0], results[1]) << "the same run twice ends at the same point";
}

TEST(OptimizerNL, AGradientSearchWhoseStepFallsShortOfTheFunctionToleranceOnceGoesOnToTheOptimum)
{
  // One gradient, at the 12th evaluation, is a thousand times its size: the trial step along it lands far off, the
  // line search falls back to a step that gains next to nothing, and NLopt's function tolerance, judged on that one
  // step, ends the search far from the optimum. It goes on from its best point instead and reaches the optimum,
  // twice alike to the bit.
  Function const rosenbrock = negatedRosenbrock();
  std::vector<double> results[2];
  for (std::vector<double>& x : results)
  {
    int evaluations = 0;
    Function const overgrown{"Rosenbrock with one overgrown gradient", rosenbrock.value,
                             [&](std::vector<double> const& point)
                             {
                               std::vector<double> g = rosenbrock.gradient(point);
                               if (++evaluations == 12)
                                 for (double& component : g)
                                   component *= 1e3;
                               return g;
                             }};
    RecordingCost cost(overgrown, true);
    OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
    optimizer.setTolerance(1e-10);
    optimizer.setFunctionTolerance(1e-5);
    x = {-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
    Testing::ScopedLogLevel const infoLines(Log::Info);
    Log::ScopedCapture capture;
    EXPECT_GT(optimizer.execute(x), 0) << optimizer.outcome();
    EXPECT_TRUE(capture.sink().containsText("a step gained less than the function tolerance"));
    for (double const xi : x)
      EXPECT_NEAR(xi, 1.0, 1e-2);
  }
  EXPECT_EQ(results[0], results[1]) << "the same run twice ends at the same point";
}

TEST(OptimizerNL, AGradientSearchKeepsToItsEvaluationLimitAndSaysTheLimitEndedIt)
{
  // NLopt's L-BFGS finishes the line search it is in after a forced stop. Whatever evaluation the limit falls on (in
  // a line search, in a search resumed after a failed one), the search makes no evaluation beyond it and the limit is
  // named; only the best point is evaluated once more when it was not the last, so that what the cost function
  // wrote belongs to the result.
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
    ASSERT_GE(cost.points.size(), static_cast<std::size_t>(limit));
    EXPECT_LE(cost.points.size(), static_cast<std::size_t>(limit) + 1);
    EXPECT_EQ(cost.points.back(), x) << "the last evaluation is the result's";
    if (cost.points.size() > static_cast<std::size_t>(limit))
    {
      EXPECT_NE(std::find(cost.points.begin(), cost.points.begin() + limit, x), cost.points.begin() + limit)
          << "the evaluation beyond the limit repeats the best point";
    }
  }
}
