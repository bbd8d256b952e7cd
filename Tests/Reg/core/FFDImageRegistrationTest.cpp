// SPDX-License-Identifier: Apache-2.0
#include "DeformableTestSupport.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/FreeFormLevelSchedule.h"
#include "Reg/core/ImageRegistration.h"

#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/optimization/OptimizerNL.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// Where the model's grid lies when it is fitted to `image`: 3 intervals per axis over its box.
  Eigen::Matrix4d gridToWorldOver(SharedImage const& image)
  {
    // Lays a grid from the image alone, apart from any registration, so the expected pose does not
    // depend on the choice under test.
    FreeFormDeformation grid(image);
    grid.setSubdivisions(Eigen::Vector3i::Constant(3), true);
    return grid.gridToWorld();
  }

  // The set-up runs before each test body, because several tests below pick a similarity measure
  // and compute with it.
  class FFDImageRegistrationTest : public ::testing::Test
  {
  protected:
    void SetUp() override { registerMeasuresQuietly(); }
  };
} // namespace

// Each case builds a fresh pair, lets the model lay its own grid and compares that grid's pose
// with one fitted to the image whose box is expected to win. Ties go to the fixed image.
TEST_F(FFDImageRegistrationTest, AGridOfThreeIntervalsCoversTheSmallerBox)
{
  struct Case
  {
    char const* name;
    Eigen::Vector3i movingSize;
    // Size times spacing gives the box: 8 voxels of 1.5 mm span 12 mm, so the fixed 8 mm box is
    // the smaller. At 0.9999 mm the box spans 7.9992 mm and counts as smaller, while at 0.99999997
    // mm it spans 7.99999976 mm and still counts as equal.
    double movingSpacing;
    // True when the grid must lie over the fixed box, false when it must lie over the moving one.
    // One shorter axis is enough for the moving box: 10 × 10 × 6 against 8 × 8 × 8 gives false.
    bool fittedToFixed;
  };
  // The fixed volume is 8 × 8 × 8 voxels of 1 mm.
  Case const cases[] = {
      {"equal boxes", {8, 8, 8}, 1.0, true},
      {"a moving box larger along every axis", {10, 12, 9}, 1.0, true},
      {"a moving box of coarser voxels", {8, 8, 8}, 1.5, true},
      {"a moving box smaller along one axis", {10, 10, 6}, 1.0, false},
      // A NIfTI header stores the pose in single precision: read back, 1 mm voxels measure 0.99999997 mm.
      {"equal boxes but for a pose read back from single precision", {8, 8, 8}, 0.99999997, true},
      {"a moving box smaller by a ten-thousandth", {8, 8, 8}, 0.9999, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
    auto moving = patternSet(c.movingSize, c.movingSpacing, "moving");
    // The moving set gets a pose of its own so that boxes of equal size still lie differently in
    // the world; otherwise the last check could not tell which image the grid was fitted to.
    moving->setMatrix(poseMatrix(10.0, Eigen::Vector3d(2.0, 0.0, 1.0)));
    FFDImageRegistration registration(fixed.get(), moving.get());
    registration.initializeTransformationModel();

    std::shared_ptr<FreeFormDeformation> const grid = registration.deformation();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(moving->sharedDeformation(-1), grid) << "attached to the moving set";
    // Three intervals take 3 + 3 = 6 control points per axis, and 6 · 6 · 6 points with three
    // components each make the 648 parameters checked next.
    EXPECT_EQ(grid->gridSize(), Eigen::Vector3i(6, 6, 6));
    EXPECT_EQ(registration.numberOfParameters(), 648);
    EXPECT_TRUE(grid->isIdentity());
    SharedImage const& expectedBox = c.fittedToFixed ? *fixed->get(-1) : *moving->get(-1);
    EXPECT_TRUE(grid->gridToWorld().isApprox(gridToWorldOver(expectedBox), 1e-12));
  }
}

// The type of the deformation already on the moving set decides: a free-form grid is taken over
// with its layout and values, anything else gives way to a new grid of the default layout.
TEST_F(FFDImageRegistrationTest, AFreeFormGridIsKeptAnyOtherDeformationReplaced)
{
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  auto kept = std::make_shared<FreeFormDeformation>(*moving->get(-1));
  // Uneven subdivisions that differ from the default of 3 per axis, so a grid laid anew would
  // show. They make 5 · 4 · 7 = 140 points, hence 420 parameters.
  kept->setSubdivisions(Eigen::Vector3i(2, 1, 4));
  std::vector<double> parameters(static_cast<std::size_t>(kept->numberOfParameters()));
  // Every parameter gets a different value, 0 to 4.19 in steps of 0.01, so a reset as well as a
  // changed order would fail the comparison.
  for (std::size_t i = 0; i < parameters.size(); ++i)
    parameters[i] = 0.01 * static_cast<double>(i);
  kept->setParameters(parameters);
  moving->setDeformation(kept);

  // Debug lines stay on for both halves: the first demands that keeping a grid logs nothing even
  // at that level, the second looks for a debug message.
  ScopedDebugLines const debug;
  {
    Log::ScopedCapture capture;
    FFDImageRegistration registration(fixed.get(), moving.get());
    registration.initializeTransformationModel();
    EXPECT_EQ(moving->sharedDeformation(-1), kept);
    EXPECT_EQ(kept->subdivisions(), Eigen::Vector3i(2, 1, 4)) << "the grid stays";
    EXPECT_EQ(kept->parameters(), parameters);
    EXPECT_TRUE(capture.sink().records().empty());
  }

  // This replaces the kept grid on the same moving set, so the second registration starts from a
  // deformation that is not free-form and must end with the default 6 × 6 × 6 points.
  moving->setDeformation(std::make_shared<WavyDeformation>());
  Log::ScopedCapture capture;
  FFDImageRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  EXPECT_TRUE(capture.sink().contains(Log::Debug, "", "Replacing existing deformation of moving image"));
  ASSERT_NE(registration.deformation(), nullptr);
  EXPECT_EQ(registration.deformation()->gridSize(), Eigen::Vector3i(6, 6, 6));
}

// The refusal comes from the initialisation itself, without a run: the status is already
// InvalidInput, and the moving set must still have no deformation, so the check has to precede the
// attaching of a grid.
TEST_F(FFDImageRegistrationTest, AFixedSetWithADeformationIsRefusedAndNothingIsCreated)
{
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  fixed->setDeformation(std::make_shared<WavyDeformation>());
  Log::ScopedCapture capture;
  FFDImageRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  EXPECT_EQ(registration.status(), Algorithm::InvalidInput);
  EXPECT_EQ(moving->deformation(-1), nullptr);
  EXPECT_TRUE(capture.sink().contains(Log::Error, "",
                                      "Cannot register with a deformation on the fixed image. Either make it the "
                                      "moving one or remove this deformation."));
}

// The penalty is a mean over all control points of the lengths of second differences, where a
// neighbour outside the grid counts as zero displacement. Lengths are not squared: twice the
// displacement gives 30/216 instead of 15/216, where squares would give 60/216.
TEST_F(FFDImageRegistrationTest, TheBendingPenaltyOfHandCheckableGrids)
{
  struct Case
  {
    char const* name;
    // Planar cases use images one voxel deep. Their grid has a single layer of points, so only the
    // x, y and mixed xy terms remain.
    bool planar;
    /// Subdivisions of the grid: s + 3 control points per axis.
    int subdivisions;
    /// Fills the displacements of the grid (points in the order x + nx·(y + ny·z)).
    std::function<void(FreeFormDeformation&)> fill;
    double expected;
  };
  // Its length is exactly what the fractions below assume: 0.36 + 0.64 = 1. Two non-zero
  // components tell a vector length from a sum of absolute components, which would be 1.4.
  Eigen::Vector3d const unit(0.6, 0.0, 0.8);
  auto constant = [](Eigen::Vector3d const& d)
  {
    // The displacement is captured by value because the returned function is called later, after
    // the argument it was made from is gone.
    return [d](FreeFormDeformation& grid)
    {
      Eigen::Vector3i const n = grid.gridSize();
      for (int z = 0; z < n.z(); ++z)
        for (int y = 0; y < n.y(); ++y)
          for (int x = 0; x < n.x(); ++x)
            grid.setControlPointDisplacement({x, y, z}, d);
    };
  };
  auto single = [](Eigen::Vector3i const& p, Eigen::Vector3d const& d)
  { return [p, d](FreeFormDeformation& grid) { grid.setControlPointDisplacement(p, d); }; };
  // The single displaced points lie at least two points from the border of the grid along each
  // axis that has more than one layer, so none of their neighbours is cut off and the sums can be
  // counted in full.
  Case const cases[] = {
      {"a grid without displacement", false, 3, [](FreeFormDeformation&) {}, 0.0},
      // Along each axis the two end points see one neighbour missing: |c| each, 2·4 per axis; the four corners add
      // 0.25·|c| of the mixed term each: (8 + 8 + 1) / 16 points.
      {"a constant planar grid of 4 × 4 points", true, 1, constant(unit), 17.0 / 16.0},
      // 2·|v| at the point and |v| at its 4 neighbours for x and y, 0.25·|v| at its 4 diagonal neighbours: three
      // terms per point make (4 + 4 + 1) / 36 points.
      {"one displaced point inside a planar grid of 6 × 6", true, 3, single({2, 3, 0}, unit), 9.0 / 36.0},
      // Six terms per point: 2·|v| for each of 3 axes, |v| at 6 neighbours, 0.25·|v| at 12 diagonal neighbours.
      {"one displaced point inside a volume grid of 6 × 6 × 6", false, 3, single({2, 3, 3}, unit), 15.0 / 216.0},
      {"the same point displaced twice as far", false, 3, single({2, 3, 3}, 2.0 * unit), 30.0 / 216.0},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto fixed = patternSet({8, 8, c.planar ? 1 : 8}, 1.0, "fixed");
    auto moving = patternSet({8, 8, c.planar ? 1 : 8}, 1.0, "moving");
    auto grid = std::make_shared<FreeFormDeformation>(*moving->get(-1));
    grid->setSubdivisions(Eigen::Vector3i::Constant(c.subdivisions));
    moving->setDeformation(grid);
    // Filling comes after the subdivisions are set, since the filler reads the grid size. The
    // moving set shares this grid, so it sees the values although it was attached before.
    c.fill(*grid);
    FFDImageRegistration registration(fixed.get(), moving.get());
    // The model is not initialised here; the grid already on the moving set is enough. The
    // tolerance allows for displacements handed over in single precision, in which 0.6 and 0.8 are
    // not exact.
    EXPECT_NEAR(registration.evaluateRegularization(grid->displacements()), c.expected, 1e-6);
  }
}

// Goes through three states: no grid gives 0, a count that does not match the grid gives 0 and an
// error, and 216 = 6 · 6 · 6 displacements on the default grid give a real penalty.
TEST_F(FFDImageRegistrationTest, TheBendingPenaltyNeedsTheDisplacementsOfTheMovingGrid)
{
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  FFDImageRegistration registration(fixed.get(), moving.get());
  std::vector<Eigen::Vector3f> const some(216, Eigen::Vector3f(1.0f, 0.0f, 0.0f));
  EXPECT_EQ(registration.evaluateRegularization(some), 0.0) << "no grid";

  registration.initializeTransformationModel();
  Log::ScopedCapture capture;
  EXPECT_EQ(registration.evaluateRegularization(std::vector<Eigen::Vector3f>(10, Eigen::Vector3f::Ones())), 0.0);
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "10 displacements do not fit a grid of 216 control points"));
  // Even a uniform shift is penalised, because the points at the border miss neighbours and those
  // count as zero.
  EXPECT_GT(registration.evaluateRegularization(some), 0.0);
}

namespace
{
  /// Counts the penalties computed and returns a fixed one.
  class CountingFFDRegistration : public FFDImageRegistration
  {
  public:
    using FFDImageRegistration::FFDImageRegistration;
    // Ignores the displacements, so the expected cost can be written down from the constant alone.
    // The method is const, which is why the counter is mutable.
    double evaluateRegularization(std::vector<Eigen::Vector3f> const&) const override
    {
      ++penalties;
      return 2.5;
    }
    mutable int penalties = 0;
  };
} // namespace

// A scripted run at one known point yields the bare measure; the same point is then evaluated
// directly, first without and then with a weight, and the counter shows whether the penalty was
// computed at all.
TEST_F(FFDImageRegistrationTest, TheCostIsTheMeasureMinusTheWeightedPenaltyWhichSmoothnessZeroSkips)
{
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  CountingFFDRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
  ASSERT_TRUE(registration.similarityMeasureFactory().setDevice(Device::CPU));
  registration.setReInitialize(false);
  int const n = registration.numberOfParameters();
  std::vector<double> x(static_cast<std::size_t>(n));
  // Uneven displacements, so the grid really deforms the moving image at the point that is
  // evaluated.
  for (int i = 0; i < n; ++i)
    x[static_cast<std::size_t>(i)] = 0.3 * std::sin(0.7 * i);
  registration.setOptimizer(std::make_shared<ScriptedOptimizer>(n, std::vector<std::vector<double>>{x}));
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  double const measured = registration.bestSimilarityValue();
  // A cost of 0 is also what a failed evaluation returns, as the end of this test shows, so a
  // measure of 0 would make the comparisons below meaningless.
  ASSERT_NE(measured, 0.0);
  EXPECT_EQ(registration.penalties, 0) << "smoothness 0 computes no penalty";
  EXPECT_EQ(registration.evaluate(n, x.data(), nullptr), measured) << "exactly the measure's value";
  EXPECT_EQ(registration.penalties, 0);

  registration.setSmoothness(0.4);
  // The penalty lowers the cost: 0.4 · 2.5 = 1.0 is taken off the measure.
  EXPECT_DOUBLE_EQ(registration.evaluate(n, x.data(), nullptr), measured - 0.4 * 2.5);
  EXPECT_EQ(registration.penalties, 1);

  // A deformation of another kind counts as none: the evaluation logs an error and returns 0. Only
  // 12 parameters are announced, and `x` still holds 648, so the pointer covers them.
  moving->setDeformation(displacedSpline(4));
  Log::ScopedCapture capture;
  EXPECT_EQ(registration.evaluate(12, x.data(), nullptr), 0.0);
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "No deformation found!"));
}

TEST_F(FFDImageRegistrationTest, TheDefaultOptimisersMoveControlPointsByMillimetres)
{
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  FFDImageRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  // Holding the pointer keeps this optimiser alive after the next call installs another, so both
  // can be compared below.
  std::shared_ptr<Optimizer> const made = registration.optimizer();
  registration.setDefaultOptimizer();
  std::shared_ptr<Optimizer> const installed = registration.optimizer();
  for (Optimizer const* optimizer : {made.get(), installed.get()})
  {
    auto const* lbfgs = dynamic_cast<OptimizerNL const*>(optimizer);
    ASSERT_NE(lbfgs, nullptr);
    EXPECT_EQ(lbfgs->algorithm(), OptimizerNL::Lbfgs);
    EXPECT_EQ(lbfgs->stepSize(), 5.0);
    // The tolerance is relative to the step: 0.01 mm over a step of 5 mm is 0.002.
    EXPECT_DOUBLE_EQ(lbfgs->tolerance() * lbfgs->stepSize(), 0.01) << "converged below 0.01 mm";
    EXPECT_EQ(lbfgs->functionTolerance(), FFDImageRegistration::gradientFunctionTolerance);
    EXPECT_EQ(lbfgs->maxEvaluations(), FFDImageRegistration::gradientMaxEvaluations);
    EXPECT_GE(lbfgs->maxIterations(), lbfgs->maxEvaluations()) << "the evaluation limit is the one that applies";
  }
  EXPECT_EQ(made->dimension(), 0) << "made before the grid";
  // The second optimiser is made once the grid exists and is therefore sized to its 6 · 6 · 6 · 3
  // parameters.
  EXPECT_EQ(installed->dimension(), 648);

  // Where a run has no gradient.
  std::shared_ptr<Optimizer> const fallback = registration.createDerivativeFreeOptimizer(648);
  auto const* bobyqa = dynamic_cast<OptimizerNL const*>(fallback.get());
  ASSERT_NE(bobyqa, nullptr);
  EXPECT_EQ(bobyqa->algorithm(), OptimizerNL::Bobyqa);
  EXPECT_EQ(bobyqa->stepSize(), 5.0);
  // Coarser than with a gradient: a relative tolerance of 0.2 times the 5 mm step.
  EXPECT_DOUBLE_EQ(bobyqa->tolerance() * bobyqa->stepSize(), 1.0) << "converged below 1 mm";
  EXPECT_EQ(bobyqa->maxEvaluations(), FFDImageRegistration::maxEvaluations);
  EXPECT_GE(bobyqa->maxIterations(), bobyqa->maxEvaluations());
}

// Writes the settings to a property tree, reads them into a second registration and writes them
// again; the two trees must be equal, which also covers settings that are not checked by name.
TEST_F(FFDImageRegistrationTest, AConfigurationReproducesTheSmoothnessTheLevelsAndTheGrid)
{
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  FFDImageRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  EXPECT_EQ(registration.levels(), 0) << "chosen by the image size";
  registration.setSmoothness(0.25);
  registration.setLevels(2);
  registration.deformation()->setControlPointDisplacement({1, 2, 3}, Eigen::Vector3d(0.5, -1.0, 2.0));
  // A configured optimiser is sized to the model; the one of the constructor predates the grid.
  registration.optimizer()->setDimension(registration.numberOfParameters());
  Properties first;
  registration.configuration(&first);
  // The fallback differs from the expected value, so a missing entry fails here instead of passing
  // as a default.
  EXPECT_EQ(first.paramOr("smoothness", 0.0), 0.25);
  EXPECT_EQ(first.paramOr("levels", 0), 2);

  // A moving set of its own gives the copy its own grid, so the displaced control point can reach
  // it only through the properties.
  auto other = patternSet({8, 8, 8}, 1.0, "other moving");
  FFDImageRegistration copy(fixed.get(), other.get());
  copy.initializeTransformationModel();
  copy.configure(&first);
  EXPECT_EQ(copy.smoothness(), 0.25);
  EXPECT_EQ(copy.levels(), 2);
  EXPECT_EQ(copy.deformation()->controlPointDisplacement({1, 2, 3}), Eigen::Vector3d(0.5, -1.0, 2.0));
  Properties second;
  copy.configuration(&second);
  EXPECT_EQ(first, second);
}

TEST_F(FFDImageRegistrationTest, ARunThroughTheFrontEndOnCopiesLeavesTheGridOnTheMovingInput)
{
  {
    Log::ScopedCapture quiet;
    RegAlgorithmFactory::registerTransformationModels();
  }
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  ImageRegistration registration(fixed.get(), moving.get());
  registration.setVerbose(false);
  Properties tree;
  tree.setParam("Mode", std::string("FFD"));
  Properties* model = tree.addSubProperties("FFD");
  model->setParam("smoothness", 0.5);
  model->addSubProperties("SimilarityMeasureFactory")->setParam("device", static_cast<int>(Device::CPU));
  registration.configure(&tree);
  ASSERT_EQ(registration.transformationModel(), ImageRegistration::FFD);
  // The front end keeps ownership of the registration object; this pointer only looks at it and is
  // used while the front end lives.
  auto* ffd = dynamic_cast<FFDImageRegistration*>(registration.registrationObject());
  ASSERT_NE(ffd, nullptr);
  EXPECT_EQ(ffd->smoothness(), 0.5);
  // The scripted point bends the grid for nothing: weighted, the run would keep its start.
  ffd->setSmoothness(0.0);
  // Taken before the run so that the checks afterwards compare identity: preprocessing must hand
  // this very grid to the copy, not a duplicate whose result would miss the input.
  std::shared_ptr<Deformation> const grid = moving->sharedDeformation(-1);
  ASSERT_NE(dynamic_cast<FreeFormDeformation*>(grid.get()), nullptr) << "attached when the model was chosen";

  // Normalisation makes preprocessed copies of both inputs.
  registration.setPreprocessingOptions(ImageRegistration::Normalization);
  std::vector<double> const x(648, 0.2);
  registration.setOptimizer(std::make_shared<ScriptedOptimizer>(648, std::vector<std::vector<double>>{x}));
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  ASSERT_NE(registration.image2Preprocessed(), nullptr);
  EXPECT_EQ(registration.image2Preprocessed()->sharedDeformation(-1), grid);
  EXPECT_EQ(moving->sharedDeformation(-1), grid) << "the same grid, changed in place";
  EXPECT_EQ(static_cast<FreeFormDeformation const&>(*grid).parameters(), x);
  EXPECT_EQ(fixed->deformation(-1), nullptr);
}

TEST_F(FFDImageRegistrationTest, AGridThatNoRunCouldHoldIsRefusedBeforeItIsLaid)
{
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  FFDImageRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  Properties tree;
  registration.configuration(&tree);
  // A copy, since the tree itself is changed next and serves as the input to `configure`.
  Properties const before = tree;
  // A billion control points: laying them alone would take 24 GB.
  tree.subProperties("Deformation")->setParam("subdivisions", Eigen::Vector3i(1000, 1000, 1000));
  tree.setParam("smoothness", 0.5);

  Log::ScopedCapture capture;
  registration.configure(&tree);
  std::vector<Log::Record> const errors = capture.sink().records();
  // Exactly one record: the refusal is said once and nothing else is logged. The count in it is
  // 1003 · 1003 · 1003 = 1009027027, from 1000 + 3 points per axis.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, Log::Error);
  EXPECT_NE(errors[0].message.find("Deformation/subdivisions 1000 1000 1000 make a free-form grid of 1009027027 "
                                   "control points"),
            std::string::npos)
      << errors[0].message;
  EXPECT_EQ(registration.deformation()->gridSize(), Eigen::Vector3i(6, 6, 6)) << "the grid stays as it was";
  EXPECT_EQ(registration.smoothness(), 0.5) << "the other settings are taken";
  Properties after;
  registration.configuration(&after);
  // Only the deformation part is compared, because the smoothness was changed on purpose.
  EXPECT_EQ(*after.subProperties("Deformation"), *before.subProperties("Deformation"));

  // A grid that fits is taken as before.
  tree.subProperties("Deformation")->setParam("subdivisions", Eigen::Vector3i(4, 2, 3));
  registration.configure(&tree);
  // Again s + 3 per axis: 4, 2 and 3 intervals give 7, 5 and 6 points. The earlier refusal does
  // not block a later configuration.
  EXPECT_EQ(registration.deformation()->gridSize(), Eigen::Vector3i(7, 5, 6));
}

TEST_F(FFDImageRegistrationTest, TheLevelsDeclareTheirRange)
{
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  FFDImageRegistration registration(fixed.get(), moving.get());
  Properties tree;
  registration.configuration(&tree);
  // Zero belongs to the range because it stands for a count chosen by the image size. Attributes
  // are stored as text, hence the string comparisons.
  EXPECT_EQ(tree.paramAttribute("levels", "min"), "0");
  EXPECT_EQ(tree.paramAttribute("levels", "max"), std::to_string(FreeFormLevelSchedule::maximumLevels));
}

TEST_F(FFDImageRegistrationTest, AGridThatCarriesTheMovingContentOutOfTheOverlapFailsTheRun)
{
  // A blob in a wide background, the moving one shifted by 4 mm. Carried 52 mm along x by every control point, the
  // moving image overlaps the fixed one only where both hold background: SSD then scores every pair alike, the best
  // it can, and prefers that to the start. A result whose contents no longer overlap fails, naming it, and the grid
  // and pose are given back; so a grid that registers the blob is kept.
  auto const blobAt = [](double centreX)
  {
    return [centreX](int x, int y, int)
    {
      // 31.5 is the middle of the 64 voxel indices 0 to 63, so `centreX` is an offset from the
      // image centre.
      double const dx = x - 31.5 - centreX, dy = y - 31.5;
      // The blob fades quickly: 100 at its centre and about 0.03 at a distance of 20 voxels, which
      // leaves a wide, nearly constant background.
      return 100.0 * std::exp(-(dx * dx + dy * dy) / 50.0);
    };
  };
  auto fixed = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<float>(64, 64, 1, blobAt(0.0))));
  auto moving =
      std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(makeImage<float>(64, 64, 1, blobAt(4.0))));
  FFDImageRegistration registration(fixed.get(), moving.get());
  // One level: the scripted optimiser is the only search.
  registration.setLevels(1);
  registration.initializeTransformationModel();
  registration.similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
  ASSERT_TRUE(registration.similarityMeasureFactory().setDevice(Device::CPU));
  int const n = registration.numberOfParameters();
  std::vector<double> const start(static_cast<std::size_t>(n), 0.0);
  struct Case
  {
    char const* name;
    double shiftMm; ///< of every control point along x
    bool fails;
  };
  // The failing case comes first, and its grid is given back, so the second case starts from zero
  // displacements too. With 52 mm, only fixed columns 0 to 11 still meet moving ones, 52 to 63,
  // far from both blobs. With 4 mm, the fixed blob's centre at 31.5 lands on the moving one's at
  // 35.5.
  for (Case const c : {Case{"carried out of the overlap", 52.0, true}, Case{"registered", 4.0, false}})
  {
    SCOPED_TRACE(c.name);
    std::vector<double> shifted = start;
    // Parameters come in triples of x, y and z per control point, so every third one from 0 is a
    // displacement along x.
    for (int i = 0; i < n; i += 3)
      shifted[static_cast<std::size_t>(i)] = c.shiftMm;
    // The script visits the start before the shifted grid, so the shift has to beat the start's
    // value to be chosen. A new optimiser is made for each case because the shifts differ.
    registration.setOptimizer(
        std::make_shared<ScriptedOptimizer>(n, std::vector<std::vector<double>>{start, shifted}));
    Log::ScopedCapture capture;
    registration.compute();
    std::vector<double> const parameters = registration.deformation()->parameters();
    if (c.fails)
    {
      EXPECT_EQ(registration.status(), Algorithm::NotFinished);
      EXPECT_TRUE(capture.sink().containsText("the pose and the deformation left the images' contents (where each "
                                              "image differs from the value its border mostly holds) overlapping in 0% "
                                              "of the smaller content"));
      EXPECT_EQ(parameters, start) << "the grid is given back";
    }
    else
    {
      EXPECT_EQ(registration.status(), Algorithm::Success);
      EXPECT_EQ(parameters, shifted);
    }
  }
}
