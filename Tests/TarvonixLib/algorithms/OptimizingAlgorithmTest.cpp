// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/OptimizingAlgorithm.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/optimization/OptimizerXNES.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  /// Finds the point (3, -1) by maximising a bowl.
  class BowlFit : public OptimizingAlgorithm
  {
  public:
    // Two dimensions match the two coordinates that evaluate reads. The tolerance of 1e-8 is well
    // below the 1e-5 the test allows on the result.
    std::shared_ptr<Optimizer> createDefaultOptimizer() const override
    {
      auto optimizer = std::make_shared<OptimizerNL>(2, OptimizerNL::Bobyqa);
      optimizer->setTolerance(1e-8);
      return optimizer;
    }

    // Creates an optimiser only when none is set, so one given by setOptimizer or configure is
    // kept. The search starts at (0, 0), and execute writes the best point back into result.
    void compute() override
    {
      if (!optimizer())
        setOptimizer(createDefaultOptimizer());
      optimizer()->setCostFunction(this);
      result = {0.0, 0.0};
      optimizer()->execute(result);
      setStatus(Success);
    }

    // Returns the negated squared distance to the target: -9 - 1 = -10 at the start point, rising
    // to 0 at (3, -1). Any other dimension gives a constant 0, and no gradient is filled in.
    double evaluate(int n, double const* x, double*) override
    {
      return n == 2 ? -(x[0] - 3.0) * (x[0] - 3.0) - (x[1] + 1.0) * (x[1] + 1.0) : 0.0;
    }

    std::vector<double> result;
    Parameter<int> p_unrelated = {"unrelated", 1, this};
  };
} // namespace

TEST(OptimizingAlgorithm, RunsItsDefaultOptimiserOnItselfWhenNoneIsSet)
{
  BowlFit fit;
  EXPECT_FALSE(fit.optimizer());
  fit.compute();
  ASSERT_TRUE(fit.optimizer());
  EXPECT_NEAR(fit.result[0], 3.0, 1e-5);
  EXPECT_NEAR(fit.result[1], -1.0, 1e-5);
}

TEST(OptimizingAlgorithm, TheOptimiserIsPartOfTheConfiguration)
{
  Properties properties;
  properties.setParam("unrelated", 5);
  // configure looks for a nested block of this name; its type selects the class to build, and the
  // other entries configure that object.
  Properties* block = properties.addSubProperties("Optimizer");
  block->setParam("type", static_cast<int>(OptimizerFactory::XNES));
  block->setParam("dimension", 2);
  block->setParam("updateSpeed", 0.2);
  BowlFit fit;
  Progress progress;
  // Set while no optimiser exists yet, so the progress check below shows that configure hands it
  // to the one it creates.
  fit.setProgress(&progress);

  fit.configure(&properties);

  EXPECT_EQ(fit.p_unrelated.value(), 5);
  auto const* xnes = dynamic_cast<OptimizerXNES*>(fit.optimizer().get());
  ASSERT_TRUE(xnes);
  EXPECT_EQ(xnes->dimension(), 2);
  EXPECT_EQ(xnes->updateSpeed(), 0.2);
  EXPECT_EQ(xnes->progress(), &progress);

  Properties written;
  fit.configuration(&written);
  ASSERT_TRUE(written.subProperties("Optimizer"));
  // Compared as a bare number, so renumbering the XNES enumerator fails here.
  EXPECT_EQ(written.subProperties("Optimizer")->paramOr("type", -1), 45);
  EXPECT_EQ(written.subProperties("Optimizer")->paramOr("updateSpeed", 0.0), 0.2);

  // A block the factory cannot use leaves no optimiser; without a block the optimiser stays.
  Log::ScopedCapture capture;
  Properties unusable;
  // The block exists but names no type, so the earlier optimiser is dropped, not kept.
  unusable.addSubProperties("Optimizer");
  fit.configure(&unusable);
  EXPECT_FALSE(fit.optimizer());
  fit.setOptimizer(fit.createDefaultOptimizer());
  Properties none;
  std::shared_ptr<Optimizer> const kept = fit.optimizer();
  fit.configure(&none);
  EXPECT_EQ(fit.optimizer(), kept);
  Properties empty;
  // Without an optimiser, configuration writes no block at all.
  fit.setOptimizer(nullptr);
  fit.configuration(&empty);
  EXPECT_FALSE(empty.subProperties("Optimizer"));
}

TEST(OptimizingAlgorithm, ProgressReachesCurrentAndLaterOptimisers)
{
  BowlFit fit;
  auto first = fit.createDefaultOptimizer();
  fit.setOptimizer(first);
  Progress progress;
  fit.setProgress(&progress);
  EXPECT_EQ(first->progress(), &progress);
  auto second = fit.createDefaultOptimizer();
  fit.setOptimizer(second);
  EXPECT_EQ(second->progress(), &progress);
}
