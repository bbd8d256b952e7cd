// SPDX-License-Identifier: Apache-2.0
#include "../OptimizerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(OptimizerNL, AGradientSearchWhoseLineSearchFailsAfterProgressKeepsItsBestPoint)
{
  // The negated Rosenbrock function, whose gradient turns wrong (uphill) after some evaluations, as a cost with small
  // jumps misleads a line search: L-BFGS then reports NLopt's failure. After progress that is a result, named for what
  // ended it (the line search found no better point); when the gradient is wrong from the start, nothing was gained
  // and the run fails.
  Function const rosenbrock = negatedRosenbrock();
  for (int const rightEvaluations : {10, 0})
  {
    SCOPED_TRACE(rightEvaluations);
    int evaluations = 0;
    Function misled{"misled Rosenbrock", rosenbrock.value,
                    [&](std::vector<double> const& x)
                    {
                      std::vector<double> g = rosenbrock.gradient(x);
                      if (++evaluations > rightEvaluations)
                        for (double& component : g)
                          component = -component;
                      return g;
                    }};
    RecordingCost cost(misled, true);
    OptimizerNL optimizer(6, OptimizerNL::Lbfgs, &cost);
    optimizer.setTolerance(1e-10);
    std::vector<double> x = {-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
    int const code = optimizer.execute(x);
    if (rightEvaluations > 0)
    {
      EXPECT_EQ(code, Optimizer::LineSearchFailed);
      EXPECT_EQ(optimizer.status(), Optimizer::Unfinished);
      EXPECT_NE(optimizer.outcome().find("line search found no better point"), std::string::npos)
          << optimizer.outcome();
      EXPECT_GT(optimizer.bestValue(), optimizer.firstValue());
      EXPECT_EQ(rosenbrock.value(x), optimizer.bestValue()) << "the result is the best point";
    }
    else
    {
      EXPECT_EQ(code, Optimizer::Failure);
      EXPECT_EQ(optimizer.status(), Optimizer::Failed);
    }
  }
}
