// SPDX-License-Identifier: Apache-2.0
#include "RegistrationTestSupport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasureImpl.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/processing/PointCorrAlgorithm.h"

#include "TarvonixGL/OpenGL.h"

#include "Support/ScopedLogLevel.h"

#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// A registration whose status a test can preset, as an earlier step of the caller would have left it.
  class PresettableRegistration : public RecordingLinearRegistration
  {
  public:
    using RecordingLinearRegistration::RecordingLinearRegistration;
    // Makes setStatus callable from the tests. StatusRulesOfARun uses it to enter a run with
    // Success, NotFinished, InvalidInput or Error already set, and tests that reuse one
    // registration over several rows use it to drop the status the row before left behind.
    void presetStatus(int status) { setStatus(status); }
  };

  /// A smooth blob whose similarity under a shift along x changes smoothly.
  double blob(int x, int y, int z)
  {
    // The centre (9.5, 8.0, 6.5) lies between voxels in x and z, so no voxel reaches 100: at (9,
    // 8, 6) the exponent is 0.25/18 + 0.25/12 = 0.035 and the value about 96.6. At the corner (0,
    // 0, 0) it has fallen to about 3e-5. The three divisors differ, so a rotation changes the
    // image as well as a shift does.
    double const dx = x - 9.5, dy = y - 8.0, dz = z - 6.5;
    return 100.0 * std::exp(-(dx * dx / 18.0 + dy * dy / 10.0 + dz * dz / 12.0));
  }

  // The slice count cuts the volume but does not move the blob, whose centre stays at z = 6.5.
  // With 1 slice only z = 0 is left, where the z term scales the blob by exp(-42.25/12), about
  // 0.03, so a planar set still holds a blob, only a faint one. With 9 slices the fixed grid
  // merely becomes shorter than the default 14.
  std::unique_ptr<SharedImageSet> blobSet(int slices = 14)
  {
    return std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<float>(20, 16, slices, blob)));
  }

  // Builds one fixed and one moving set of the same blob and a registration over them. GoogleTest
  // constructs the fixture anew for each test, so a pose, status or optimiser changed in one test
  // does not reach the next; loops inside a test have to reset these themselves.
  struct ParametricImageRegistrationTest : ::testing::Test
  {
    // The members are already constructed when this body runs, so the registration has seen the
    // moving set at its first pose. The shift set here still counts, since a run takes its
    // starting pose when compute is called.
    ParametricImageRegistrationTest()
    {
      registerMeasuresQuietly();
      // The moving set shows the blob 1.5 mm further along x: the registration moves it back.
      moving->setMatrix(Pose::translation(Eigen::Vector3d(1.5, 0.0, 0.0)));
      // SSD on the CPU is the measure of any test that does not choose another. It compares voxel
      // values directly, and both sets hold the same values, so its best pose is the one where the
      // two blobs coincide.
      registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
      registration.similarityMeasureFactory().setDevice(Device::CPU);
    }

    // The tree holds no "Optimizer" block, so configure changes the model and leaves the optimiser
    // with its old dimension. Callers that need a scripted run therefore set an optimiser of the
    // new parameter count afterwards: 12 for an affine volume, 6 for a rigid one.
    void configureAffine(int affine)
    {
      Properties tree;
      tree.setParam("affine", affine);
      registration.configure(&tree);
    }

    std::unique_ptr<SharedImageSet> fixed = blobSet();
    std::unique_ptr<SharedImageSet> moving = blobSet();
    // Holds raw pointers to the two sets above. It has to be declared after them: members are
    // initialised in the order of declaration and destroyed in reverse, so the sets exist before
    // the registration takes their addresses and outlive it.
    PresettableRegistration registration{fixed.get(), moving.get()};
  };

  /// A scripted run of `points` that its evaluation limit ends there: a run judged by no more than its limit, for the
  /// tests of what its evaluations see (one that ended on its own at its start would probe the poses a step away).
  std::shared_ptr<ScriptedOptimizer> limitedScript(int dimension, std::vector<std::vector<double>> points)
  {
    // The limit equals the number of points, so a script of two points runs with a limit of 2 and
    // both are evaluated. The result code has to agree with that limit, as it is what tells the
    // registration that the run was cut off and did not converge.
    auto optimizer = std::make_shared<ScriptedOptimizer>(dimension, points);
    optimizer->setMaxEvaluations(static_cast<int>(points.size()));
    optimizer->resultCode = Optimizer::LimitReached;
    return optimizer;
  }

  /// The start, then a pose 1 mm towards the blob's place (with a slight affine change): a scripted run that moves.
  std::vector<std::vector<double>> const kScript = {std::vector<double>(12, 0.0),
                                                    {-1, 0, 0, 0, 0, 0, 2, 2, 2, 1, 1, 1}};
} // namespace

// Checks the optimiser the registration creates for itself, before any test sets another one. The
// six dimensions belong to the rigid model, which is the default.
TEST_F(ParametricImageRegistrationTest, DefaultOptimizerIsBobyqaWithTheRegistrationsSettings)
{
  // The registration hands out the base type; the algorithm is known only to OptimizerNL, hence
  // the cast. The assertion after it stops the test on a null pointer, which the expectations
  // below would dereference.
  auto const* optimizer = dynamic_cast<OptimizerNL const*>(registration.optimizer().get());
  ASSERT_NE(optimizer, nullptr);
  EXPECT_EQ(optimizer->algorithm(), OptimizerNL::Bobyqa);
  EXPECT_EQ(optimizer->dimension(), 6);
  EXPECT_DOUBLE_EQ(optimizer->tolerance(), 0.01);
  EXPECT_DOUBLE_EQ(optimizer->stepSize(), 1.0);
  EXPECT_TRUE(optimizer->logResult());
  EXPECT_FALSE(optimizer->minimize()) << "similarity grows with alignment";
  // Not a number marks the absence of a run. A value such as 0 could not serve, since it may be a
  // real similarity.
  EXPECT_TRUE(std::isnan(registration.bestSimilarityValue())) << "no run yet";
}

// Runs the default optimiser and compares three records of the result: the best of the recorded
// evaluations, the last candidate written onto the moving set, and the pose the set holds
// afterwards. The three must agree, because a search usually tries worse poses after its best one.
TEST_F(ParametricImageRegistrationTest, ComputeLeavesTheMovingPoseAtTheOptimizersResult)
{
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  ASSERT_FALSE(registration.evaluations.empty());

  // The similarity is maximised, so the best evaluation is the one with the largest value. Of
  // equal values max_element returns the first.
  auto const best = std::max_element(registration.evaluations.begin(), registration.evaluations.end(),
                                     [](auto const& a, auto const& b) { return a.value < b.value; });
  ASSERT_TRUE(registration.lastWritten);
  // Compared exactly, not within a tolerance: the result must be the very candidate that was
  // evaluated, or the value reported for it would belong to another pose.
  EXPECT_EQ(registration.lastWritten->x, best->x) << "the last candidate written is the optimiser's result";
  EXPECT_EQ(moving->matrix(), registration.lastWritten->pose) << "nothing is written after it";
  // Rebuilds the pose from the best six parameters, independently of what was recorded, to show
  // that parameters and matrix describe the same transform relative to the start of the run.
  EXPECT_TRUE(moving->matrix().isApprox(registration.updateLinearTransform(6, best->x.data()), 1e-12));
  EXPECT_DOUBLE_EQ(registration.bestSimilarityValue(), best->value);
  // Element (0, 3) of the 4 × 4 pose is the translation along x. It starts at 1.5 and should end
  // near 0, where the fixed set lies; 0.05 mm leaves room for the optimiser's own tolerance of
  // 0.01.
  EXPECT_NEAR(moving->matrix()(0, 3), 0.0, 0.05) << "the 1.5 mm shift was undone";
}

// Three runs on one registration: one that moves, one that starts at the optimum, and one that
// moves again. The third is needed because the second leaves a summary behind, which a run that
// moves has to clear.
TEST_F(ParametricImageRegistrationTest, ARunThatLeavesTheMovingImageAtItsStartSaysSoAndOneThatMovesDoesNot)
{
  // The default search (BOBYQA) on the moving blob 1.5 mm off, then on the blob where it belongs: there no pose
  // a step away scores better, and the run ends where it began.
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  EXPECT_EQ(registration.resultSummary(), "");

  moving->setMatrix(fixed->matrix());
  // Kept to compare with the pose after the run. The comparison allows 1e-9 because the pose is
  // recomputed from parameters near zero.
  Eigen::Matrix4d const start = moving->matrix();
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  EXPECT_TRUE(moving->matrix().isApprox(start, 1e-9));
  // Searches for part of the summary, so text before or after it does not matter. The stream
  // prints the whole summary when the part is missing.
  EXPECT_NE(registration.resultSummary().find("The moving image stayed at its start: the optimiser found no better "
                                              "pose among its first steps, and no pose a step away"),
            std::string::npos)
      << registration.resultSummary();

  moving->setMatrix(Pose::translation(Eigen::Vector3d(1.5, 0.0, 0.0)));
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  EXPECT_EQ(registration.resultSummary(), "") << "a run that moves forgets the line of the run before";
}

// Crosses two measures with the types the factory lists, so an optimiser added to the factory is
// covered without a change here. Every combination runs twice, first from the optimum and then
// from 1.5 mm off it.
TEST_F(ParametricImageRegistrationTest, EveryOptimiserThatEndsAtItsOptimumSaysItStayedAndNoneStaysElsewhereSilently)
{
  // Every optimiser the factory offers, on the blob where it belongs (the start is the optimum: no pose a step away
  // scores as well) and 1.5 mm off (a step along x scores better). At the optimum each ends there, whether its
  // gradient vanished, its first steps found nothing better, its population drew in or its global search found nothing
  // better (up to its iteration limit), and says it stayed. Off it, none ends at the start with success unless a limit
  // says why; none says it stayed.
  Eigen::Matrix4d const offset = moving->matrix();
  // The two measures put their values on different scales: SSD follows the squared differences of
  // the voxels, NCC is a normalised correlation. The rule that a run stayed at its start has to
  // hold on both.
  for (int const mode : {SimilarityMeasureFactory::SSD, SimilarityMeasureFactory::NCC})
    for (int const type : OptimizerFactory::types())
    {
      SCOPED_TRACE(fmt::format("{} with {}", OptimizerFactory::shortName(type),
                               SimilarityMeasureFactory::acronym(static_cast<SimilarityMeasureFactory::Mode>(mode))));
      registration.similarityMeasureFactory().setMode(static_cast<SimilarityMeasureFactory::Mode>(mode));
      // The block names only the type, so configure builds a new optimiser for each combination
      // and nothing of the previous one, such as its outcome or its limits, is carried over.
      Properties tree;
      tree.addSubProperties("Optimizer")->setParam("type", type);
      registration.configure(&tree);
      moving->setMatrix(fixed->matrix());
      Eigen::Matrix4d const start = moving->matrix();
      {
        // The capture lives in its own block and so covers the first run only. The second run may
        // end at a limit and is judged by its own rules below, not by the absence of warnings.
        Log::ScopedCapture capture;
        registration.compute();
        // The stream adds the optimiser's own account of its ending, which the status alone does
        // not tell when one of the many combinations fails.
        ASSERT_EQ(registration.status(), Algorithm::Success) << registration.optimizer()->outcome();
        std::vector<Log::Record> const records = capture.sink().records();
        EXPECT_TRUE(
            std::none_of(records.begin(), records.end(), [](Log::Record const& r) { return r.level >= Log::Warning; }))
            << "staying at the optimum is nothing to warn of";
      }
      // Exact equality: a run that stayed must leave the start matrix itself, not one a rounding
      // error away from it.
      EXPECT_EQ(moving->matrix(), start);
      EXPECT_NE(registration.resultSummary().find("The moving image stayed at its start"), std::string::npos)
          << registration.resultSummary() << "; " << registration.optimizer()->outcome();

      // Puts the blob back to 1.5 mm off. No success is demanded here, as some optimisers may need
      // more evaluations than they are given; what is ruled out is a claim to have stayed, and a
      // success at the start that gives no reason.
      moving->setMatrix(offset);
      registration.compute();
      EXPECT_EQ(registration.resultSummary(), "");
      // Only a successful run that did not move has something to explain. The comparison with
      // offset is exact, so a run that moved by the smallest amount passes without naming a limit.
      if (registration.status() == Algorithm::Success && moving->matrix() == offset)
      {
        EXPECT_NE(registration.limitReached(), "") << "a run that ends where it started off the optimum says why";
      }
    }
}

// Gives the optimisers limits at which they cannot finish and checks three things: the run still
// succeeds, it keeps the best candidate, and the text names the limit and the stage it struck. One
// row without a limit shows that the text is empty otherwise.
TEST_F(ParametricImageRegistrationTest, ARunEndedByALimitLeavesTheBestCandidateAndNamesTheLimit)
{
  struct Case
  {
    char const* name;
    int affine;
    int type;
    // 0 means no limit. In a run of two stages the limit applies to each stage by itself, so 4
    // allows up to 8 evaluations in total.
    int maxEvaluations;
    // Compared as a whole, so it has to match the wording exactly, with the number of evaluations
    // made and the number the next gradient would take.
    char const* limitReached;
  };
  // Far below what BOBYQA needs: its first model alone takes 2n + 1 evaluations. L-BFGS estimates its gradient by
  // central differences, twelve evaluations for a rigid volume, which every stage pays for within its limit.
  int const bobyqa = OptimizerNL::Bobyqa;
  // The three limits follow the way L-BFGS spends evaluations. The start costs 1 and its gradient
  // 12. With a limit of 5 the gradient would reach 13, so the run stops after 1. With 13 it fits
  // exactly. With 20 there is room for one more value, the 14th, but the next gradient would end
  // at 26, so the run stops after 14.
  int const lbfgs = OptimizerNL::Lbfgs;
  Case const cases[] = {
      {"rigid", ParametricImageRegistration::Rigid, bobyqa, 5, "stopped at the limit of 5 evaluations"},
      {"rigid then affine", ParametricImageRegistration::RigidThenAffine, bobyqa, 4,
       "the rigid stage stopped at the limit of 4 evaluations; the affine stage stopped at the limit of 4 evaluations"},
      {"converged", ParametricImageRegistration::Rigid, bobyqa, 0, ""},
      {"a gradient beyond the limit", ParametricImageRegistration::Rigid, lbfgs, 5,
       "stopped after 1 of its limit of 5 evaluations: estimating the gradient by central differences takes 12 more"},
      {"a gradient at the limit", ParametricImageRegistration::Rigid, lbfgs, 13,
       "stopped at the limit of 13 evaluations"},
      {"the next gradient beyond the limit", ParametricImageRegistration::Rigid, lbfgs, 20,
       "stopped after 14 of its limit of 20 evaluations: estimating the gradient by central differences takes 12 more"},
  };
  // Every row starts from this pose. Without the reset a row would begin where the one before
  // ended, perhaps at the optimum already.
  Eigen::Matrix4d const start = moving->matrix();
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    moving->setMatrix(start);
    Properties tree;
    tree.setParam("affine", c.affine);
    tree.addSubProperties("Optimizer")->setParam("type", c.type);
    registration.configure(&tree);
    // Has to follow configure, which replaces the optimiser because the tree has an "Optimizer"
    // block; a limit set earlier would be lost with the old one.
    registration.optimizer()->setMaxEvaluations(c.maxEvaluations);
    // The record grows over runs. Clearing it makes the count and the best value below belong to
    // this row alone.
    registration.evaluations.clear();
    registration.compute();

    ASSERT_EQ(registration.status(), Algorithm::Success) << "a limit ends a run with its best result";
    EXPECT_EQ(registration.limitReached(), c.limitReached);
    int const stages = c.affine == ParametricImageRegistration::RigidThenAffine ? 2 : 1;
    // The row without a limit has no bound to check. For the others the bound is the limit times
    // the number of stages: 5 for the first row, 2 × 4 = 8 for the one with two stages.
    if (c.maxEvaluations > 0)
    {
      EXPECT_LE(registration.evaluations.size(), static_cast<std::size_t>(stages * c.maxEvaluations))
          << "the measure is evaluated within each stage's limit";
    }
    ASSERT_FALSE(registration.evaluations.empty());
    auto const best = std::max_element(registration.evaluations.begin(), registration.evaluations.end(),
                                       [](auto const& a, auto const& b) { return a.value < b.value; });
    ASSERT_TRUE(registration.lastWritten);
    EXPECT_EQ(registration.lastWritten->x, best->x) << "the best candidate, not the last one tried, stays";
    // An exact comparison with the pose recorded at the best evaluation. An optimiser cut off in
    // the middle of its search has often just tried something worse, and that pose must not stay
    // on the moving set.
    EXPECT_EQ(moving->matrix(), best->pose);
  }
}

// Drives the restart logic with scripts, so that the points each run tries are known in advance.
// All points lie on the x axis; the best x is -1.5, and a point scores the worse the farther it
// lies from it, which makes gains and losses easy to read off the tables.
TEST_F(ParametricImageRegistrationTest, RestartsEndAtTheBestPoseFoundWithinTheRunsEvaluationsAndStopWithIt)
{
  // A converged run starts again from its result while that gains. Every row runs the same converged run (x from
  // 0 to -1 mm of the -1.5 mm that undo the shift, 3 evaluations) and then scripted restarts; the optimiser
  // reports the run and its restarts as one, and the moving set shows the pose the user gets.
  struct Case
  {
    char const* name;
    // The first point of a restart is normally the result of the run before. Its value is known
    // and is not evaluated again, so {-1.0, -1.5} costs one evaluation, not two.
    std::vector<std::vector<double>> restarts; ///< the x of each restart's points, in order
    int restartCode;                           ///< what a restart returns when it evaluates its whole script
    // The hook runs before an evaluation is recorded, so the size of the record is the index of
    // the evaluation about to happen. With 3 the stop falls into the first restart's first new
    // point, after the three evaluations 0 to 2 of the converged run.
    std::size_t stopAt; ///< the optimiser is stopped with the registration's evaluation of this index (0: never)
    int maxEvaluations;
    double endX;           ///< the x of the pose the run ends at
    // Written as a sum of the run and its restarts. In the last row it is 3 + 1 + 16 = 20: the
    // second restart knows -1.05 and evaluates 16 points in steps of 0.025, which brings it from
    // -1.075 to -1.05 - 16 × 0.025 = -1.45, where the limit of the whole run ends it.
    int reported;          ///< the evaluations the optimiser reports: the run's and its restarts'
    std::size_t evaluated; ///< every evaluation of the registration (a restored result is evaluated again)
    char const* limitReached;
    // Decides whether the last evaluation has to be the result. Where the best value was found
    // earlier, the pose is only written, and the last evaluation belongs to a worse point; in the
    // first row that is -1.2, while the run ends at -1.5.
    bool written = false; ///< the result, whose value was known, was written onto the moving set, not evaluated
  };
  // The runs' counts are their scripts' lengths; a run whose last point is not its best writes the best onto the
  // moving set without evaluating it again. A restart's start is answered from the value the run before ended with.
  Case const cases[] = {
      {"a restart that gains is followed by one more, which gains nothing and ends them",
       {{-1.0, -1.5}, {-1.5, -1.2}}, Optimizer::Success, 0, 0, -1.5, 3 + 1 + 1, 5, "", true},
      {"a restart whose points lie not either way along each parameter is not judged by them: it runs on",
       {{-1.0, -2.1, -2.2, -2.3, -2.4, -2.5, -2.6, -2.7, -2.8, -2.9, -3.0, -3.1, -3.2, -3.3, -3.4, -3.5}},
       Optimizer::Success, 0, 0, -1.0, 3 + 15, 18, "", true},
      {"a restart that scores worse than the converged run gives its result back", {{-2.5}}, Optimizer::Success, 0,
       0, -1.0, 3 + 1, 4, "", true},
      {"a restart that fails gives the converged result back, also where it scored better", {{-1.0, -1.5}},
       Optimizer::Failure, 0, 0, -1.0, 3 + 1, 4, "", true},
      {"a stop during a restart ends the run at the best pose found before it, with no restart after it",
       {{-1.0, -1.25, -1.5}, {-1.25, -1.5}}, Optimizer::Success, 3, 0, -1.25, 3 + 1, 4, ""},
      {"a restart stops at the evaluation limit of the whole run, which its 20 points would pass",
       {{-1.0, -1.05},
        {-1.05, -1.075, -1.1, -1.125, -1.15, -1.175, -1.2, -1.225, -1.25, -1.275, -1.3, -1.325, -1.35, -1.375, -1.4,
         -1.425, -1.45, -1.475, -1.5, -1.525}},
       Optimizer::Success, 0, 20, -1.45, 3 + 1 + 16, 20, "stopped at the limit of 20 evaluations"},
  };
  // Expands an x into the six rigid parameters with the rest at zero. The expectations build their
  // points with the same function, which lets them compare parameter vectors exactly.
  auto const along = [](double x) { return std::vector<double>{x, 0.0, 0.0, 0.0, 0.0, 0.0}; };
  Eigen::Matrix4d const start = moving->matrix();
  // An upper bound that none of the rows reaches: their restarts end by lack of gain, a failure, a
  // stop or the evaluation limit.
  registration.restarts = 10;
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    moving->setMatrix(start);
    registration.evaluations.clear();
    auto optimizer = std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{along(0.0)});
    // Makes the script heed stop() and the evaluation limit. Without it the optimiser would play
    // its points to the end and the rows about the stop and the limit would show nothing.
    optimizer->endsOnInterruption = true;
    // The first script is the converged run that the rows share: three evaluations ending at x =
    // -1. The scripts appended after it are the restarts, played in order.
    optimizer->runScripts.push_back({along(0.0), along(-0.5), along(-1.0)});
    for (std::vector<double> const& restart : c.restarts)
    {
      optimizer->runScripts.emplace_back();
      for (double x : restart)
        optimizer->runScripts.back().push_back(along(x));
    }
    // Fixes the code of the first run alone, so that it always converges and restarts follow. The
    // later runs end with resultCode, which the next line sets to the row's restart code.
    optimizer->runCodes = {Optimizer::Success};
    optimizer->resultCode = c.restartCode;
    optimizer->setMaxEvaluations(c.maxEvaluations);
    registration.setOptimizer(optimizer);
    // Captures the row and the optimiser by reference. Both live only as long as this pass of the
    // loop, so the hook is removed right after the run; left in place, it would refer to objects
    // that are gone.
    registration.beforeEvaluation = [&]
    {
      if (c.stopAt > 0 && registration.evaluations.size() == c.stopAt)
        optimizer->stop();
    };
    Log::ScopedCapture quiet;
    registration.compute();
    registration.beforeEvaluation = nullptr;

    EXPECT_EQ(registration.status(), Algorithm::Success);
    EXPECT_EQ(optimizer->numberOfEvaluations(), c.reported);
    // An assertion rather than an expectation, because back() and front() below need a record that
    // is not empty.
    ASSERT_EQ(registration.evaluations.size(), c.evaluated);
    RecordingLinearRegistration::Evaluation const& last = registration.evaluations.back();
    if (!c.written)
    {
      EXPECT_EQ(last.x, along(c.endX)) << "the moving set shows the result: it was evaluated last";
    }
    EXPECT_TRUE(moving->matrix().isApprox(registration.updateLinearTransform(6, along(c.endX).data()), 1e-12));
    // Searches from the end, so that the latest evaluation at the result counts if the point was
    // tried more than once.
    auto const atResult = std::find_if(registration.evaluations.rbegin(), registration.evaluations.rend(),
                                       [&](auto const& e) { return e.x == along(c.endX); });
    ASSERT_NE(atResult, registration.evaluations.rend());
    // The value is compared only for rows that were not stopped. The pose of the stopped row is
    // still checked above.
    if (c.stopAt == 0)
    {
      EXPECT_DOUBLE_EQ(registration.bestSimilarityValue(), atResult->value) << "the value reported is the result's";
    }
    // A restart begins from a better value than the run did. If it overwrote the first value, the
    // gain reported for the whole run would come out too small.
    EXPECT_DOUBLE_EQ(registration.firstSimilarityValue(), registration.evaluations.front().value)
        << "the first value is the run's, not a restart's";
    EXPECT_EQ(registration.limitReached(), c.limitReached);
  }
}

// The counterpart of the restart that ends early: the first points around the start of this one
// promise a real gain, so it has to be allowed to go on to the point behind them.
TEST_F(ParametricImageRegistrationTest, ARestartWhoseFirstPointsPromiseMoreThanTheBarGoesOnPastThem)
{
  // The converged run ends 0.5 mm short of the blob (x = -1 of -1.5). The restart's first points, a quarter step either
  // way along each parameter, show the way on along x (their parabola promises far more than a quarter percent of
  // the run's gain); its next point reaches the blob, where the run ends. A restart judged to end on its first points
  // would stop at x = -1.25.
  auto const at = [](int parameter, double offset)
  {
    // The converged result with one parameter changed. Called with -0.25 and 0.25 for the six
    // parameters it gives the 12 points that lie either way along each, the pattern by which a
    // restart is judged.
    std::vector<double> x{-1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    x[static_cast<std::size_t>(parameter)] += offset;
    return x;
  };
  auto const along = [](double x) { return std::vector<double>{x, 0.0, 0.0, 0.0, 0.0, 0.0}; };
  // One restart is enough, and it is all that is scripted. A further one would have no script of
  // its own.
  registration.restarts = 1;
  auto optimizer = std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{along(0.0)});
  optimizer->runScripts.push_back({along(0.0), along(-0.5), along(-1.0)});
  // Begins with the known result. If the cost went as (x + 1.5)², the points -1.25, -1 and -0.75
  // would give 0.0625, 0.25 and 0.5625, and the parabola through them has its lowest point at x =
  // -1.5. That is well past the best of the first points, so ending there would give away most of
  // the gain.
  std::vector<std::vector<double>> restart{along(-1.0)};
  for (int parameter = 0; parameter < 6; ++parameter)
  {
    restart.push_back(at(parameter, -0.25));
    restart.push_back(at(parameter, 0.25));
  }
  // The thirteenth new point, on the blob itself. It is reached only if the restart is not ended
  // after the 12 points before it.
  restart.push_back(along(-1.5));
  optimizer->runScripts.push_back(restart);
  optimizer->runCodes = {Optimizer::Success, Optimizer::Success};
  // Lets the script obey a stop from the registration. Only then does the test tell a restart that
  // was allowed to go on from an optimiser that ignored the stop.
  optimizer->endsOnInterruption = true;
  registration.setOptimizer(optimizer);
  Log::ScopedCapture quiet;
  registration.compute();

  ASSERT_EQ(registration.status(), Algorithm::Success);
  EXPECT_EQ(optimizer->numberOfEvaluations(), 3 + 13) << "the restart's start is known; its 12 points and one more";
  EXPECT_TRUE(moving->matrix().isApprox(registration.updateLinearTransform(6, along(-1.5).data()), 1e-12))
      << "the restart went on to the blob";
}

// Compares a run without restarts to the same run with up to ten. Both begin at the same pose with
// the same optimiser settings, so any difference in the count or the pose comes from the restart.
TEST_F(ParametricImageRegistrationTest, ARestartFromAnOptimumEndsOnAStepEitherWayAlongEachParameter)
{
  // BOBYQA converges on the blob; starting again there gains nothing. The restart then costs the 12 points a step
  // either way along each of the 6 parameters (its start's value is known), and leaves the result as it was.
  Eigen::Matrix4d const start = moving->matrix();
  std::vector<std::size_t> evaluated;
  std::vector<Eigen::Matrix4d> results;
  for (int restarts : {0, 10})
  {
    moving->setMatrix(start);
    registration.evaluations.clear();
    registration.restarts = restarts;
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success);
    evaluated.push_back(registration.evaluations.size());
    results.push_back(moving->matrix());
  }
  // 12 is 2 × 6, the cost of a single restart although ten are allowed: the first one gains
  // nothing, and that ends them.
  EXPECT_EQ(evaluated[1], evaluated[0] + 12);
  // The matrices are compared exactly. The points the restart tries move the set about, so the
  // earlier pose must be put back unchanged, not found again approximately.
  EXPECT_EQ(results[1], results[0]) << "bit for bit";
  EXPECT_EQ(registration.optimizer()->status(), Optimizer::Converged) << "the run's own ending, not the restart's";
  EXPECT_TRUE(registration.limitReached().empty());
}

// The parameters of a run are relative to the pose at its start. The scripted point is the same 1
// mm along x in both runs; if the second run still counted from the first one's start, it would
// end at the same pose as the first.
TEST_F(ParametricImageRegistrationTest, ComputeAgainStartsFromTheLastResult)
{
  registration.setOptimizer(
      std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{{1, 0, 0, 0, 0, 0}}));
  registration.compute();
  Eigen::Matrix4d const afterFirst = moving->matrix();
  registration.compute();
  // The initial matrix is taken anew at each compute and stays readable after the run, here as the
  // pose the first run ended with.
  EXPECT_EQ(registration.initialMatrix(), afterFirst);
  EXPECT_TRUE(moving->matrix().isApprox(Pose::translation(Eigen::Vector3d(1, 0, 0)) * afterFirst))
      << "the second run moved on by its 1 mm from the first result";
}

// A run may replace Success and NotFinished, which only describe progress, but must keep
// InvalidInput and Error, which report a problem found before it. The table lists what an
// evaluation sees and what is left at the end.
TEST_F(ParametricImageRegistrationTest, StatusRulesOfARun)
{
  struct Case
  {
    char const* name;
    int preset;
    int duringRun;
    int after;
  };
  Case const cases[] = {
      {"success turns into not finished during the run and back", Algorithm::Success, Algorithm::NotFinished,
       Algorithm::Success},
      {"not finished becomes success", Algorithm::NotFinished, Algorithm::NotFinished, Algorithm::Success},
      {"invalid input survives a successful run", Algorithm::InvalidInput, Algorithm::InvalidInput,
       Algorithm::InvalidInput},
      {"an error survives a successful run", Algorithm::Error, Algorithm::Error, Algorithm::Error},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    registration.presetStatus(c.preset);
    std::vector<int> seen;
    // Reads the status from inside the run. This is the only way to see that an old Success is
    // withdrawn while the run is under way, since it is back by the time compute returns.
    registration.beforeEvaluation = [&] { seen.push_back(registration.status()); };
    registration.setOptimizer(std::make_shared<ScriptedOptimizer>(6, kScript));
    registration.compute();
    // front() on an empty vector is undefined, so the test stops here if no evaluation took place.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), c.duringRun);
    EXPECT_EQ(registration.status(), c.after);
  }
}

// Unlike the rows of the status table, the problem arises here after the run has begun. The end of
// the run must not overwrite it with Success, even though the optimiser itself ended well.
TEST_F(ParametricImageRegistrationTest, InvalidInputReportedDuringTheRunSurvivesIt)
{
  registration.presetStatus(Algorithm::Success);
  registration.beforeEvaluation = [&]
  {
    // The deformation is attached only for the complaint and removed before the evaluation goes
    // on, so the images are measured as in any other test and the status is the one thing the hook
    // changes.
    fixed->setDeformation(std::make_shared<WavyDeformation>());
    registration.complainAboutDeformationOnFixedImage();
    fixed->setDeformation(nullptr);
  };
  Log::ScopedCapture capture;
  registration.setOptimizer(std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{kScript[0]}));
  registration.compute();
  EXPECT_EQ(registration.status(), Algorithm::InvalidInput);
}

// Follows a two-stage run through the selections the optimiser was given: first a mask of the six
// rigid parameters, then none, which means the full set of twelve.
TEST_F(ParametricImageRegistrationTest, RigidThenAffineRunsTheFirstSixParametersFirst)
{
  configureAffine(ParametricImageRegistration::RigidThenAffine);
  auto optimizer = std::make_shared<ScriptedOptimizer>(12, kScript);
  registration.setOptimizer(optimizer);
  registration.compute();
  ASSERT_EQ(optimizer->runSelections.size(), 2u);
  // True for parameters 0 to 5 and false for 6 to 11, the mask expected for the rigid stage.
  std::vector<bool> rigid(12, false);
  std::fill(rigid.begin(), rigid.begin() + 6, true);
  EXPECT_EQ(optimizer->runSelections[0], rigid);
  EXPECT_TRUE(optimizer->runSelections[1].empty());
  EXPECT_TRUE(optimizer->selection().empty()) << "the optimiser is left without a selection";
  // The first two evaluations are the rigid stage's, as kScript has two points. Its second point
  // holds 2, 2, 2, 1, 1, 1 in the affine places, so zeros there show that the selection was
  // applied and not merely set.
  for (std::size_t i = 0; i < 2; ++i)
  {
    auto const& e = registration.evaluations[i];
    EXPECT_TRUE(std::all_of(e.x.begin() + 6, e.x.end(), [](double v) { return v == 0.0; }))
        << "the rigid stage leaves the affine parameters at zero";
  }
  EXPECT_EQ(registration.status(), Algorithm::Success);
}

// Two cases in which the two stages fall together into one run: a caller who has chosen parameters
// himself, and a planar model that has no larger second set of parameters to go on to.
TEST_F(ParametricImageRegistrationTest, RigidThenAffineRunsOnceWhenTheOptimizerHasASelectionOrTheModelSixParameters)
{
  configureAffine(ParametricImageRegistration::RigidThenAffine);
  auto selected = std::make_shared<ScriptedOptimizer>(12, kScript);
  // Leaves out the last parameter only. It differs from the rigid mask and from an empty
  // selection, so a registration that replaced it with either would be caught.
  std::vector<bool> own(12, true);
  own[11] = false;
  selected->setSelection(own);
  registration.setOptimizer(selected);
  registration.compute();
  EXPECT_EQ(selected->runSelections.size(), 1u);
  EXPECT_EQ(selected->selection(), own) << "its own selection is kept";

  // Two 2-D images: "affine" 2 means six parameters, one planar affine run.
  auto fixedPlane = blobSet(1);
  // One slice makes the sets two-dimensional. The same "affine" value that gives a volume twelve
  // parameters gives a plane six.
  auto movingPlane = blobSet(1);
  PresettableRegistration planar(fixedPlane.get(), movingPlane.get());
  planar.similarityMeasureFactory().setDevice(Device::CPU);
  Properties tree;
  tree.setParam("affine", 2);
  planar.configure(&tree);
  EXPECT_EQ(planar.numberOfParameters(), 6);
  auto six = std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{kScript[0]});
  planar.setOptimizer(six);
  planar.compute();
  EXPECT_EQ(six->runSelections.size(), 1u);
}

// The exception comes in the middle of the rigid stage, when a selection is set, the moving set is
// away from its start and the measure is alive. The expectations check that all three are put
// back.
TEST_F(ParametricImageRegistrationTest, AnOptimizerThatThrowsFailsTheRunAndMovesNothing)
{
  configureAffine(ParametricImageRegistration::RigidThenAffine);
  Eigen::Matrix4d const start = moving->matrix();
  auto optimizer = std::make_shared<ScriptedOptimizer>(12, kScript);
  // The index of the run that throws: 0 is the rigid stage. A negative index lets no run throw, as
  // the table of failure reasons uses it.
  optimizer->throwInRun = 0;
  registration.setOptimizer(optimizer);
  Log::ScopedCapture capture;
  registration.compute();
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Optimization Failed"));
  EXPECT_EQ(registration.status(), Algorithm::NotFinished);
  // Guards the next line. Had the run not moved the set at all, finding it at its start would
  // prove nothing.
  ASSERT_FALSE(registration.evaluations.back().pose.isApprox(start)) << "the run had tried another pose";
  EXPECT_TRUE(moving->matrix().isApprox(start)) << "the failed run leaves the pose it started from";
  EXPECT_TRUE(optimizer->selection().empty()) << "the rigid stage's selection does not outlive the exception";
  EXPECT_EQ(registration.similarityMeasureImpl(), nullptr) << "cleaned up as after any run";
}

// Each row gives the optimiser a single point with three scales, which is thus its result, and
// checks whether the registration accepts the change of volume. The rows lie beyond a factor of
// ten on both sides, plus two that have to pass.
TEST_F(ParametricImageRegistrationTest, ARunWhosePoseChangesTheMovingVolumeTenfoldFailsAsACollapse)
{
  // An affine run ends at the optimiser's result; a measure fooled by a shrinking overlap would make that a pose that
  // squeezes or blows up the moving image. Scales are in percent (affine parameters 6 … 8).
  struct Case
  {
    char const* name;
    // In percent of change, so the factor along an axis is 1 + scale/100. The row at -60 gives
    // 0.4³ = 0.064, the one at 120 gives 2.2³ = 10.648, and -20, -20, -21.875 gives 0.8 × 0.8 ×
    // 0.78125 = 0.5. The mirrored row gives -1, whose size is 1, so it passes.
    Eigen::Vector3d scale;
    char const* reason; ///< null: the run succeeds
  };
  Case const cases[] = {
      {"squeezed to 0.4 along each axis", {-60.0, -60.0, -60.0},
       "Reason: the pose collapsed: it changes the moving image's volume by a factor of 0.064"},
      {"flattened to a twentieth along z", {0.0, 0.0, -95.0},
       "Reason: the pose collapsed: it changes the moving image's volume by a factor of 0.05"},
      {"blown up to 2.2 along each axis", {120.0, 120.0, 120.0},
       "Reason: the pose collapsed: it changes the moving image's volume by a factor of 10.648"},
      {"halved in volume", {-20.0, -20.0, -21.875}, nullptr},
      {"mirrored along x at its own volume", {-200.0, 0.0, 0.0}, nullptr},
  };
  configureAffine(ParametricImageRegistration::Affine);
  Eigen::Matrix4d const start = moving->matrix();
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    moving->setMatrix(start);
    std::vector<double> collapsed(12, 0.0);
    for (int axis = 0; axis < 3; ++axis)
      collapsed[static_cast<std::size_t>(6 + axis)] = c.scale[axis];
    // The optimiser's one point is its result.
    registration.setOptimizer(std::make_shared<ScriptedOptimizer>(12, std::vector<std::vector<double>>{collapsed}));
    // A failed row leaves NotFinished behind. Starting from Success shows that the failure
    // withdraws it.
    registration.presetStatus(Algorithm::Success);
    registration.evaluations.clear();
    Log::ScopedCapture capture;
    registration.compute();
    ASSERT_FALSE(registration.evaluations.empty());
    // The pose is taken from the record, since a failed run has already moved the set back by now.
    Eigen::Matrix4d const visited = registration.evaluations.back().pose;
    // The determinant of the upper left 3 × 3 block is the factor by which a pose scales volumes.
    // Dividing by that of the start leaves the change made by the run, with a negative sign for a
    // mirrored pose.
    double const volume = visited.topLeftCorner<3, 3>().determinant() / start.topLeftCorner<3, 3>().determinant();
    // Confirms that the scales reached the pose as meant before the outcome is judged, the
    // mirrored row with its product of -1 included.
    EXPECT_NEAR(volume, (Eigen::Vector3d::Ones() + c.scale / 100.0).prod(), 1e-9) << "the run ended at the scaled pose";
    if (c.reason)
    {
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Optimization Failed"));
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", c.reason));
      EXPECT_EQ(registration.status(), Algorithm::NotFinished);
      EXPECT_TRUE(moving->matrix().isApprox(start)) << "a failed run moves nothing";
    }
    else
    {
      EXPECT_FALSE(capture.sink().contains(Log::Error, "", "Optimization Failed"));
      EXPECT_EQ(registration.status(), Algorithm::Success);
      EXPECT_TRUE(moving->matrix().isApprox(visited));
    }
  }
}

// The optimiser returns a code here instead of throwing. Its one point lies 1 mm towards the blob
// and would be a better pose than the start, yet the code decides and the pose is given back.
TEST_F(ParametricImageRegistrationTest, AnOptimizerThatReportsFailureFailsTheRunAndMovesNothing)
{
  Eigen::Matrix4d const start = moving->matrix();
  auto optimizer = std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{kScript[1]});
  optimizer->resultCode = Optimizer::Failure;
  registration.setOptimizer(optimizer);
  Log::ScopedCapture capture;
  registration.compute();
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Optimization Failed"));
  EXPECT_EQ(registration.status(), Algorithm::NotFinished);
  EXPECT_TRUE(moving->matrix().isApprox(start));
}

// The reason has to be the record right after "Optimization Failed", not just somewhere in the
// log, so that a reader finds the two together.
TEST_F(ParametricImageRegistrationTest, OptimizationFailedIsFollowedByTheReasonOfTheFailure)
{
  struct Case
  {
    char const* name;
    int affine;
    int throwInRun;
    std::string reasonStart;
  };
  // Built from the library's own description of the code, so a change of that wording does not
  // break the test. The sentence around it is fixed, including the optimiser's name and the number
  // -1.
  std::string const failure = "Scripted failed: " + Optimizer::resultDescription(Optimizer::Failure) + " (code -1)";
  Case const cases[] = {
      {"a failure code", ParametricImageRegistration::Rigid, -1, "Reason: " + failure + " after "},
      {"a failure code of the rigid stage", ParametricImageRegistration::RigidThenAffine, -1,
       "Reason: the rigid stage: " + failure},
      {"an exception", ParametricImageRegistration::Rigid, 0,
       "Reason: the optimisation ended with an exception: scripted failure"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    configureAffine(c.affine);
    // The parameter count is asked of the registration after configureAffine, so the script runs
    // with 6 parameters in the rigid rows and 12 in the two-stage row.
    auto optimizer = std::make_shared<ScriptedOptimizer>(registration.numberOfParameters(), kScript);
    optimizer->resultCode = Optimizer::Failure;
    optimizer->throwInRun = c.throwInRun;
    registration.setOptimizer(optimizer);
    Log::ScopedCapture capture;
    registration.compute();
    std::vector<Log::Record> const records = capture.sink().records();
    auto const failed = std::find_if(records.begin(), records.end(),
                                     [](Log::Record const& r) { return r.message == "Optimization Failed"; });
    ASSERT_NE(failed, records.end());
    // The record after the message is dereferenced below, so its existence has to be established
    // first.
    ASSERT_NE(failed + 1, records.end());
    EXPECT_EQ((failed + 1)->level, Log::Error);
    // Only the beginning is compared. In the first row the text goes on after " after " with
    // details of the run.
    EXPECT_TRUE((failed + 1)->message.starts_with(c.reasonStart)) << (failed + 1)->message;
    // Holds for the one-stage rows as well, and in the two-stage row shows that the failure kept
    // the second stage from starting.
    EXPECT_EQ(optimizer->runSelections.size(), 1u) << "a failed rigid stage runs no affine stage";
    EXPECT_EQ(registration.status(), Algorithm::NotFinished);
  }
}

// The codes fall into two groups. A failure, invalid arguments and a lack of memory give no usable
// pose and end the registration; a limit or round-off leaves a pose worth starting from, so the
// full run follows.
TEST_F(ParametricImageRegistrationTest, TheCodeOfTheRigidStageDecidesWhetherTheAffineStageRuns)
{
  struct Case
  {
    char const* name;
    std::vector<int> codes; // of the rigid stage, then of the full run
    // 1 when the rigid stage was the last, 2 when the affine stage was started too. The row in
    // which the second run fails has 2 and still does not succeed.
    std::size_t runs;
    bool succeeds;
  };
  Case const cases[] = {
      {"a failed rigid stage ends the registration", {Optimizer::Failure, Optimizer::Success}, 1, false},
      {"a rigid stage with invalid arguments ends it", {Optimizer::InvalidArgs, Optimizer::Success}, 1, false},
      {"a rigid stage out of memory ends it", {Optimizer::OutOfMemory, Optimizer::Success}, 1, false},
      {"a full run failing after a converged rigid stage fails it", {Optimizer::Success, Optimizer::Failure}, 2, false},
      {"a rigid stage at its evaluation limit hands over", {Optimizer::LimitReached, Optimizer::Success}, 2, true},
      {"a rigid stage limited by round-off hands over", {Optimizer::RoundoffLimited, Optimizer::Success}, 2, true},
  };
  configureAffine(ParametricImageRegistration::RigidThenAffine);
  Eigen::Matrix4d const start = moving->matrix();
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    moving->setMatrix(start);
    // Clears the status of the row before. A Success left over could hide a row that fails to set
    // its own.
    registration.presetStatus(Algorithm::NotFinished);
    registration.evaluations.clear();
    auto optimizer = std::make_shared<ScriptedOptimizer>(12, kScript);
    // One code per run, in order. In the rows that end early the second code is Success, so a
    // registration that went on regardless would report success and be noticed.
    optimizer->runCodes = c.codes;
    registration.setOptimizer(optimizer);
    Log::ScopedCapture capture;
    registration.compute();

    EXPECT_EQ(optimizer->runSelections.size(), c.runs);
    EXPECT_EQ(registration.status(), c.succeeds ? Algorithm::Success : Algorithm::NotFinished);
    EXPECT_EQ(capture.sink().contains(Log::Error, "", "Optimization Failed"), !c.succeeds);
    ASSERT_FALSE(registration.evaluations.empty());
    // On success the set must hold exactly what was written last. On failure it is compared with
    // the start approximately, and it must be back there even when the first stage had succeeded.
    if (c.succeeds)
      EXPECT_EQ(moving->matrix(), registration.lastWritten->pose) << "the result of the full run stays";
    else
      EXPECT_TRUE(moving->matrix().isApprox(start)) << "a failed registration leaves the pose it started from";
    EXPECT_TRUE(optimizer->selection().empty()) << "the rigid stage's selection does not outlive it";
    EXPECT_EQ(registration.similarityMeasureImpl(), nullptr) << "cleaned up as after any run";
  }
}

// The registration corrects the optimiser it was given instead of refusing it: a warning, the
// dimension of the model, and an ordinary run. The corrected dimension stays on the caller's
// object.
TEST_F(ParametricImageRegistrationTest, AnOptimizerOfAnotherDimensionIsWarnedAboutAndRunsWithTheModelsCount)
{
  // Sixteen parameters would be read as a raw matrix starting at zero, which is no pose at all.
  auto optimizer = std::make_shared<OptimizerNL>(16, OptimizerNL::Bobyqa);
  registration.setOptimizer(optimizer);
  Log::ScopedCapture capture;
  registration.compute();
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "", "Optimizer has wrong number of parameters"));
  EXPECT_EQ(optimizer->dimension(), 6);
  ASSERT_FALSE(registration.evaluations.empty());
  EXPECT_EQ(registration.evaluations.front().x.size(), 6u);
  Eigen::Matrix3d const rotation = moving->matrix().topLeftCorner<3, 3>();
  // A matrix times its own transpose is the identity only if it is orthogonal, so scaling or shear
  // in the result would show here.
  EXPECT_TRUE((rotation * rotation.transpose()).isIdentity(1e-9)) << "the result is a rigid pose";
  EXPECT_EQ(registration.status(), Algorithm::Success);
}

// Configuring the model alone leaves the optimiser at six parameters, and only compute brings it
// to twelve. In between the two disagree, which is allowed as long as the run fits them before its
// first evaluation.
TEST_F(ParametricImageRegistrationTest, AffineChangedByConfigurationWithoutOptimizerBlockRunsTheAffineModel)
{
  configureAffine(ParametricImageRegistration::Affine);
  ASSERT_EQ(registration.optimizer()->dimension(), 6) << "configure touched no optimiser";
  Log::ScopedCapture capture;
  registration.compute();
  EXPECT_EQ(registration.optimizer()->dimension(), 12);
  ASSERT_FALSE(registration.evaluations.empty());
  EXPECT_EQ(registration.evaluations.back().x.size(), 12u) << "not six values read as a planar affine pose";
}

// setAffine knows two states, while the mode has three. True is already fulfilled by
// RigidThenAffine, so nothing changes; after a change to false and back, the mode is plain Affine
// and the two stages are gone.
TEST_F(ParametricImageRegistrationTest, SetAffineReplacesTheOptimizerOnlyWhenTheFlagChanges)
{
  configureAffine(ParametricImageRegistration::RigidThenAffine);
  // A copy of the shared pointer, which keeps the old optimiser alive. A new one therefore cannot
  // be placed at its address, and the comparison below tells a replacement reliably.
  auto const kept = registration.optimizer();
  registration.setAffine(true);
  EXPECT_EQ(registration.affineMode(), ParametricImageRegistration::RigidThenAffine);
  EXPECT_EQ(registration.optimizer(), kept);

  registration.setAffine(false);
  EXPECT_EQ(registration.affineMode(), ParametricImageRegistration::Rigid);
  ASSERT_NE(registration.optimizer(), kept);
  EXPECT_EQ(registration.optimizer()->dimension(), 6);

  registration.setAffine(true);
  EXPECT_EQ(registration.affineMode(), ParametricImageRegistration::Affine);
  EXPECT_EQ(registration.optimizer()->dimension(), 12);
  EXPECT_EQ(registration.optimizer()->type(), OptimizerNL::Bobyqa);
}

// Checks what a run sets on an optimiser it did not create for the purpose, and what it leaves
// alone. The progress is passed on at once by setProgress; the text and the cost function are read
// after the run.
TEST_F(ParametricImageRegistrationTest, RunSetsTheOptimizersTextProgressAndCostFunction)
{
  Progress progress;
  registration.setProgress(&progress);
  auto const optimizer = registration.optimizer();
  EXPECT_EQ(optimizer->progress(), &progress);
  // Off the registration's own list of settings: it is the caller who asks for the study. The
  // single entry afterwards belongs to the single run.
  optimizer->setRecordStudy(true);
  registration.compute();
  EXPECT_EQ(optimizer->progressText(), "Registering...");
  EXPECT_TRUE(optimizer->reportProgress());
  EXPECT_TRUE(optimizer->recordStudy()) << "the caller's choice stays";
  EXPECT_EQ(optimizer->study().size(), 1u);
  EXPECT_EQ(optimizer->costFunction(), &registration);
  // No correspondences were configured, so the optimiser has to hold none. The test of configured
  // ones expects the registration's own object here.
  EXPECT_EQ(optimizer->pointCorrespondences(), nullptr);
}

// With re-initialisation off, the transformer and the measure survive the run and are handed the
// new images. The raw pointers are kept only to compare identities.
TEST_F(ParametricImageRegistrationTest, WithoutReinitialisationTheSecondRunReusesTransformerAndMeasure)
{
  registration.setReInitialize(false);
  registration.setOptimizer(std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{kScript[0]}));
  registration.compute();
  ImageTransformer const* transformer = registration.imageTransformer();
  SimilarityMeasureImpl const* measure = registration.similarityMeasureImpl();
  ASSERT_NE(transformer, nullptr);
  ASSERT_NE(measure, nullptr);

  // New sets of the same size and type as the old ones, so the kept measure can accept them. They
  // have to outlive the second compute, as the registration takes plain pointers.
  auto otherFixed = blobSet();
  auto otherMoving = blobSet();
  registration.setImage1(otherFixed.get());
  registration.setImage2(otherMoving.get());
  registration.compute();
  EXPECT_EQ(registration.imageTransformer(), transformer);
  EXPECT_EQ(registration.similarityMeasureImpl(), measure);
  // The same objects alone would not be enough: they could still look at the old images. These two
  // lines show that the new ones reached the transformer and the measure.
  EXPECT_EQ(registration.imageTransformer()->image1(), otherFixed->get());
  EXPECT_EQ(registration.similarityMeasureImpl()->image2(), otherMoving->get());
}

// Reuse has a limit: a kept measure that turns down the new images must give way to a new one.
// Here the fixed grid shrinks from 14 slices to 9 while the moving one stays.
TEST_F(ParametricImageRegistrationTest, AKeptMeasureThatRefusesTheNewImagesIsReplaced)
{
  registration.setReInitialize(false);
  registration.setOptimizer(std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{kScript[0]}));
  registration.compute();
  auto otherFixed = blobSet(9); // another size: the measure refuses it
  registration.setImage1(otherFixed.get());
  Log::ScopedCapture capture;
  registration.compute();
  ASSERT_NE(registration.similarityMeasureImpl(), nullptr);
  // Checks the image the measure works on and not its address, because a new measure may be placed
  // where the old one was freed.
  EXPECT_EQ(registration.similarityMeasureImpl()->image1(), otherFixed->get()) << "never the stale image";
}

// The default: both objects are made for one run and deleted after it.
TEST_F(ParametricImageRegistrationTest, WithReinitialisationARunDeletesTransformerAndMeasure)
{
  registration.setOptimizer(std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{kScript[0]}));
  bool sawBoth = false;
  // Looks at the two objects from inside the run. Without this the null pointers afterwards would
  // also fit a run that never created them.
  registration.beforeEvaluation = [&]
  { sawBoth = registration.imageTransformer() != nullptr && registration.similarityMeasureImpl() != nullptr; };
  registration.compute();
  EXPECT_TRUE(sawBoth);
  EXPECT_EQ(registration.imageTransformer(), nullptr);
  EXPECT_EQ(registration.similarityMeasureImpl(), nullptr);
}

// The reference is one of the two sets, at first the fixed one. A foreign set or a null pointer is
// refused with an error and the earlier choice stays, which is checked with the moving set chosen,
// so that a fallback to the default would be seen.
TEST_F(ParametricImageRegistrationTest, ReferenceMayBeEitherImageButNoThird)
{
  EXPECT_EQ(registration.reference(), fixed.get());
  EXPECT_TRUE(registration.setReference(moving.get()));
  EXPECT_EQ(registration.reference(), moving.get());

  auto third = blobSet();
  Log::ScopedCapture capture;
  EXPECT_FALSE(registration.setReference(third.get()));
  EXPECT_FALSE(registration.setReference(nullptr));
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Invalid reference, must be either image1 or image2!"));
  EXPECT_EQ(registration.reference(), moving.get()) << "nothing changed";

  EXPECT_TRUE(registration.setReference(fixed.get()));
  EXPECT_EQ(registration.reference(), fixed.get());
}

// Asks for the refusal in three places, as a text, as an attribute of the configuration and as the
// reason of a failed run, and demands the same sentence in each, whichever set is the reference.
TEST_F(ParametricImageRegistrationTest, RefusalsNameTheImagesByTheirRoleWhicheverIsTheReference)
{
  // The measure's image 1 is the reference: with the moving set as reference, the image it refuses is still named
  // the moving one, before the run, in the attributes the front ends read, and when a run is tried.
  // Half floats: the CPU measures leave them to the GPU.
  auto halves = std::make_unique<SharedImageSet>(
      std::shared_ptr<SharedImage>(makeImage<Eigen::half>(20, 16, 14, [](int x, int y, int z) { return blob(x, y, z); })));
  PresettableRegistration refusing(fixed.get(), halves.get());
  refusing.similarityMeasureFactory().setMode(SimilarityMeasureFactory::NCC);
  refusing.similarityMeasureFactory().setDevice(Device::CPU);
  // Expected word for word. It has three parts: the image that is refused and its type, the types
  // the measure takes on this device, and the other measures and devices that take such images.
  std::string const cpu =
      "NCC on the CPU cannot take a moving image of half; it takes int8, uint8, int16, uint16, int32, uint32, float or "
      "double; SAD on the GPU, SSD on the GPU, NCC on the GPU, LNCC on the GPU, MI on the CPU, NGF on the GPU and SSIM "
      "on the GPU take such images";
  // The second pass turns the measure's first and second image around. The sentence must still say
  // "moving", so the role has to be taken from the registration and not from the order of the
  // measure's images.
  for (SharedImageSet* reference : {fixed.get(), halves.get()})
  {
    SCOPED_TRACE(reference == fixed.get() ? "the fixed set as reference" : "the moving set as reference");
    ASSERT_TRUE(refusing.setReference(reference));
    EXPECT_EQ(refusing.cpuRefusal(), cpu);
    // An empty text means no refusal. Half floats stop NCC on the CPU only.
    EXPECT_EQ(refusing.gpuRefusal(), "");
    Properties tree;
    refusing.configuration(&tree);
    EXPECT_EQ(tree.subProperties("SimilarityMeasureFactory")->paramAttribute("device", "cpuRefusal"), cpu);
    refusing.setOptimizer(std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{kScript[1]}));
    Log::ScopedCapture capture;
    refusing.compute();
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Reason: the similarity measure cannot take the images: " + cpu));
    // The refusal comes before the optimiser's point is tried, so no candidate is ever written
    // onto the moving set.
    EXPECT_TRUE(refusing.evaluations.empty()) << "refused before anything moved";
  }
}

// The list of measures that would take the images must not judge them by the images as they are,
// if a front end changes them for a measure first. The forecast tells the registration what each
// measure would really be given.
TEST_F(ParametricImageRegistrationTest, RefusalsNameTheMeasuresThatTakeTheImagesAsPreparedForThem)
{
  // Half-float images, which the CPU SSIM refuses. A front end prepares the images for each measure: for LC2 the
  // reference becomes the two float channels of the LC2 preprocessing, the other image stays as it is. LC2 on the
  // GPU then takes the pair and is named; DP, which needs the multi-channel images the preprocessing makes for LC2
  // only, is not.
  auto halves = [](double shift)
  {
    // The shift is added to the voxel values, not to the position: the moving values are the fixed
    // ones plus 1.
    return std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
        makeImage<Eigen::half>(20, 16, 14, [shift](int x, int y, int z) { return blob(x, y, z) + shift; })));
  };
  auto const fixedHalves = halves(0.0);
  auto const movingHalves = halves(1.0);
  PresettableRegistration refusing(fixedHalves.get(), movingHalves.get());
  refusing.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSIM);
  refusing.similarityMeasureFactory().setDevice(Device::CPU);
  // Called with a measure's mode, the function returns the descriptors of the reference and of the
  // other image, in that order. It captures the two sets by reference; they are declared before
  // the registration and so outlive it.
  refusing.setMeasuredImagesForecast(
      [&](int mode)
      {
        // A copy of the descriptor, so the changes for LC2 do not touch the image itself and do
        // not carry over to the next mode asked for.
        ImageDescriptor reference = fixedHalves->get()->descriptor();
        if (mode == SimilarityMeasureFactory::LC2)
        {
          reference.channels = 2;
          reference.pixelType = PixelType::Float;
        }
        return std::pair{reference, movingHalves->get()->descriptor()};
      });
  // Names LC2 on the GPU, which the list for half-float images without a forecast does not
  // contain. That entry comes from the two float channels promised above.
  EXPECT_EQ(refusing.cpuRefusal(),
            "SSIM on the CPU cannot take a fixed image of half; it takes int8, uint8, int16, uint16, int32, uint32, "
            "float or double; SAD on the GPU, SSD on the GPU, NCC on the GPU, LNCC on the GPU, LC2 on the GPU, MI on the "
            "CPU, NGF on the GPU and SSIM on the GPU take such images");
}

// Checks the warning about images that may not share a unit. The blob runs from nearly 0 to about
// 97, so plus 1e4 puts the moving values at about 10000 to 10097, with no value in common, while a
// factor of 1e3 leaves ranges that overlap but differ a thousandfold.
TEST_F(ParametricImageRegistrationTest, MeasuresOfTheValuesThemselvesWarnOfImagesWhoseRangesLieFarApart)
{
  // The moving blob times 1e6, or plus 1e4: SAD and SSD compare values, so the two ranges are named in a warning (the
  // run goes on: a factor may have its reason). NCC does not depend on the values' scale or offset and says nothing;
  // nor do SAD and SSD of ranges a factor of 100 apart that overlap. A unit's factor of 1000 warns either way round,
  // also where one voxel lies far out (an interpolation's overshoot, a hot voxel) and the whole ranges differ less;
  // and one stray voxel a million times the values warns by the whole ranges, which the percentiles do not see.
  struct Case
  {
    SimilarityMeasureFactory::Mode mode;
    double factor;
    double offset;
    char const* warning; ///< nullptr: no warning
    // The third row shows why one voxel matters. With a factor of 1e-3 the moving values end at
    // about 0.097, but a voxel of 2.0 stretches the whole range, which is then only some 48 times
    // smaller than the fixed one. That is less than the factor of 100 that raises no warning, so
    // the bulk of the values has to be looked at.
    double strayVoxel = 0.0; ///< the moving value of voxel (0, 0, 0) where not 0
  };
  for (Case const& c : {Case{SimilarityMeasureFactory::SSD, 1e3, 0.0, "ranges a factor of"},
                        Case{SimilarityMeasureFactory::SAD, 1e-3, 0.0, "ranges a factor of"},
                        Case{SimilarityMeasureFactory::SSD, 1e-3, 0.0, "ranges a factor of", 2.0},
                        Case{SimilarityMeasureFactory::SAD, 1e3, 0.0, "ranges a factor of", -4e4},
                        Case{SimilarityMeasureFactory::SSD, 1.0, 0.0, "ranges a factor of", 1e6},
                        Case{SimilarityMeasureFactory::SAD, 1e6, 0.0, "ranges a factor of"},
                        Case{SimilarityMeasureFactory::SSD, 1e6, 0.0, "ranges a factor of"},
                        Case{SimilarityMeasureFactory::SSD, 1.0, 1e4, "ranges that share no value"},
                        Case{SimilarityMeasureFactory::SAD, 1.0, -1e4, "ranges that share no value"},
                        Case{SimilarityMeasureFactory::SSD, 1e2, 0.0, nullptr},
                        Case{SimilarityMeasureFactory::NCC, 1e6, 0.0, nullptr},
                        Case{SimilarityMeasureFactory::NCC, 1.0, 1e4, nullptr}})
  {
    SCOPED_TRACE(SimilarityMeasureFactory::acronym(c.mode) + " with the moving values times " +
                 std::to_string(c.factor) + " plus " + std::to_string(c.offset));
    // Indices are not negative, so their sum is 0 only at voxel (0, 0, 0). There the blob is
    // practically zero, and replacing it leaves the blob as it was.
    auto scaled = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<float>(
        20, 16, 14, [&c](int x, int y, int z)
        { return x + y + z == 0 && c.strayVoxel != 0.0 ? c.strayVoxel : c.factor * blob(x, y, z) + c.offset; })));
    // A registration of its own for each row, since the moving image differs. It reads the
    // fixture's fixed set and leaves the fixture's registration alone.
    PresettableRegistration run(fixed.get(), scaled.get());
    run.similarityMeasureFactory().setMode(c.mode);
    run.similarityMeasureFactory().setDevice(Device::CPU);
    run.setOptimizer(std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{kScript[1]}));
    Log::ScopedCapture capture;
    run.compute();
    // Compares two truth values, so the rows without a warning are checked as strictly as the
    // others: the phrase must be absent there.
    EXPECT_EQ(capture.sink().containsText("may not share a unit"), c.warning != nullptr);
    if (c.warning)
    {
      EXPECT_TRUE(capture.sink().containsText(c.warning));
    }
  }
}

// The choice of reference decides whose grid is sampled, not which set moves. The fixed pose is
// compared exactly, as nothing may be written to it, and the moving set has to lose its 1.5 mm as
// usual.
TEST_F(ParametricImageRegistrationTest, WithTheMovingSetAsReferenceTheMovingSetIsStillTheOneMoved)
{
  ASSERT_TRUE(registration.setReference(moving.get()));
  Eigen::Matrix4d const fixedPose = fixed->matrix();
  registration.compute();
  EXPECT_EQ(fixed->matrix(), fixedPose);
  EXPECT_NEAR(moving->matrix()(0, 3), 0.0, 0.05);
}

// Recomputes the measure by hand at each recorded pose, once in the expected direction and once
// swapped, and compares the values. It stands outside the fixture because its images must differ
// in content and type.
TEST(ParametricImageRegistrationRoles, Image1IsReferenceDecidesWhichImageAnAsymmetricMeasureSamples)
{
  registerMeasuresQuietly();
  // Two different images of different pixel types on one grid, so that only the measure's roles tell the
  // directions apart: SAD divides by the range of the sampled image's type, and mutual information bins the two
  // images into different numbers of bins (a difference of some 0.007, far above the rounding of either value).
  auto fixedSet = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
      makeImage<unsigned char>(20, 16, 14, [](int x, int y, int z) { return blob(x, y, z) + 2.0 * x; })));
  // Swaps x and y of the blob and adds a slope along y, so the content differs from the fixed
  // image. The values reach at most about 500 × 97 + 600 × 15 = 57500 and fit into 16 bits without
  // being cut off.
  auto movingSet = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<unsigned short>(
      20, 16, 14, [](int x, int y, int z) { return 500.0 * blob(y + 2, x - 2, z) + 600.0 * y; })));
  SharedImage* const fixedImage = fixedSet->get();
  SharedImage* const movingImage = movingSet->get();

  struct Case
  {
    char const* name;
    char const* mode;
    int fixedBins;
    int movingBins;
  };
  Case const cases[] = {
      {"SAD, divided by 255 or by 65535", "SAD", 0, 0},
      {"mutual information with 16 and 64 bins", "MI", 16, 64},
  };
  // The start and a turned and shifted candidate (millimetres and degrees).
  std::vector<std::vector<double>> const script = {std::vector<double>(6, 0.0), {1.0, -0.5, 0.5, 3.0, 2.0, -4.0}};

  for (Case const& c : cases)
    for (bool const image1IsReference : {true, false})
    {
      SCOPED_TRACE(std::string(c.name) + (image1IsReference ? ", fixed grid sampled" : ", moving grid sampled"));
      // The recalculation below writes recorded poses onto this set, so it has to be put back
      // before the next combination begins.
      movingSet->setMatrix(Pose::translation(Eigen::Vector3d(1.5, 0.0, 0.0)));
      PresettableRegistration registration(fixedSet.get(), movingSet.get());
      Properties tree;
      tree.setParam("image1IsReference", image1IsReference);
      Properties* factory = tree.addSubProperties("SimilarityMeasureFactory");
      factory->setParam("mode", std::string(c.mode));
      factory->setParam("device", 0);
      // Only mutual information has bins. The block is left out for SAD, whose rows carry zeros.
      if (c.fixedBins > 0)
      {
        Properties* measure = factory->addSubProperties("SimilarityMeasure");
        measure->setParam("image1Bins", c.fixedBins);
        measure->setParam("image2Bins", c.movingBins);
      }
      // Has to come before setOptimizer and the check of the reference, since the tree carries the
      // choice of reference, the measure and its bins.
      registration.configure(&tree);
      ASSERT_EQ(registration.reference(), image1IsReference ? fixedSet.get() : movingSet.get());
      // A run ended by its limit is not probed for better poses around its result, so the
      // evaluations are those of the script.
      registration.setOptimizer(limitedScript(6, script));
      registration.compute();
      ASSERT_EQ(registration.status(), Algorithm::Success);
      ASSERT_GE(registration.evaluations.size(), script.size());

      // The value an evaluation must have had: the measure of `sampled` against `other`, at the pose it wrote.
      auto const measured = [&](SharedImage* sampled, SharedImage* other, Eigen::Matrix4d const& pose)
      {
        movingSet->setMatrix(pose);
        std::unique_ptr<SimilarityMeasureImpl> measure =
            registration.similarityMeasureFactory().generate(sampled, other);
        ImageTransformer const transformer(sampled, other);
        return measure->compute(&transformer);
      };
      SharedImage* const sampled = image1IsReference ? fixedImage : movingImage;
      SharedImage* const other = image1IsReference ? movingImage : fixedImage;
      for (auto const& e : registration.evaluations)
      {
        double const expected = measured(sampled, other, e.pose);
        double const swapped = measured(other, sampled, e.pose);
        // Protects the comparison after it: if both directions gave the same value, a registration
        // that sampled the wrong image would pass.
        ASSERT_GT(std::abs(expected - swapped), 1e-3) << "the measure must tell the two directions apart";
        EXPECT_DOUBLE_EQ(e.value, expected);
      }
      EXPECT_EQ(fixedSet->matrix(), Eigen::Matrix4d::Identity()) << "the candidates go onto the moving set";
    }
}

// A run needs both sets and a frame in each. The set without frames is a valid pointer, so a check
// for null alone would not be enough to catch it.
TEST_F(ParametricImageRegistrationTest, MissingImagesCancelTheRun)
{
  auto empty = std::make_unique<SharedImageSet>();
  struct Case
  {
    char const* name;
    SharedImageSet* fixedSet;
    SharedImageSet* movingSet;
  };
  Case const cases[] = {
      {"no fixed set", nullptr, moving.get()},
      {"no moving set", fixed.get(), nullptr},
      {"a moving set without frames", fixed.get(), empty.get()},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Constructed with the missing set directly. Construction has to cope with that, as the
    // refusal belongs to compute.
    PresettableRegistration bare(c.fixedSet, c.movingSet);
    Log::ScopedCapture capture;
    bare.compute();
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Required images not set, cancelling registration"));
    EXPECT_EQ(bare.status(), Algorithm::NotFinished);
    EXPECT_TRUE(bare.evaluations.empty());
  }
}

// Taking the optimiser away is allowed; only the run then ends early. It is logged as a warning,
// and the best value stays not a number because nothing was evaluated.
TEST_F(ParametricImageRegistrationTest, WithoutOptimizerTheRunIsCancelledWithAWarning)
{
  registration.setOptimizer(nullptr);
  Log::ScopedCapture capture;
  registration.compute();
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "", "No optimizer set"));
  EXPECT_EQ(registration.status(), Algorithm::NotFinished);
  EXPECT_TRUE(std::isnan(registration.bestSimilarityValue()));
}

// An unknown type does not leave the default optimiser in place. If it did, the run would go ahead
// with an algorithm the configuration had not asked for.
TEST_F(ParametricImageRegistrationTest, AnOptimizerBlockThatMakesNoOptimizerLeavesNone)
{
  Properties tree;
  tree.addSubProperties("Optimizer")->setParam("type", 12345);
  Log::ScopedCapture capture;
  registration.configure(&tree);
  EXPECT_EQ(registration.optimizer(), nullptr);
  registration.compute();
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "", "No optimizer set"));
}

// The type in the block is taken over, but its dimension of 3 is not: the rigid model has six
// parameters, and that count wins. The new optimiser also needs the progress again, which was
// given to the registration before this one existed.
TEST_F(ParametricImageRegistrationTest, AnOptimizerBlockGetsTheProgressAndTheModelsDimension)
{
  Progress progress;
  registration.setProgress(&progress);
  Properties tree;
  Properties* block = tree.addSubProperties("Optimizer");
  block->setParam("type", static_cast<int>(OptimizerNL::Direct));
  block->setParam("dimension", 3);
  registration.configure(&tree);
  ASSERT_NE(registration.optimizer(), nullptr);
  EXPECT_EQ(registration.optimizer()->type(), OptimizerNL::Direct);
  EXPECT_EQ(registration.optimizer()->dimension(), 6);
  EXPECT_EQ(registration.optimizer()->progress(), &progress);
}

// The run ends while it is being prepared: an error, no evaluation, no transformer left behind,
// and the moving pose exactly as it was.
TEST_F(ParametricImageRegistrationTest, NoMeasureForTheSelectionEndsTheRunAndMovesNothing)
{
  // The machine-learning measure exists only with its plugin, which the tests do not load.
  registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::ML);
  // Compared exactly at the end, which is possible because no candidate is written at all.
  Eigen::Matrix4d const start = moving->matrix();
  Log::ScopedCapture capture;
  registration.compute();
  EXPECT_TRUE(
      capture.sink().contains(Log::Error, "", "Could not generate Similarity Measure for the given configuration"));
  EXPECT_EQ(registration.status(), Algorithm::NotFinished);
  EXPECT_TRUE(registration.evaluations.empty());
  EXPECT_EQ(registration.imageTransformer(), nullptr);
  EXPECT_EQ(moving->matrix(), start);
}

// A creator that throws must not let the exception out of compute. Two errors follow, one for the
// exception and one for the measure that is therefore missing, and the run ends as for a measure
// that does not exist.
TEST_F(ParametricImageRegistrationTest, AMeasureWhoseConstructionThrowsIsLoggedAndEndsTheRun)
{
  // Mode 6 is used by no measure of the plugin.
  auto const mode = static_cast<SimilarityMeasureFactory::Mode>(6);
  // The registry is shared by the whole process and keeps its entries. The check avoids a second
  // registration when the test runs again in the same process.
  if (!SimilarityMeasureFactory::registry().find(mode, Device::CPU))
    SimilarityMeasureFactory::registerSimilarityMeasure<SimilarityMeasureSSD_CPU>(
        mode, Device::CPU, "Throwing test measure", "THROWING",
        [](SharedImage*, SharedImage*) -> std::unique_ptr<SimilarityMeasureImpl>
        { throw std::runtime_error("Unsupported pixel type"); });
  registration.similarityMeasureFactory().setMode(mode);
  registration.similarityMeasureFactory().setDevice(Device::CPU);
  Log::ScopedCapture capture;
  registration.compute();
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Failed to create Similarity Measure because of internal error"));
  EXPECT_TRUE(
      capture.sink().contains(Log::Error, "", "Could not generate Similarity Measure for the given configuration"));
  EXPECT_EQ(registration.status(), Algorithm::NotFinished);
}

// The filter follows the measure: 1 for LC2, 0 for the SSD and NCC asked here. The measure is set
// once through the factory and once through the registration, and both ways have to give the same
// answer.
TEST_F(ParametricImageRegistrationTest, OnlyLc2AsksForTheGradientFilter)
{
  EXPECT_EQ(registration.requiredPreprocessingFilter(), 0);
  registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::LC2);
  EXPECT_EQ(registration.requiredPreprocessingFilter(), 1);
  registration.setSimilarityMeasure(SimilarityMeasureFactory::NCC);
  EXPECT_EQ(registration.similarityMeasure(), SimilarityMeasureFactory::NCC);
  EXPECT_EQ(registration.requiredPreprocessingFilter(), 0);
}

// First fixes the order of the keys and blocks, then loads a tree in which the values were
// changed, and lastly writes, loads and writes again to see that nothing is lost or altered on the
// way.
TEST_F(ParametricImageRegistrationTest, ConfigurationWritesItsKeysInOrderAndRoundTrips)
{
  Properties tree;
  registration.configuration(&tree);
  EXPECT_EQ(tree.keys(),
            (std::vector<std::string>{"image1IsReference", "preApplyTransformation", "relWorld", "affine"}));
  std::vector<std::string> blocks;
  for (Properties const* block : tree.subProperties())
    blocks.push_back(block->name());
  EXPECT_EQ(blocks, (std::vector<std::string>{"Optimizer", "SimilarityMeasureFactory"}));

  // Edits the tree just written, so the blocks for the optimiser and the measure stay as they are.
  // The optimiser block thus comes from the rigid model with 6 parameters, while affine 2 asks for
  // 12.
  tree.setParam("image1IsReference", false);
  tree.setParam("preApplyTransformation", true);
  tree.setParam("relWorld", true);
  tree.setParam("affine", 2);
  tree.subProperties("SimilarityMeasureFactory")->setParam("mode", std::string("NCC"));
  registration.configure(&tree);
  EXPECT_EQ(registration.reference(), moving.get());
  EXPECT_TRUE(registration.preApplyTransformation());
  EXPECT_TRUE(registration.isRelativeToWorld());
  EXPECT_EQ(registration.affineMode(), 2);
  EXPECT_EQ(registration.similarityMeasure(), SimilarityMeasureFactory::NCC);
  EXPECT_EQ(registration.optimizer()->dimension(), 12) << "the optimiser block is fitted to the model";

  // The comparison is between two written trees, not with the edited one, where the registration
  // itself had to adapt the optimiser's dimension. From then on a round trip must be stable.
  Properties again;
  registration.configuration(&again);
  Properties third;
  registration.configure(&again);
  registration.configuration(&third);
  EXPECT_TRUE(third.compareWith(again, Properties::CompareAll));
}

// The points pass through the configuration into the registration's point algorithm, and from
// there to the optimiser, which reports the distance error along with its result.
TEST_F(ParametricImageRegistrationTest, PointCorrespondencesOfTheConfigurationReachTheOptimizer)
{
  Properties tree;
  Properties* block = tree.addSubProperties("Point Correspondences");
  // Points of the blob in each set's own coordinates: the moving one sits 1.5 mm further along x.
  block->setParam("fixedPoints", std::vector<Eigen::Vector3d>{{0, 0, 0}, {2, 1, 0}, {0, 3, -1}});
  // The same numbers as the fixed points. Since the moving set starts 1.5 mm along x, the pairs
  // begin 1.5 mm apart and meet when the registration undoes the shift.
  block->setParam("movingPoints", std::vector<Eigen::Vector3d>{{0, 0, 0}, {2, 1, 0}, {0, 3, -1}});
  registration.configure(&tree);
  ASSERT_NE(registration.pointCorrespondences(), nullptr);
  EXPECT_EQ(registration.pointCorrespondences(), registration.pointCorrespondenceAlgorithm()->pointCorrespondences());
  registration.compute();
  auto const optimizer = registration.optimizer();
  EXPECT_EQ(optimizer->pointCorrespondences(), registration.pointCorrespondences());
  ASSERT_EQ(optimizer->errors().size(), 2u);
  // In the unit of the points, millimetres: from 1.5 at the start to less than 0.05.
  EXPECT_LT(optimizer->error(0), 0.05) << "the registration brought the points together";
}

namespace
{
  // Adds nothing to RegGLTest; it gives the tests of the intermediate buffer a suite of their own,
  // apart from the tests that need no OpenGL.
  struct PreApplyBufferTest : RegGLTest
  {
  };
} // namespace

// The buffer takes its parts from both images: pixel type and channels from the moving one, size
// and pose from the fixed one. The two differ in each of these, Short with 3 channels on 6 × 6 × 6
// against Float with 1 channel on 9 × 7 × 5, so a mix-up shows.
TEST_F(PreApplyBufferTest, BufferHasTheMovingTypeAndChannelsOnTheFixedGridWithAnEmptyExplicitMask)
{
  registerMeasuresQuietly();
  auto fixedSet = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<float>(9, 7, 5, blob)));
  std::shared_ptr<MemImage> movingPixels = MemImage::create(ImageDescriptor(PixelType::Short, 6, 6, 6, 3));
  movingPixels->setValueDouble(100.0, 2, 3, 1); // two values: a registration refuses a constant image
  auto movingImage = std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(movingPixels)));
  auto movingSet = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(movingImage)));
  PresettableRegistration registration(fixedSet.get(), movingSet.get());
  // A measure that takes a moving image of more channels than the fixed one.
  registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSIM);
  registration.similarityMeasureFactory().setDevice(Device::GL);
  registration.setPreApplyTransformation(true);
  // A single evaluation, so the hook runs once, after the buffer was made and before anything was
  // warped into it. Only at that moment is the mask still empty.
  registration.setOptimizer(limitedScript(6, {kScript[0]}));

  bool checked = false;
  // An ASSERT inside the lambda leaves the lambda only, and the run goes on. The flag at its end
  // tells whether the checks were reached and passed that far.
  registration.beforeEvaluation = [&]
  {
    SharedImage* buffer = registration.preApplyBuffer();
    ASSERT_NE(buffer, nullptr);
    ImageDescriptor const& d = buffer->descriptor();
    EXPECT_EQ(d.pixelType, PixelType::Short);
    EXPECT_EQ(d.channels, 3);
    EXPECT_EQ(d.size(), Eigen::Vector3i(9, 7, 5));
    EXPECT_EQ(buffer->matrix(), fixedSet->get()->matrix());
    auto* mask = dynamic_cast<ExplicitMask*>(buffer->mask());
    ASSERT_NE(mask, nullptr);
    ASSERT_EQ(mask->maskImage().descriptor().size(), Eigen::Vector3i(9, 7, 5));
    TypedImage<unsigned char> const* pixels = mask->maskImageTyped();
    ASSERT_NE(pixels, nullptr);
    // The mask has one byte per voxel of the fixed grid, 9 × 7 × 5 = 315.
    EXPECT_TRUE(std::all_of(pixels->pointer(), pixels->pointer() + 9 * 7 * 5, [](unsigned char v) { return v == 0; }))
        << "nothing is covered before the first warp";
    checked = true;
  };
  registration.compute();
  EXPECT_TRUE(checked);
  // The pointer from the hook must not be used after compute, since the buffer is gone by then.
  EXPECT_EQ(registration.preApplyBuffer(), nullptr) << "the buffer lives for one run";
}

// Warps at the identity between two grids of the same size, so the buffer should hold the moving
// voxels unchanged. A wrong scaling, an overflow or a lost sign for one of the types shows as a
// difference.
TEST_F(PreApplyBufferTest, BufferHoldsTheMovingValuesOfEveryTypeNegativeOnesIncluded)
{
  registerMeasuresQuietly();
  // Values over most of each type's range; signed types reach far below 0 (CT numbers of air).
  struct Case
  {
    PixelType type;
    double low;
    double high;
  };
  Case const cases[] = {{PixelType::UnsignedByte, 3.0, 250.0},     {PixelType::Byte, -120.0, 110.0},
                        {PixelType::Short, -30000.0, 31000.0},     {PixelType::UnsignedShort, 40.0, 64000.0},
                        {PixelType::Float, -2.5, 7.0}};
  for (Case const& c : cases)
  {
    SCOPED_TRACE(std::string(pixelTypeName(c.type)));
    // Spreads eleven levels from low to high over the volume, chosen by (x + 2y + 3z) modulo 11.
    // For Short, voxel (0, 0, 0) gets -30000 and voxel (4, 3, 0), with 10, gets 31000. Neighbours
    // along any axis differ, so shifted or swapped axes are noticed too.
    auto const valueAt = [&c](int x, int y, int z) { return c.low + (c.high - c.low) * ((x + 2 * y + 3 * z) % 11) / 10; };
    auto pixels = MemImage::create(ImageDescriptor(c.type, 6, 5, 4, 1));
    for (int z = 0; z < 4; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
          pixels->setValueDouble(std::round(valueAt(x, y, z)), x, y, z);
    auto movingSet = std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(pixels)))));
    auto fixedSet = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<float>(6, 5, 4, blob)));
    PresettableRegistration registration(fixedSet.get(), movingSet.get());
    registration.setPreApplyTransformation(true);
    // Two evaluations at the identity: the second finds the buffer the first warped.
    registration.setOptimizer(limitedScript(6, std::vector<std::vector<double>>(2, kScript[0])));
    int evaluations = 0;
    registration.beforeEvaluation = [&]
    {
      // The hook runs before its evaluation, so at the first call the buffer is not filled yet. At
      // the second it holds what the first evaluation warped.
      if (++evaluations != 2)
        return;
      SharedImage* buffer = registration.preApplyBuffer();
      ASSERT_NE(buffer, nullptr);
      // Asks for the pixels in main memory, although the warp may have been done on the GPU, so
      // the comparison also covers the way back.
      MemImage const* warped = buffer->mem();
      ASSERT_NE(warped, nullptr);
      EXPECT_EQ(warped->type(), c.type);
      // Rounded like the values that were stored, with a tolerance of 1.0 for what the conversions
      // on the way may lose.
      for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < 6; ++x)
            ASSERT_NEAR(warped->valueDouble(x, y, z), std::round(valueAt(x, y, z)), 1.0) << x << " " << y << " " << z;
    };
    registration.compute();
    // The voxels are compared only in the second evaluation; with fewer than two the test would
    // pass without having looked at them.
    EXPECT_EQ(evaluations, 2);
    EXPECT_EQ(registration.status(), Algorithm::Success);
  }
}

// Two buffers that no texture can hold, one for its channels and one for its length. Both have to
// be refused while the run is prepared, with nothing evaluated, moved or left behind.
TEST_F(PreApplyBufferTest, ABufferTheGpuCannotHoldIsReportedAndEndsTheRunBeforeAnyEvaluation)
{
  registerMeasuresQuietly();
  // Asked of the driver, as the largest size differs between machines. The assertion after it
  // makes sure that an answer came before it is used as a size.
  GLint largest3D = 0;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &largest3D);
  ASSERT_GT(largest3D, 0);
  auto const floats = [](int width, int height, int slices, int channels)
  {
    return std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::make_unique<SharedImage>(
        std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, width, height, slices, channels))))));
  };
  struct Case
  {
    char const* name;
    // One slice more than the largest texture allows, but only 2 × 2 wide, so the image itself
    // takes little memory and the failure comes from the texture size alone.
    Eigen::Vector3i fixedSize;
    int movingChannels;
  };
  Case const cases[] = {
      {"a moving image of five channels, which no texture format holds", {9, 7, 5}, 5},
      {"a fixed grid longer than the largest 3-D texture", {2, 2, largest3D + 1}, 1},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto fixedSet = floats(c.fixedSize.x(), c.fixedSize.y(), c.fixedSize.z(), 1);
    auto movingSet = floats(6, 6, 6, c.movingChannels);
    Eigen::Matrix4d const start = Pose::translation(Eigen::Vector3d(0.5, 0.0, 0.0));
    movingSet->setMatrix(start);
    PresettableRegistration registration(fixedSet.get(), movingSet.get());
    // The measure runs on the CPU, so the refusal comes from the buffer and not from a measure
    // that needs the GPU.
    registration.similarityMeasureFactory().setDevice(Device::CPU);
    registration.setPreApplyTransformation(true);
    auto optimizer = std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{kScript[1]});
    registration.setOptimizer(optimizer);
    Log::ScopedCapture capture;
    registration.compute();

    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Failed to create intermediate wrapping buffer"));
    EXPECT_EQ(registration.status(), Algorithm::NotFinished);
    EXPECT_TRUE(optimizer->runSelections.empty()) << "the optimiser never started";
    EXPECT_TRUE(registration.evaluations.empty());
    EXPECT_EQ(registration.preApplyBuffer(), nullptr);
    EXPECT_EQ(registration.imageTransformer(), nullptr);
    EXPECT_EQ(registration.similarityMeasureImpl(), nullptr);
    EXPECT_EQ(movingSet->matrix(), start);
  }
}

// A pose without overlap is treated by when it occurs. During a search it just scores very badly
// and the search goes on; at the start it makes the run fail, even when a later point, here -1000,
// would bring the blob back.
TEST_F(ParametricImageRegistrationTest, PosesWithoutOverlapFailAtTheStartAndTheResultAndScoreWorstDuringTheSearch)
{
  // A move of 1000 mm along x takes the moving blob far from the fixed one.
  struct Case
  {
    std::string name;
    double startShift;                       ///< of the moving set before the run, in mm
    // In the second row the last point is the one without overlap, 1000 mm away. The optimiser
    // still ends at its best point, x = -1, so the result overlaps.
    std::vector<std::vector<double>> script; ///< the optimiser's points (the last is its result)
    char const* reason;                      ///< the run's reason, or null when it succeeds
  };
  std::vector<Case> const cases = {
      {"a search that passes a pose without overlap",
       0.0,
       {{0, 0, 0, 0, 0, 0}, {1000, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0}},
       nullptr},
      // The optimiser ends at its best point, which the worst score of the pose without overlap keeps away from it.
      {"a search whose last point has no overlap",
       0.0,
       {{0, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0}, {1000, 0, 0, 0, 0, 0}},
       nullptr},
      {"a start without overlap", 1000.0, {{0, 0, 0, 0, 0, 0}, {-1000, 0, 0, 0, 0, 0}},
       "Reason: the similarity measure could not evaluate the images: the images do not overlap: fixed spans [-10, 10] "
       "× [-8, 8] × [-7, 7] mm, moving [-1012, -991.5] × [-8, 8] × [-7, 7] mm"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The usual 1.5 mm plus the row's own shift, so the third row starts at 1001.5 mm, far outside
    // the 20 mm the fixed image is wide.
    Eigen::Matrix4d const start = Pose::translation(Eigen::Vector3d(1.5 + c.startShift, 0.0, 0.0));
    moving->setMatrix(start);
    registration.setOptimizer(std::make_shared<ScriptedOptimizer>(6, c.script));
    registration.evaluations.clear();
    Log::ScopedCapture capture;
    registration.compute();
    // The host optimisers evaluate their result once more at the end of a run.
    ASSERT_GE(registration.evaluations.size(), c.script.size());
    if (c.reason)
    {
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", c.reason)) << c.reason;
      EXPECT_EQ(registration.status(), Algorithm::NotFinished);
      EXPECT_TRUE(moving->matrix().isApprox(start)) << "a failed run moves nothing";
      continue;
    }
    EXPECT_EQ(registration.status(), Algorithm::Success);
    EXPECT_FALSE(capture.sink().containsText("do not overlap")) << "a pose passed on the way is no error";
    auto const& e = registration.evaluations;
    // Finds the evaluation by its parameter. The exact comparison is valid because 1000 is handed
    // over from the script without any calculation.
    auto const far = std::find_if(e.begin(), e.end(), [](auto const& v) { return v.x[0] == 1000.0; });
    ASSERT_NE(far, e.end());
    for (auto const& other : e)
    {
      // Skips the evaluation itself by comparing addresses. The others have to be better by more
      // than 1.0, so the worst score is clearly set apart and not a matter of rounding.
      if (&other == &*far)
        continue;
      EXPECT_LT(far->value, other.value - 1.0) << "the pose without overlap scores worst";
    }
    // The worst score must be a finite number, as optimisers calculate with the values they are
    // given and an infinity would spoil their models.
    EXPECT_TRUE(std::isfinite(far->value));
    ASSERT_TRUE(registration.lastWritten);
    EXPECT_EQ(registration.lastWritten->x[0], -1.0) << "the run ends at the best point";
    EXPECT_TRUE(moving->matrix().isApprox(registration.lastWritten->pose));
  }
}

// Two spoiled voxels must cost two voxels and not the whole run: the value stays finite and the
// pose is still found. The message about them comes once, although the image is measured many
// times.
TEST_F(ParametricImageRegistrationTest, NonFiniteVoxelsAreLeftOutOnceSaidAndTheRegistrationStillFindsThePose)
{
  // The moving blob with a not-a-number and an infinite voxel in its flank.
  auto spoiled = makeImage<float>(20, 16, 14, blob);
  // Both voxels lie well inside the blob, where it has values of about 63 and 38. Left in, a
  // single one of them would make any sum over the voxels not finite.
  spoiled->mem()->setValueDouble(std::numeric_limits<double>::quiet_NaN(), 12, 9, 7);
  spoiled->mem()->setValueDouble(std::numeric_limits<double>::infinity(), 6, 7, 5);
  SharedImageSet spoiledSet(std::shared_ptr<SharedImage>(std::move(spoiled)));
  spoiledSet.setMatrix(Pose::translation(Eigen::Vector3d(1.5, 0.0, 0.0)));
  LinearImageRegistration run(fixed.get(), &spoiledSet);
  run.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
  run.similarityMeasureFactory().setDevice(Device::CPU);
  // The message is logged at the level Info, so the level is set to let it through for the length
  // of this test.
  ScopedLogLevel info(Log::Info);
  Log::ScopedCapture capture;
  run.compute();
  EXPECT_EQ(run.status(), Algorithm::Success);
  EXPECT_TRUE(std::isfinite(run.bestSimilarityValue()));
  auto const records = capture.sink().records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](Log::Record const& r)
                          { return r.message == "left out 2 non-finite voxels of the moving image"; }),
            1)
      << "said once per run, not per evaluation";
  EXPECT_TRUE(capture.sink().contains(Log::Info, "", "left out 2 non-finite voxels of the moving image"));
  // A tolerance of 0.1 mm, twice that of the undamaged blob, as the measure works with two voxels
  // fewer.
  EXPECT_NEAR(spoiledSet.matrix()(0, 3), 0.0, 0.1) << "the pose moved back onto the fixed blob";
}

// With fewer than two different finite values no pose can be better than another. Both images are
// turned down before the first evaluation, and the reason tells a constant image, with its value,
// from one that has no finite voxel.
TEST_F(ParametricImageRegistrationTest, ImagesWithoutTwoFiniteValuesAreRefusedBeforeAnythingMoves)
{
  struct Case
  {
    std::string name;
    double value;
    char const* reason;
  };
  std::vector<Case> const cases = {
      {"constant", 5.0, "Reason: the moving image is constant (every finite voxel is 5)"},
      {"without a finite voxel", std::numeric_limits<double>::quiet_NaN(),
       "Reason: the moving image has no finite voxel"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Fills the whole volume with the row's value. The position is ignored, so all voxels are
    // equal, or not numbers throughout.
    SharedImageSet flat(
        std::shared_ptr<SharedImage>(makeImage<float>(20, 16, 14, [&](int, int, int) { return c.value; })));
    RecordingLinearRegistration run(fixed.get(), &flat);
    run.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
    run.similarityMeasureFactory().setDevice(Device::CPU);
    Log::ScopedCapture capture;
    run.compute();
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Optimization Failed"));
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", c.reason));
    EXPECT_NE(run.status(), Algorithm::Success);
    EXPECT_TRUE(run.evaluations.empty());
  }
}

// Here the optimiser itself reports nothing wrong; it is the registration that looks at the value
// of the result and refuses it.
TEST_F(ParametricImageRegistrationTest, ARunWhoseValueAtTheResultIsNotFiniteFailsAndMovesNothing)
{
  // A model whose cost is not a number wherever it is evaluated: no optimum can be judged.
  struct NotANumberRegistration : LinearImageRegistration
  {
    using LinearImageRegistration::LinearImageRegistration;
    // Calls the base class first, so that the candidate is written onto the moving set as usual,
    // and only replaces the value. The set therefore really moves during the run, and the last
    // expectation shows that it is put back.
    double evaluate(int n, double const* x, double* gradient) override
    {
      LinearImageRegistration::evaluate(n, x, gradient);
      return std::numeric_limits<double>::quiet_NaN();
    }
  };
  Eigen::Matrix4d const start = moving->matrix();
  NotANumberRegistration run(fixed.get(), moving.get());
  run.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
  run.similarityMeasureFactory().setDevice(Device::CPU);
  run.setOptimizer(std::make_shared<ScriptedOptimizer>(
      6, std::vector<std::vector<double>>{{0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}}));
  Log::ScopedCapture capture;
  run.compute();
  EXPECT_NE(run.status(), Algorithm::Success);
  EXPECT_TRUE(
      capture.sink().contains(Log::Error, "", "Reason: the similarity value at the result is not finite (nan)"));
  EXPECT_TRUE(moving->matrix().isApprox(start)) << "a failed run moves nothing";
}

// Combines the optimiser's code with the place where its run ended. The same code can mean success
// after a step, a stall at the start off the optimum, or a justified stay at the optimum; the
// table has a row for each that matters.
TEST_F(ParametricImageRegistrationTest, EveryOutcomeThatIsAFailureOrAStallWithoutAStepFailsTheRun)
{
  struct Case
  {
    char const* name;
    int code;
    std::vector<double> result; ///< where the scripted run ends (full parameters)
    bool startsAtTheOptimum;    ///< the moving blob where it belongs, else 1.5 mm off along x
    bool succeeds;
    // Empty for successful runs whose summary is not examined. An empty string is found in any
    // text, so those rows check the status alone.
    char const* reason; ///< part of the reason of a failed run, or of the summary of a successful one
  };
  std::vector<double> const start(6, 0.0);
  // A move of 1e-4 mm, the size of a finite-difference probe. It is a hundredth of the tolerance
  // of 0.01 set below, and its row expects it to count as no step.
  std::vector<double> const probe = {0.0, 1e-4, 0.0, 0.0, 0.0, 0.0};
  // The moving blob lies 1.5 mm along x: one of these two points is the optimum, so the run's best point moves.
  std::vector<double> const step = {1.5, 0.0, 0.0, 0.0, 0.0, 0.0};
  std::vector<double> const otherStep = {-1.5, 0.0, 0.0, 0.0, 0.0, 0.0};
  // Whatever code a search ends with at its start, the steps away judge it: off the optimum it took no step, at the
  // optimum it stayed there. Only a limit, which says itself why the run ended, is not failed.
  char const* const stayed = "The moving image stayed at its start";
  Case const cases[] = {
      {"a generic failure", Optimizer::Failure, step, false, false, "Scripted failed: failure"},
      {"invalid arguments", Optimizer::InvalidArgs, step, false, false, "Scripted failed: invalid arguments"},
      {"out of memory", Optimizer::OutOfMemory, step, false, false, "Scripted failed: out of memory"},
      {"a failed line search at a finite-difference probe", Optimizer::LineSearchFailed, probe, false, false,
       "Scripted took no step from its start: line search failed"},
      {"a failed line search at the start", Optimizer::LineSearchFailed, start, false, false,
       "Scripted took no step from its start: line search failed"},
      {"round-off at the start, a step from which is better", Optimizer::RoundoffLimited, start, false, false,
       "Scripted took no step from its start: limited by roundoff"},
      {"convergence at the start, a step from which is better", Optimizer::Success, start, false, false,
       "Scripted took no step from its start: converged"},
      {"round-off at the optimum", Optimizer::RoundoffLimited, start, true, true, stayed},
      {"convergence at the optimum", Optimizer::Success, start, true, true, stayed},
      {"a failed line search at the optimum", Optimizer::LineSearchFailed, start, true, true, stayed},
      {"an evaluation limit at the start", Optimizer::LimitReached, start, false, true, ""},
      {"a failed line search after a step", Optimizer::LineSearchFailed, step, false, true, ""},
      {"round-off after a step", Optimizer::RoundoffLimited, step, false, true, ""},
      {"convergence", Optimizer::Success, step, false, true, ""},
      {"an evaluation limit", Optimizer::LimitReached, step, false, true, ""},
  };
  Eigen::Matrix4d const offPose = moving->matrix();
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // On the fixed pose the steps around the start score worse, so a run that ends there has
    // stayed rightly. At 1.5 mm off a step along x scores better, and the same ending is a stall.
    Eigen::Matrix4d const startPose = c.startsAtTheOptimum ? fixed->matrix() : offPose;
    moving->setMatrix(startPose);
    registration.presetStatus(Algorithm::NotFinished);
    // Rows that end after a step play three points, the others two. With start as the result the
    // same point is played twice, so the run ends where it began.
    auto optimizer = std::make_shared<ScriptedOptimizer>(
        6, c.result == step ? std::vector<std::vector<double>>{start, step, otherStep}
                            : std::vector<std::vector<double>>{start, c.result});
    optimizer->resultCode = c.code;
    optimizer->setTolerance(0.01);
    // The code for a limit needs a limit that fits it, equal to the length of the script: 3 points
    // with a step, 2 without.
    if (c.code == Optimizer::LimitReached)
      optimizer->setMaxEvaluations(static_cast<int>(c.result == step ? 3 : 2));
    registration.setOptimizer(optimizer);
    Log::ScopedCapture capture;
    registration.compute();
    EXPECT_EQ(registration.status(), c.succeeds ? Algorithm::Success : Algorithm::NotFinished);
    if (c.succeeds)
    {
      // For the rows at the optimum the reason is part of the summary, which has to say that the
      // image stayed.
      EXPECT_NE(registration.resultSummary().find(c.reason), std::string::npos) << registration.resultSummary();
      continue;
    }
    std::vector<Log::Record> const records = capture.sink().records();
    auto const failed = std::find_if(records.begin(), records.end(),
                                     [](Log::Record const& r) { return r.message == "Optimization Failed"; });
    ASSERT_NE(failed, records.end());
    // The reason is the record directly after the message, so that record must exist before it is
    // read.
    ASSERT_NE(failed + 1, records.end());
    EXPECT_NE((failed + 1)->message.find(c.reason), std::string::npos) << (failed + 1)->message;
    // Compared with the start of the row, which is the fixed pose or the shifted one. A failed run
    // gives that pose back even where its best point was an improvement.
    EXPECT_TRUE(moving->matrix().isApprox(startPose)) << "a failed registration leaves the pose it started from";
  }
}
