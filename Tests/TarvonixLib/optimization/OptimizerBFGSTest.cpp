// SPDX-License-Identifier: Apache-2.0
#include "../OptimizerTestSupport.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::OptimizerTest;

namespace
{
  // Drives OptimizerBFGS one step at a time, with cost and gradient computed by the caller instead
  // of the optimiser. The optimiser holds the settings and is shared, while each search keeps its
  // progress in its own State and its own point. A step takes the value and gradient at the
  // current point and replaces that point with the next one to evaluate, or with the best one when
  // the search ends. The tests check where searches end, which points they visit, and how bad
  // input stops them.
  Eigen::VectorXd toEigen(std::vector<double> const& v)
  {
    // The Map only views v's memory; returning it as a VectorXd copies the elements, so the result
    // does not depend on v's lifetime.
    return Eigen::Map<Eigen::VectorXd const>(v.data(), static_cast<Eigen::Index>(v.size()));
  }

  std::vector<double> toStd(Eigen::VectorXd const& v)
  {
    return {v.data(), v.data() + v.size()};
  }

  /// Steps every state once per pass with costs computed here, as a batch evaluator would, until all have
  /// finished or the pass limit is hit; returns the number of passes.
  int runLockStep(OptimizerBFGS const& optimizer, std::vector<Function> const& functions,
                  std::vector<OptimizerBFGS::State>& states, std::vector<Eigen::VectorXd>& points,
                  std::vector<std::vector<Eigen::VectorXd>>* visited = nullptr)
  {
    int passes = 0;
    // The limit keeps a search that never finishes from hanging the test. Such a run returns 200,
    // so a caller reads anything below 200 as "all finished".
    while (passes < 200)
    {
      ++passes;
      int finished = 0;
      for (std::size_t k = 0; k < states.size(); ++k)
      {
        std::vector<double> const x = toStd(points[k]);
        // Recorded before step() overwrites the point, so the list holds what was evaluated. The
        // caller provides one list per search beforehand.
        if (visited)
          (*visited)[k].push_back(points[k]);
        // A finished search returns 1 again on every later pass, so the count can start from 0
        // each time: if one of two searches ends at pass 10 and the other at 14, the sum is 1 from
        // pass 10 and reaches 2 at 14.
        finished += optimizer.step(states[k], points[k], functions[k].value(x), toEigen(functions[k].gradient(x)));
      }
      if (finished == static_cast<int>(states.size()))
        break;
    }
    return passes;
  }
} // namespace

TEST(OptimizerBFGS, LockStepSearchesConvergeOnIndependentProblemsAtOnce)
{
  OptimizerBFGS optimizer(6);
  optimizer.setTolerance(1e-10);
  optimizer.setMaxIterations(100);
  std::vector<double> const centerA = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0};
  std::vector<double> const centerB = {-3.0, 1.0, 2.0, 0.0, 0.5, -1.0};
  std::vector<Function> const functions = {concaveQuadratic(centerA), concaveQuadratic(centerB)};
  std::vector<OptimizerBFGS::State> states(2, optimizer.initialState());
  std::vector<Eigen::VectorXd> points = {Eigen::VectorXd::Zero(6), Eigen::VectorXd::Constant(6, 1.0)};

  int const passes = runLockStep(optimizer, functions, states, points);

  EXPECT_LT(passes, 200);
  std::vector<std::vector<double>> const centers = {centerA, centerB};
  for (std::size_t k = 0; k < 2; ++k)
  {
    SCOPED_TRACE(k);
    EXPECT_TRUE(states[k].isFinished());
    EXPECT_GT(states[k].result(), 0);
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(states[k].point()[i], centers[k][static_cast<std::size_t>(i)], 1e-6);
    EXPECT_EQ(points[k], states[k].point()) << "a finished search hands back its best point";
    // Maximising: the state keeps the objective it minimises, the negated cost.
    EXPECT_EQ(states[k].value(), -functions[k].value(toStd(states[k].point())));
    EXPECT_GT(states[k].iterations(), 0);

    // Once finished, a search stays where it is.
    Eigen::VectorXd again = points[k];
    Eigen::VectorXd const best = states[k].point();
    // The cost of 0 and the zero gradient are made up: a finished search must ignore them and
    // still return 1.
    EXPECT_EQ(optimizer.step(states[k], again, 0.0, Eigen::VectorXd::Zero(6)), 1);
    EXPECT_EQ(again, best);
  }
}

TEST(OptimizerBFGS, SteppedSearchesHonourBoundsSelectionDirectionAndIterationLimit)
{
  // Minimising the negated bowl is maximising the bowl; parameter 3 is held below its optimum 3 by a
  // bound, parameter 5 is not selected.
  Function bowl = concaveQuadratic();
  Function negated{"negated bowl", [bowl](std::vector<double> const& x) { return -bowl.value(x); },
                   [bowl](std::vector<double> const& x)
                   {
                     // The gradient has to change sign along with the value, or the search would
                     // be led uphill.
                     std::vector<double> g = bowl.gradient(x);
                     for (double& v : g)
                       v = -v;
                     return g;
                   }};
  OptimizerBFGS optimizer(6);
  optimizer.setMinimize(true);
  optimizer.setTolerance(1e-10);
  optimizer.setBounds({-9.0, -9.0, -9.0, -9.0, -9.0, -9.0}, {9.0, 9.0, 9.0, 2.0, 9.0, 9.0});
  optimizer.setSelection({true, true, true, true, true, false});
  std::vector<OptimizerBFGS::State> states(1, optimizer.initialState());
  std::vector<Eigen::VectorXd> points = {Eigen::VectorXd::Constant(6, 0.5)};
  std::vector<std::vector<Eigen::VectorXd>> visited(1);

  runLockStep(optimizer, {negated}, states, points, &visited);

  ASSERT_TRUE(states[0].isFinished());
  for (Eigen::VectorXd const& p : visited[0])
  {
    ASSERT_LE(p[3], 2.0);
    // Compared exactly: a parameter that is not selected keeps its starting value to the bit.
    ASSERT_EQ(p[5], 0.5);
  }
  EXPECT_NEAR(states[0].point()[3], 2.0, 1e-6);
  // The free optimum has 0.5 here. The bowl couples its parameters, so holding parameter 3 at 2
  // moves the best value of this one to 1.0.
  EXPECT_NEAR(states[0].point()[2], 1.0, 1e-6);
  // When minimising, the state keeps the cost with its own sign, unlike in the maximising test
  // above.
  EXPECT_EQ(states[0].value(), negated.value(toStd(states[0].point())));

  optimizer.setMaxIterations(2);
  // A fresh state is needed, since stepping the finished one would change nothing.
  states.assign(1, optimizer.initialState());
  points = {Eigen::VectorXd::Constant(6, 0.5)};
  runLockStep(optimizer, {negated}, states, points);
  EXPECT_EQ(states[0].iterations(), 2);
  EXPECT_EQ(states[0].result(), Optimizer::LimitReached);
}

TEST(OptimizerBFGS, StepWithAPointOfTheWrongSizeFinishesTheSearch)
{
  OptimizerBFGS optimizer(6);
  OptimizerBFGS::State state = optimizer.initialState();
  Eigen::VectorXd point = Eigen::VectorXd::Zero(4);
  Log::ScopedCapture capture;
  // Point and gradient agree with each other at size 4 but not with the optimiser's 6 parameters.
  EXPECT_EQ(optimizer.step(state, point, 1.0, Eigen::VectorXd::Zero(4)), 1);
  EXPECT_EQ(state.result(), Optimizer::InvalidArgs);
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

TEST(OptimizerBFGS, ANonFiniteStartFails)
{
  OptimizerBFGS optimizer(2);
  OptimizerBFGS::State state = optimizer.initialState();
  Eigen::VectorXd point = Eigen::VectorXd::Zero(2);
  // The sizes are right and the gradient is finite, so the NaN cost alone ends the search, as
  // Failure and not as InvalidArgs.
  EXPECT_EQ(optimizer.step(state, point, std::nan(""), Eigen::VectorXd::Zero(2)), 1);
  EXPECT_EQ(state.result(), Optimizer::Failure);
}
