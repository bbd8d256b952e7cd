// SPDX-License-Identifier: Apache-2.0
// The machinery every parametric deformable model shares, driven through the "Parametric" model (which registers
// whatever parametric deformation the moving set carries) on the CPU.
#include "DeformableTestSupport.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/OtherParametricDeformableRegistration.h"
#include "Reg/core/TPSImageRegistration.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/optimization/OptimizerNL.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // At the 1 mm voxels used below, each volume of this size spans 10 x 10 x 10 mm, small enough
  // for a full CPU run in each test.
  Eigen::Vector3i const kSize(10, 10, 10);

  // Both sets carry the same kind of pattern volume. The moving one starts with a displaced spline
  // and a pose other than the identity, so a test can tell "restored to the start" from "reset to
  // the identity".
  class ParametricDeformableRegistrationTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // Comes before any registration is built, since the tests choose SSD or SAD through the
      // measure factory.
      registerMeasuresQuietly();
      fixed = patternSet(kSize, 1.0, "fixed");
      moving = patternSet(kSize, 1.0, "moving");
      // Ten control points with three displacement components each give the 30 parameters that the
      // tests count on.
      spline = displacedSpline(10);
      // The set and the fixture share this one object, so reading `spline` after a run shows what
      // the registration wrote. It also stays readable when a test detaches it from the set.
      moving->setDeformation(spline);
      moving->setMatrix(poseMatrix(4.0, Eigen::Vector3d(1.0, -2.0, 0.5)));
    }

    /// A "Parametric" registration on the CPU whose optimiser visits only `script`.
    std::unique_ptr<OtherParametricDeformableRegistration> scriptedRegistration(std::vector<std::vector<double>> script,
                                                                                bool useLinear = false)
    {
      // The registration gets raw pointers and the fixture keeps ownership of both sets, so they
      // outlive the registration that a test holds locally.
      auto registration = std::make_unique<OtherParametricDeformableRegistration>(fixed.get(), moving.get());
      registration->initializeTransformationModel();
      // Must precede the optimiser's construction below: the flag changes numberOfParameters()
      // from 30 to 36, and the script's vectors have to match that dimension.
      registration->setUseLinear(useLinear);
      registration->setReInitialize(false); // keeps the measure for evaluations after the run
      registration->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
      // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
      // used in a function that returns a pointer.
      EXPECT_TRUE(registration->similarityMeasureFactory().setDevice(Device::CPU));
      // Kept in the fixture as well, so that a test can change its result code after this helper
      // returns and before the run starts.
      scripted = std::make_shared<ScriptedOptimizer>(registration->numberOfParameters(), std::move(script));
      registration->setOptimizer(scripted);
      return registration;
    }

    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
    std::shared_ptr<GlTPSDeformation> spline;
    std::shared_ptr<ScriptedOptimizer> scripted;
  };

  // Takes its input by value, so the caller's start parameters stay unchanged and can be used
  // again for the comparison and for restoring.
  std::vector<double> offsetBy(std::vector<double> values, double offset)
  {
    for (double& v : values)
      v += offset;
    return values;
  }
} // namespace

// Runs once on the zero vector to fix the start values, then evaluates a moved vector by hand. The
// first step shows that zero means "as at the start", the second that each part of the vector
// reaches its own target.
TEST_F(ParametricDeformableRegistrationTest, TheVectorIsTheLinearPartThenOffsetsOfTheDeformationsParameters)
{
  struct Case
  {
    char const* name;
    bool useLinear;
    int expectedCount;
  };
  // The deformation alone has 10 * 3 = 30 parameters. The rigid pose puts 6 in front of them,
  // which makes 36.
  Case const cases[] = {{"deformation only", false, 30}, {"rigid pose in front", true, 36}};
  Eigen::Matrix4d const startPose = moving->matrix();
  std::vector<double> const startParameters = spline->parameters();

  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Index of the first deformation parameter in the vector, which is also the length of the
    // linear part.
    int const k = c.useLinear ? 6 : 0;
    std::vector<double> zero(static_cast<std::size_t>(c.expectedCount), 0.0);
    std::vector<double> moved = zero;
    // Fills the deformation part alone, so an error in the split would show up as a wrong offset
    // or a wrong pose. With the linear part, entries 6 to 35 become 0.5 and entries 1 to 5 stay 0.
    std::fill(moved.begin() + k, moved.end(), 0.5);
    // Gives the linear part a value of its own, so that the pose has to leave its start in this
    // case.
    if (c.useLinear)
      moved[0] = 2.0;

    // The single scripted point is the zero vector, so the run ends where it began and leaves its
    // start values behind for the evaluation below.
    auto registration = scriptedRegistration({zero}, c.useLinear);
    EXPECT_EQ(registration->numberOfParameters(), c.expectedCount);
    registration->compute();
    ASSERT_EQ(registration->status(), Algorithm::Success);
    EXPECT_TRUE(moving->matrix().isApprox(startPose, 1e-12)) << "the zero vector keeps the pose";
    EXPECT_EQ(spline->parameters(), startParameters) << "the zero vector keeps the deformation";
    EXPECT_EQ(registration->initialParameters(), startParameters);

    // Possible after the run because the helper switched off re-initialisation, which keeps the
    // measure alive.
    double const value = registration->evaluate(c.expectedCount, moved.data(), nullptr);
    EXPECT_NE(value, 0.0) << "the measure was evaluated";
    EXPECT_TRUE(moving->matrix().isApprox(registration->updateLinearTransform(k, moved.data()), 1e-12));
    // The pose has to change exactly when the vector has a linear part. Without one, k is 0 and
    // the start pose must survive the evaluation.
    EXPECT_EQ(moving->matrix().isApprox(startPose, 1e-12), !c.useLinear);
    // The vector holds offsets rather than absolute values: a start parameter of 1.2 with an entry
    // of 0.5 must be written as 1.7.
    std::vector<double> const expected = offsetBy(startParameters, 0.5);
    std::vector<double> const written = spline->parameters();
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_DOUBLE_EQ(written[i], expected[i]) << "parameter " << i;
    // Both cases share the fixture's sets, so the second would otherwise take the moved state as
    // its start.
    moving->setMatrix(startPose);
    spline->setParameters(startParameters);
  }
}

// Five values are one short of the rigid part, so no valid split exists. The evaluation must
// return 0, log an error and write neither the pose nor the deformation.
TEST_F(ParametricDeformableRegistrationTest, AVectorShorterThanTheLinearPartIsRefusedAtNoCost)
{
  auto registration = scriptedRegistration({}, true);
  Eigen::Matrix4d const startPose = moving->matrix();
  std::vector<double> const startParameters = spline->parameters();
  // Nonzero entries, so that a partial application would be visible in the pose or in the spline.
  std::vector<double> const x(5, 1.0);

  Log::ScopedCapture capture;
  EXPECT_EQ(registration->evaluate(5, x.data(), nullptr), 0.0);
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "5 parameters cannot hold the 6 of the linear part"));
  EXPECT_EQ(moving->matrix(), startPose);
  EXPECT_EQ(spline->parameters(), startParameters);
}

// Changes the number of control points between a run and later evaluations. The stored start
// values no longer fit and must be discarded once, after which the vector is taken as the
// parameters themselves.
TEST_F(ParametricDeformableRegistrationTest, InitialParametersOfAnotherLengthAreDroppedWithOneLine)
{
  // The run visits 30 zeros, which leaves the 30 start parameters stored in the registration.
  auto registration = scriptedRegistration({std::vector<double>(30, 0.0)});
  ScopedDebugLines const debug;
  {
    // A capture of its own for the run, closed at the end of this block, so that its lines do not
    // enter the counts taken later.
    Log::ScopedCapture capture;
    registration->compute();
    EXPECT_EQ(countLines(capture.sink(), Log::Debug, "No initial displacement set"), 0);
  }

  // The deformation gains two control points while the registration still holds the 30 start values.
  std::vector<Eigen::Vector3d> points;
  // Copies the ten existing points first, so the spline ends up with 12 points and 12 * 3 = 36
  // parameters against 30 stored values.
  for (int i = 0; i < spline->numberOfControlPoints(); ++i)
    points.push_back(spline->controlPoint(i));
  points.emplace_back(5.0, 5.0, 5.0);
  points.emplace_back(-5.0, 5.0, -5.0);
  spline->setControlPoints(points);
  // Equal to the new parameter count. There is no linear part here, so all 36 values belong to the
  // deformation.
  std::vector<double> const plain(36, 0.25);

  Log::ScopedCapture capture;
  // The first evaluation meets the mismatch: it logs the wrong size, clears the stored values and
  // writes x without an offset.
  registration->evaluate(36, plain.data(), nullptr);
  EXPECT_EQ(countLines(capture.sink(), Log::Debug, "Wrong size of initial displacement parameters"), 1);
  EXPECT_EQ(countLines(capture.sink(), Log::Debug, "No initial displacement set"), 0);
  EXPECT_EQ(spline->parameters(), plain) << "the plain values of x";
  EXPECT_TRUE(registration->initialParameters().empty());

  // The stored values are empty by now, so these two calls report a missing start instead of a
  // wrong size. The first count stays at 1 and the second reaches 2.
  registration->evaluate(36, plain.data(), nullptr);
  registration->evaluate(36, plain.data(), nullptr);
  EXPECT_EQ(countLines(capture.sink(), Log::Debug, "Wrong size of initial displacement parameters"), 1);
  EXPECT_EQ(countLines(capture.sink(), Log::Debug, "No initial displacement set"), 2);
}

// The one scripted point moves the pose and the spline away, then the optimiser reports failure.
// Both must be back at their start values afterwards, and the status must not claim success.
TEST_F(ParametricDeformableRegistrationTest, AFailedRunGivesBackThePoseAndTheDeformationOfItsStart)
{
  // 6 linear entries and 30 deformation entries, all nonzero, so that an omitted restore of either
  // part would be noticed.
  std::vector<double> away(36, 0.75);
  away[1] = 3.0;
  auto registration = scriptedRegistration({away}, true);
  // Set after the helper has created the optimiser and before compute() asks it for a result.
  scripted->resultCode = Optimizer::Failure;
  Eigen::Matrix4d const startPose = moving->matrix();
  std::vector<double> const startParameters = spline->parameters();

  Log::ScopedCapture capture;
  registration->compute();
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Optimization Failed"));
  EXPECT_EQ(registration->status(), Algorithm::NotFinished);
  EXPECT_TRUE(moving->matrix().isApprox(startPose, 1e-12));
  EXPECT_EQ(spline->parameters(), startParameters);
}

// Prepares a valid model first and changes the deformations afterwards, so the checks made at the
// start of a run have to catch the bad combination. A refused run must leave the spline untouched.
TEST_F(ParametricDeformableRegistrationTest, RunsWithoutAParametricDeformationOrWithOneOnTheFixedSetAreRefused)
{
  // A deformation that is not parametric, used here on the fixed set, where a deformation of any
  // kind is refused.
  auto dense = std::make_shared<WavyDeformation>();
  struct Case
  {
    char const* name;
    bool image1IsReference;
    bool movingHasSpline;
    bool fixedDeformed;
    char const* error; ///< null: the run goes ahead
  };
  // The reference changes between rows to show that it does not decide which set may be deformed:
  // it is the moving one in both directions.
  Case const cases[] = {
      {"fixed set as reference", true, true, false, nullptr},
      {"moving set as reference", false, true, false, nullptr},
      {"no deformation on the moving set", true, false, false,
       "moving is missing a deformation, registration aborted."},
      {"a deformation on the fixed reference", true, true, true,
       "Only moving can have a deformation, registration aborted."},
      {"a deformation on the fixed set, moving reference", false, true, true,
       "Only moving can have a deformation, registration aborted."},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Undoes the previous row's changes before the model is prepared. Without the spline in place
    // the parameter count would not match the 30 scripted values.
    moving->setDeformation(spline);
    fixed->setDeformation(nullptr);
    // The offsets of 0.1 make an accepted run visible in the spline, while a refused one leaves it
    // equal to `before`.
    auto registration = scriptedRegistration({std::vector<double>(30, 0.1)});
    registration->setReference(c.image1IsReference ? fixed.get() : moving.get());
    // Changed after the model was prepared, so that only the run's own checks meet them.
    moving->setDeformation(c.movingHasSpline ? std::shared_ptr<Deformation>(spline) : nullptr);
    fixed->setDeformation(c.fixedDeformed ? dense : nullptr);
    // Read again for each row, since an accepted row leaves its result in the shared spline.
    std::vector<double> const before = spline->parameters();

    Log::ScopedCapture capture;
    registration->compute();
    if (c.error)
    {
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", c.error));
      EXPECT_EQ(registration->status(), Algorithm::NotFinished);
      EXPECT_EQ(spline->parameters(), before) << "nothing was evaluated";
    }
    else
    {
      EXPECT_EQ(registration->status(), Algorithm::Success);
      EXPECT_NE(spline->parameters(), before);
    }
  }
}

// Starts a run with the optimiser made at construction, whose dimension is 0, and expects it to be
// adapted to the 30 parameters instead of the run being refused. Then it removes the optimiser to
// check that one is created.
TEST_F(ParametricDeformableRegistrationTest, AnOptimiserOfAnotherDimensionIsResizedWithAWarning)
{
  // The optimiser made at construction cannot know the deformation: its dimension is 0.
  OtherParametricDeformableRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
  ASSERT_TRUE(registration.similarityMeasureFactory().setDevice(Device::CPU));
  ASSERT_NE(registration.optimizer(), nullptr);
  EXPECT_EQ(registration.optimizer()->dimension(), 0);
  // Keeps this run to a few evaluations. The test is about the dimension, not the quality of the
  // result.
  registration.optimizer()->setMaxEvaluations(3);

  Log::ScopedCapture capture;
  registration.compute();
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "", "Optimizer has wrong number of parameters"));
  EXPECT_EQ(registration.optimizer()->dimension(), 30);
  EXPECT_EQ(registration.status(), Algorithm::Success);

  registration.setOptimizer(nullptr);
  registration.compute();
  ASSERT_NE(registration.optimizer(), nullptr) << "a run without optimiser installs the default";
  EXPECT_EQ(registration.optimizer()->dimension(), 30);
}

// Collects the default optimiser after each of the four ways of obtaining one and holds all four
// to the same algorithm, limits, step and tolerance.
TEST_F(ParametricDeformableRegistrationTest, EveryDefaultOptimiserCarriesTheLimitsOfItsModel)
{
  // The "Parametric" model defaults to BOBYQA with the deformable models' evaluation limit, on a free-form grid to
  // the free-form model's L-BFGS with that limit; the thin-plate spline to L-BFGS with its own; each default is made
  // at construction, by `setDefaultOptimizer`, by `setAffine` and by a run without optimiser.
  auto withGrid = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(moving->get(-1)->clone()));
  auto grid = std::make_shared<FreeFormDeformation>(*withGrid->get(-1));
  // One subdivision per axis gives 1 + 3 = 4 control points per axis, so 4 * 4 * 4 * 3 = 192
  // parameters.
  grid->setSubdivisions(Eigen::Vector3i::Ones(), true);
  withGrid->setDeformation(grid);
  struct Case
  {
    char const* name;
    // A factory rather than a finished object, so that each model is constructed inside the loop
    // and its constructor's default is the first one recorded.
    std::function<std::unique_ptr<ParametricDeformableRegistration>()> make;
    int algorithm;
    int maxEvaluations;
    double toleranceMm;
    // The rows that leave this out expect a step of 1 mm. The free-form row gives its model's own
    // step.
    double stepSizeMm = 1.0;
  };
  Case const cases[] = {
      {"Parametric",
       [this] { return std::make_unique<OtherParametricDeformableRegistration>(fixed.get(), moving.get()); },
       OptimizerNL::Bobyqa, ParametricDeformableRegistration::defaultMaxEvaluations, 0.01},
      {"Parametric on a free-form grid",
       [&] { return std::make_unique<OtherParametricDeformableRegistration>(fixed.get(), withGrid.get()); },
       OptimizerNL::Lbfgs, ParametricDeformableRegistration::defaultMaxEvaluations,
       FFDImageRegistration::gradientToleranceMm, FFDImageRegistration::defaultStepMm},
      {"TPS", [this] { return std::make_unique<TPSImageRegistration>(fixed.get(), moving.get()); }, OptimizerNL::Lbfgs,
       TPSImageRegistration::gradientMaxEvaluations, TPSImageRegistration::gradientToleranceMm},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ParametricDeformableRegistration> registration = c.make();
    // Shared ownership keeps each optimiser alive after the registration has replaced it, so all
    // of them can be inspected at the end.
    std::vector<std::shared_ptr<Optimizer>> optimizers = {registration->optimizer()};
    registration->setDefaultOptimizer();
    optimizers.push_back(registration->optimizer());
    registration->setAffine(true);
    optimizers.push_back(registration->optimizer());
    // Drops the optimiser that `setAffine(true)` made, before the model is set up for the run.
    registration->setOptimizer(nullptr);
    registration->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
    ASSERT_TRUE(registration->similarityMeasureFactory().setDevice(Device::CPU));
    registration->setAffine(false);
    // Needed a second time because `setAffine` installs a default itself. Without this line the
    // run would find an optimiser and the fourth way would go untested.
    registration->setOptimizer(nullptr);
    registration->setUseLinear(false);
    registration->compute(); // installs one
    optimizers.push_back(registration->optimizer());
    for (std::shared_ptr<Optimizer> const& optimizer : optimizers)
    {
      auto const* nlopt = dynamic_cast<OptimizerNL const*>(optimizer.get());
      ASSERT_NE(nlopt, nullptr);
      EXPECT_EQ(nlopt->algorithm(), c.algorithm);
      EXPECT_EQ(nlopt->maxEvaluations(), c.maxEvaluations);
      EXPECT_EQ(nlopt->maxIterations(), c.maxEvaluations) << "NLopt counts every evaluation as an iteration";
      EXPECT_EQ(nlopt->stepSize(), c.stepSizeMm) << "millimetres of control-point displacement";
      // The optimiser's tolerance is relative to its step, so the product is the tolerance in
      // millimetres. With a step of 1 mm, 0.01 mm is stored as 0.01.
      EXPECT_DOUBLE_EQ(nlopt->tolerance() * nlopt->stepSize(), c.toleranceMm);
    }
  }
}

// Runs the same configuration with SAD and with SSD. The evaluation count of the configured
// L-BFGS, the log line and the reported limit together show which optimiser did the work.
TEST_F(ParametricDeformableRegistrationTest, AGradientOptimiserWithoutGradientGivesWayToTheDerivativeFreeDefault)
{
  // A "Parametric" run whose measure has no derivative (SAD) runs BOBYQA in place of a configured L-BFGS, within the
  // configured limit, says so, and keeps L-BFGS configured; with SSD the same run computes its gradient and runs
  // L-BFGS.
  /// Keeps the substitute's runs short.
  class QuickFallback final : public OtherParametricDeformableRegistration
  {
  public:
    using OtherParametricDeformableRegistration::OtherParametricDeformableRegistration;
    // Sets a limit of 40, looser than the 20 of the configured optimiser. The message checked at
    // the end can then show that the tighter of the two holds.
    std::shared_ptr<Optimizer> createDerivativeFreeOptimizer(int n) const override
    {
      std::shared_ptr<Optimizer> search = OtherParametricDeformableRegistration::createDerivativeFreeOptimizer(n);
      search->setMaxEvaluations(40);
      search->setMaxIterations(40);
      return search;
    }
  };
  ScopedDebugLines const allLines;
  for (auto const mode : {SimilarityMeasureFactory::SAD, SimilarityMeasureFactory::SSD})
  {
    SCOPED_TRACE(mode == SimilarityMeasureFactory::SAD ? "SAD" : "SSD");
    QuickFallback registration(fixed.get(), moving.get());
    registration.initializeTransformationModel();
    registration.similarityMeasureFactory().setMode(mode);
    ASSERT_TRUE(registration.similarityMeasureFactory().setDevice(Device::CPU));
    auto lbfgs = std::make_shared<OptimizerNL>(registration.numberOfParameters(), OptimizerNL::Lbfgs);
    // BOBYQA needs 2 * 30 + 1 = 61 evaluations for its first model of 30 parameters, so the SAD
    // run is bound to stop at this limit.
    lbfgs->setMaxEvaluations(20);
    lbfgs->setMaxIterations(20);
    registration.setOptimizer(lbfgs);
    Log::ScopedCapture capture;
    registration.compute();
    EXPECT_EQ(registration.status(), Algorithm::Success);
    EXPECT_EQ(registration.optimizer(), lbfgs) << "the configuration keeps the chosen optimiser";
    bool const substituted = mode == SimilarityMeasureFactory::SAD;
    // The substitute is a separate object. The configured optimiser therefore counts no evaluation
    // when it was replaced and at least one when it ran.
    EXPECT_EQ(lbfgs->numberOfEvaluations() == 0, substituted);
    std::vector<Log::Record> const records = capture.sink().records();
    bool const told =
        std::any_of(records.begin(), records.end(),
                    [](Log::Record const& r) { return r.message.find("No analytic gradient in this run") == 0; });
    EXPECT_EQ(told, substituted);
    EXPECT_FALSE(std::isnan(registration.bestSimilarityValue())) << "the value of the optimiser that ran";
    if (substituted)
    {
      EXPECT_EQ(registration.limitReached(), "stopped at the limit of 20 evaluations")
          << "the configured limit, tighter than the substitute's 40, holds for it";
    }
  }
}

// Goes through the states that reset can return to: the one found at construction, then a
// configured one that takes precedence, then the identity, and finally no deformation at all,
// which is only logged.
TEST_F(ParametricDeformableRegistrationTest, ResetRestoresTheConfiguredDeformationElseTheOneAtConstruction)
{
  Eigen::Matrix4d const constructionPose = moving->matrix();
  std::vector<double> const constructionParameters = spline->parameters();
  OtherParametricDeformableRegistration registration(fixed.get(), moving.get());
  ASSERT_NE(registration.resetProperties(), nullptr);
  EXPECT_EQ(registration.resetProperties()->name(), "Deformation reset properties");

  // Moves the pose and the spline away from their start, so that reset has both to restore.
  moving->setMatrix(Eigen::Matrix4d::Identity());
  spline->setParameters(std::vector<double>(30, 1.0));
  registration.reset();
  EXPECT_EQ(moving->matrix(), constructionPose);
  EXPECT_EQ(spline->parameters(), constructionParameters) << "the state at construction";

  std::shared_ptr<GlTPSDeformation> const configured = displacedSpline(12);
  Properties tree;
  // Writes the block under the name by which `configure` finds the deformation in the tree.
  configured->configuration(tree.addSubProperties("Deformation"));
  registration.configure(&tree);
  // The 12 points appear in the fixture's spline, so the block is read into the existing object
  // and the set does not get a new one.
  EXPECT_EQ(spline->numberOfControlPoints(), 12) << "the block configures the moving deformation";
  // 12 control points take 36 values here, no longer the 30 of construction.
  spline->setParameters(std::vector<double>(36, -1.0));
  registration.reset();
  EXPECT_EQ(spline->parameters(), configured->parameters()) << "the configured state, not the one at construction";

  // Without a deformation at construction there is nothing to go back to but the identity.
  moving->setDeformation(nullptr);
  // Constructed while the moving set has no deformation, so there is no state to record. The
  // spline attached afterwards can only go back to the identity.
  OtherParametricDeformableRegistration late(fixed.get(), moving.get());
  EXPECT_EQ(late.resetProperties(), nullptr);
  moving->setDeformation(spline);
  late.reset();
  EXPECT_TRUE(spline->isIdentity());

  moving->setDeformation(nullptr);
  ScopedDebugLines const debug;
  Log::ScopedCapture capture;
  late.reset();
  EXPECT_TRUE(capture.sink().contains(Log::Debug, "", "Reset failed because no deformation was set"));
}

// Writes a configuration, wipes the spline, and reads the configuration into a second
// registration. Both the deformation and a second written tree must equal the first.
TEST_F(ParametricDeformableRegistrationTest, AConfigurationReproducesItselfWithTheDeformationBlock)
{
  OtherParametricDeformableRegistration registration(fixed.get(), moving.get());
  registration.setUseLinear(true);
  registration.setDefaultOptimizer();
  Properties first;
  registration.configuration(&first);
  Properties const* block = first.subProperties("Deformation");
  ASSERT_NE(block, nullptr);
  // The fallback of -1 tells a stored 0 from a missing entry.
  EXPECT_EQ(block->paramOr("displacement", -1), 0);
  EXPECT_TRUE(first.paramOr("useLinearTransform", false));

  std::vector<double> const written = spline->parameters();
  // Without this the second registration would find the right values already in the shared spline,
  // and the comparison would prove nothing.
  spline->setIdentity();
  OtherParametricDeformableRegistration other(fixed.get(), moving.get());
  other.configure(&first);
  EXPECT_TRUE(other.useLinear());
  EXPECT_EQ(spline->parameters(), written) << "the block carries the deformation";
  Properties second;
  other.configuration(&second);
  EXPECT_EQ(first, second);
}

namespace
{
  /// A registration whose constructor takes one more argument than the two sets, as the dense models do.
  class FlaggedRegistration : public OtherParametricDeformableRegistration
  {
  public:
    FlaggedRegistration(SharedImageSet* fixed, SharedImageSet* moving, bool flag)
      : OtherParametricDeformableRegistration(fixed, moving)
      , flag(flag)
    {
    }
    // Replaces the model's own preparation and just records the call, so the test can see that
    // creation went on to initialise the object.
    void initializeTransformationModel() override { initialized = true; }

    bool flag;
    bool initialized = false;
  };
} // namespace

namespace Tarvonix
{
  // Tells `createCompatible` how to build a type whose constructor needs more than two sets. It
  // has to stand before the first use that would instantiate the general template for this type.
  template <>
  struct CompatibleRegistrationConstruction<FlaggedRegistration>
  {
    static std::unique_ptr<FlaggedRegistration> create(SharedImageSet* fixed, SharedImageSet* moving)
    {
      return std::make_unique<FlaggedRegistration>(fixed, moving, true);
    }
  };
} // namespace Tarvonix

// Asks three models about the same data without an out-pointer, which must leave the data
// unchanged, and then creates one model through the specialised construction.
TEST(ParametricDeformableCompatibility, TwoImageSetsWhoseMovingOneCarriesNoneOrTheModelsKind)
{
  auto volume = [](char const* name) { return patternSet(Eigen::Vector3i(6, 6, 6), 1.0, name); };
  // A depth of one voxel makes the image 2-D for the compatibility test.
  auto plane = [](char const* name) { return patternSet(Eigen::Vector3i(6, 6, 1), 1.0, name); };
  auto a = volume("a");
  auto b = volume("b");
  auto c = volume("c");
  auto flatA = plane("flat a");
  auto flatB = plane("flat b");

  auto withSpline = volume("with spline");
  withSpline->setDeformation(displacedSpline(4));
  auto withGrid = volume("with grid");
  withGrid->setDeformation(std::make_shared<FreeFormDeformation>(*withGrid->get(-1)));
  auto withDense = volume("with dense");
  withDense->setDeformation(std::make_shared<WavyDeformation>());

  using Test = bool (*)(DataList const&, Algorithm**);
  struct Case
  {
    char const* name;
    DataList data;
    bool ffd, tps, parametric;
  };
  // The free-form and thin-plate models accept a moving set that is bare or has their own kind of
  // deformation. The "Parametric" model needs a parametric one to be there already, hence its
  // false for two bare volumes.
  Case const cases[] = {
      {"two volumes", DataList{a.get(), b.get()}, true, true, false},
      {"two 2-D images", DataList{flatA.get(), flatB.get()}, true, true, false},
      {"a moving thin-plate spline", DataList{a.get(), withSpline.get()}, false, true, true},
      {"a moving free-form grid", DataList{a.get(), withGrid.get()}, true, false, true},
      {"a moving dense deformation", DataList{a.get(), withDense.get()}, false, false, false},
      {"a deformed fixed set (the data test looks at the moving one)", DataList{withDense.get(), b.get()}, true, true,
       false},
      {"three volumes", DataList{a.get(), b.get(), c.get()}, false, false, false},
      {"a volume and a 2-D image", DataList{a.get(), flatB.get()}, false, false, false},
      {"one volume", DataList{a.get()}, false, false, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The second entry is the moving set. The row with a single volume has none, so the size is
    // checked before it is accessed here and in the loop below.
    std::shared_ptr<Deformation> const movingBefore =
        c.data.size() > 1 ? c.data.getImages()[1]->sharedDeformation() : nullptr;
    std::pair<Test, bool> const tests[] = {{&FFDImageRegistration::createCompatible, c.ffd},
                                           {&TPSImageRegistration::createCompatible, c.tps},
                                           {&OtherParametricDeformableRegistration::createCompatible, c.parametric}};
    for (auto const& [test, expected] : tests)
    {
      // A null out-pointer asks for the answer alone, with no model built.
      EXPECT_EQ(test(c.data, nullptr), expected);
      if (c.data.size() > 1)
      {
        EXPECT_EQ(c.data.getImages()[1]->sharedDeformation(), movingBefore) << "a test creates nothing";
      }
    }
  }

  // With an out-pointer the model is built and initialised, here through the construction it specialises.
  Algorithm* created = nullptr;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE((ParametricDeformableRegistration::createCompatible<GlTPSDeformation, FlaggedRegistration>(
      DataList{a.get(), withSpline.get()}, &created)));
  // The caller owns the created algorithm. Taking it over at once frees it even if a later
  // assertion ends the test.
  std::unique_ptr<Algorithm> const owned(created);
  auto const* flagged = dynamic_cast<FlaggedRegistration const*>(owned.get());
  ASSERT_NE(flagged, nullptr);
  // The specialisation passes true here, so this tells its construction from any other.
  EXPECT_TRUE(flagged->flag);
  EXPECT_TRUE(flagged->initialized);
  EXPECT_EQ(flagged->image1(), a.get());
  EXPECT_EQ(flagged->image2(), withSpline.get());
}

// First a dense deformation on the moving set: the model reports it, stays at 0 parameters and
// creates nothing. Then a valid spline against a deformed fixed set, which passes the data test
// and fails in preparation.
TEST(OtherParametricDeformableRegistration, NeverCreatesADeformationAndReportsAMissingOne)
{
  registerMeasuresQuietly();
  auto fixed = patternSet(Eigen::Vector3i(6, 6, 6), 1.0, "fixed");
  auto moving = patternSet(Eigen::Vector3i(6, 6, 6), 1.0, "moving");
  moving->setDeformation(std::make_shared<WavyDeformation>());
  {
    Log::ScopedCapture capture;
    OtherParametricDeformableRegistration registration(fixed.get(), moving.get());
    registration.initializeTransformationModel();
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Moving image does not have a parametric deformation"));
    EXPECT_EQ(registration.numberOfParameters(), 0);
    EXPECT_EQ(registration.deformation(), nullptr);
  }

  moving->setDeformation(displacedSpline(4));
  fixed->setDeformation(std::make_shared<WavyDeformation>());
  Log::ScopedCapture capture;
  Algorithm* created = nullptr;
  // Returns true because the data test looks at the moving set. The refusal appears in the status
  // of the created object.
  ASSERT_TRUE(OtherParametricDeformableRegistration::createCompatible(DataList{fixed.get(), moving.get()}, &created));
  std::unique_ptr<Algorithm> const owned(created);
  EXPECT_EQ(owned->status(), Algorithm::InvalidInput) << "a deformed fixed set is refused when the model is prepared";
  // The moving set has its spline this time, so the refusal must not be reported as a missing
  // deformation.
  EXPECT_FALSE(capture.sink().contains(Log::Error, "", "Moving image does not have a parametric deformation"));
}

// Displaces a grid by known values, lets the default run pull it back, and measures the
// displacement that remains inside the volume. The log and the optimiser's state confirm that the
// gradient was used and that no limit ended the search.
TEST(OtherParametricDeformableRegistration, AFreeFormGridIsContinuedOnTheAnalyticGradientInFewEvaluations)
{
  // The moving image is the fixed one seen through a grid that moves it by about 1.3 mm: the default run undoes
  // most of the displacement with L-BFGS on the analytic gradient, converged by its tolerances long before its
  // limit (BOBYQA would spend 385 evaluations on its first model of the 192 parameters). The images match exactly
  // at the optimum, so SSD's difference, which the function tolerance follows, falls towards 0 as the search goes:
  // it ends on its parameter tolerance, after some 160 evaluations.
  registerMeasuresQuietly();
  Eigen::Vector3i const size(16, 16, 16);
  auto fixed = patternSet(size, 1.0, "fixed");
  auto moving = patternSet(size, 1.0, "moving");
  auto grid = std::make_shared<FreeFormDeformation>(*moving->get(-1));
  grid->setSubdivisions(Eigen::Vector3i::Ones(), true);
  grid->fitGridToContent(*fixed->get(-1));
  std::vector<double> displaced(static_cast<std::size_t>(grid->numberOfParameters()));
  // The constant parts give a length of sqrt(1.0 + 0.36 + 0.36), about 1.3 mm. The sine adds at
  // most 0.5 either way, so values stay within 0.5 to 1.5 or -1.1 to -0.1 and none is zero.
  for (std::size_t i = 0; i < displaced.size(); ++i)
    displaced[i] = (i % 3 == 0 ? 1.0 : -0.6) + 0.5 * std::sin(0.9 * static_cast<double>(i) + 0.4);
  grid->setParameters(displaced);
  moving->setDeformation(grid);
  // The RMS displacement over the voxels inside a margin of 3 (control points beyond the box move few voxels).
  auto const rmsDisplacementMm = [&]
  {
    double sum = 0.0;
    int count = 0;
    // Indices 3 to 12 on each axis leave 10 * 10 * 10 = 1000 voxels, so the count is never zero.
    for (int z = 3; z < size.z() - 3; ++z)
      for (int y = 3; y < size.y() - 3; ++y)
        for (int x = 3; x < size.x() - 3; ++x, ++count)
        {
          Eigen::Vector4d const world = fixed->get(-1)->pixelToWorldMatrix() * Eigen::Vector4d(x, y, z, 1.0);
          sum += grid->displacement(world.head<3>()).squaredNorm();
        }
    return std::sqrt(sum / count);
  };
  // Has to be taken before the run, which overwrites the grid's parameters.
  double const before = rmsDisplacementMm();

  OtherParametricDeformableRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
  ASSERT_TRUE(registration.similarityMeasureFactory().setDevice(Device::CPU));
  ScopedDebugLines const allLines;
  Log::ScopedCapture capture;
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);

  auto const* search = dynamic_cast<OptimizerNL const*>(registration.optimizer().get());
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->algorithm(), OptimizerNL::Lbfgs);
  std::vector<Log::Record> const records = capture.sink().records();
  EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](Log::Record const& r)
                           { return r.message.find("No analytic gradient in this run") == 0; }));
  EXPECT_EQ(registration.limitReached(), "");
  // Leaves room above the roughly 160 evaluations expected, yet stays well below the 385 that
  // BOBYQA needs for its first model.
  EXPECT_LT(search->numberOfEvaluations(), 250);
  EXPECT_GT(registration.bestSimilarityValue(), registration.firstSimilarityValue());
  EXPECT_LT(rmsDisplacementMm(), 0.1 * before) << "the grid went back towards the identity from " << before;
}

namespace
{
  /// Whether a captured line of `level` contains `text`.
  bool hasLine(Log::CapturingSink const& sink, int level, std::string const& text)
  {
    std::vector<Log::Record> const records = sink.records();
    return std::any_of(records.begin(), records.end(), [&](Log::Record const& r)
                       { return r.level == level && r.message.find(text) != std::string::npos; });
  }

  /// A pair of pattern volumes of `size` voxels of 1 mm whose centres lie at `centre`, and a model registering it.
  struct PlacedPair
  {
    PlacedPair(Eigen::Vector3i const& size, Eigen::Vector3d const& centre, bool thinPlate)
      : fixed(patternSet(size, 1.0, "fixed"))
      , moving(patternSet(size, 1.0, "moving"))
    {
      Eigen::Matrix4d worldToImage = Eigen::Matrix4d::Identity();
      // The matrix maps world to image, so the centre enters with a minus sign: a centre at (30,
      // -20, 10) gives the translation (-30, 20, -10) and lands on the image origin.
      worldToImage.topRightCorner<3, 1>() = -centre;
      fixed->setMatrix(worldToImage);
      moving->setMatrix(worldToImage);
      if (thinPlate)
        registration = std::make_unique<TPSImageRegistration>(fixed.get(), moving.get());
      else
        registration = std::make_unique<FFDImageRegistration>(fixed.get(), moving.get());
      // Neither set has a deformation yet. After this call the model has one fitted to the two
      // images, which the tests compare against.
      registration->initializeTransformationModel();
    }

    /// The configuration of the model's deformation.
    Properties deformationBlock() const
    {
      Properties block;
      registration->deformation()->configuration(&block);
      return block;
    }

    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
    // Declared last and so destroyed first, while the two sets it points to still exist.
    std::unique_ptr<ParametricDeformableRegistration> registration;
  };
} // namespace

// Saves a deformation on one pair of images and loads it on another, for both models. Where the
// control points end up, what is logged and whether displacements survive together identify one of
// the four outcomes.
TEST(SavedDeformationBlock, ControlPointsSavedOnOtherImagesAreLaidAnewKeptOrRefused)
{
  registerMeasuresQuietly();
  Eigen::Vector3i const size(10, 10, 10);
  Eigen::Vector3d const origin = Eigen::Vector3d::Zero();
  enum Outcome
  {
    Applied,       ///< the block's placement as given, no line
    Relaid,        ///< the placement laid for the run's images, the block's other settings, a warning
    KeptForeign,   ///< the block's placement, with a warning
    Refused,       ///< an error line; the deformation as it was
  };
  struct Case
  {
    char const* name;
    Eigen::Vector3i size;    ///< of the run's images
    Eigen::Vector3d centre;  ///< of the run's images
    bool fingerprint;        ///< the saved block keeps its "fittedTo"
    // Displacements belong to particular control points, so a block that has them cannot simply be
    // laid anew: it is kept if the points still serve the images and refused otherwise.
    bool displaced;          ///< the saved block holds displacements
    Outcome outcome;
    char const* line;
  };
  // Far from the origin compared with volumes of about 10 mm, so control points saved around the
  // origin cannot serve images centred here.
  Eigen::Vector3d const aside(30.0, -20.0, 10.0);
  Case const cases[] = {
      {"the same images", size, origin, true, false, Applied, ""},
      {"the same images, with displacements", size, origin, true, true, Applied, ""},
      {"the same images, an older file", size, origin, false, true, Applied, ""},
      {"other images", {12, 12, 8}, aside, true, false, Relaid, "laid anew over the fixed and moving images"},
      {"other images that the points serve, with displacements", {8, 8, 8}, origin, true, true, KeptForeign,
       "kept as saved with its displacements"},
      {"other images elsewhere, with displacements", {12, 12, 8}, aside, true, true, Refused,
       "its displacements belong to those images"},
      {"an older file that serves the images", {8, 8, 8}, origin, false, false, Applied, ""},
      {"an older file for images elsewhere", {12, 12, 8}, aside, false, false, Refused,
       "the configuration was made for other images"},
  };
  for (bool const thinPlate : {false, true})
  {
    PlacedPair const first(size, origin, thinPlate);
    if (!thinPlate)
    {
      Properties subdivisions;
      // Differs from axis to axis, so the point count checked later, (4 + 3) * (3 + 3) * (2 + 3) =
      // 210, shows that the saved setting was taken over.
      subdivisions.setParam("subdivisions", Eigen::Vector3i(4, 3, 2));
      first.registration->deformation()->configure(&subdivisions);
    }
    Properties const saved = first.deformationBlock();
    for (Case const& c : cases)
    {
      SCOPED_TRACE(std::string(thinPlate ? "thin-plate spline, " : "free-form grid, ") + c.name);
      Properties block = saved;
      // Stands for an older file: without this entry the block does not say which images it was
      // made for, and the placement alone has to decide.
      if (!c.fingerprint)
        block.removeParam("fittedTo");
      if (c.displaced)
      {
        std::vector<Eigen::Vector3d> displacements;
        // Read first to get a list with one entry per control point. Its values are then replaced,
        // so the count still fits the placement.
        block.param("displacements", displacements);
        std::fill(displacements.begin(), displacements.end(), Eigen::Vector3d(0.5, -0.25, 0.0));
        block.setParam("displacements", displacements);
      }
      Properties tree;
      tree.addSubProperties("Deformation")->copyFrom(block);

      // A new pair for each case, so that no case inherits the deformation or the reset state of
      // the one before.
      PlacedPair const run(c.size, c.centre, thinPlate);
      ParametricDeformation& deformation = *run.registration->deformation();
      // Taken before `configure`, as the placement the model chose for the run's own images. The
      // checks compare the result with this and with the saved block.
      Properties const fitted = run.deformationBlock();
      ImageDescriptorWorld const fixedImage = run.fixed->get(-1)->descriptorWorld();
      Log::ScopedCapture capture;
      run.registration->configure(&tree);

      bool const placedAsSaved = deformation.placementOf(block, fixedImage).samePlacement;
      bool const placedAsFitted = deformation.placementOf(fitted, fixedImage).samePlacement;
      EXPECT_EQ(placedAsSaved, c.outcome == Applied || c.outcome == KeptForeign);
      // A refused block leaves the fitted placement in place and a relaid one returns to it. For
      // images of the saved size, which all lie at the origin here, the saved and the fitted
      // placement coincide.
      EXPECT_EQ(placedAsFitted, c.outcome == Relaid || c.outcome == Refused || c.size == size);
      std::vector<Log::Record> const records = capture.sink().records();
      bool const silent = std::none_of(records.begin(), records.end(),
                                       [](Log::Record const& r) { return r.level >= Log::Warning; });
      EXPECT_EQ(silent, c.outcome == Applied);
      if (c.outcome != Applied)
      {
        EXPECT_TRUE(hasLine(capture.sink(), c.outcome == Refused ? Log::Error : Log::Warning, c.line));
      }
      // The new model starts at the identity, so it stays there if the block held no displacements
      // or was refused.
      EXPECT_EQ(deformation.isIdentity(), !c.displaced || c.outcome == Refused);
      if (c.outcome == Refused)
      {
        // Both refused cases use 12 x 12 x 8 voxels of 1 mm centred at `aside`, which is why one
        // fixed text fits them.
        EXPECT_TRUE(
            hasLine(capture.sink(), Log::Error, "the fixed image spans 12 x 12 x 8 mm around (30, -20, 10) mm"));
      }
      // A refused block contributes nothing, its subdivisions included, so that outcome is left
      // out here.
      if (!thinPlate && c.outcome != Refused)
      {
        EXPECT_EQ(deformation.numberOfControlPoints(), 7 * 6 * 5) << "the saved subdivisions";
      }
      if (c.outcome == Relaid)
      {
        // The relaid deformation must name the run's images as the ones it was fitted to. With the
        // old entry, saving and loading it again would treat it as foreign.
        EXPECT_EQ(run.deformationBlock().paramOr("fittedTo", std::string()), fitted.paramOr("fittedTo", std::string()));
        // The block also feeds the state that reset returns to, so this checks that the new
        // placement was stored there and not the saved one.
        run.registration->reset();
        EXPECT_TRUE(deformation.placementOf(fitted, fixedImage).samePlacement) << "reset keeps these images' placement";
      }
    }
  }
}
