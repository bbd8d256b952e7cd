// SPDX-License-Identifier: Apache-2.0
#include "DeformableTestSupport.h"

#include "Reg/core/FreeFormLevelSchedule.h"
#include "Reg/core/TPSImageRegistration.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

// Checks how the registration prepares the moving set's deformation before it runs, and how it
// takes settings from a property tree. Each test builds small 8 x 8 x 8 pattern sets, puts a
// deformation on one of them or leaves both bare, and calls `initializeTransformationModel()`. The
// results are read back through the registration, the moving set and the captured log. The
// deformation has to be set before that call, since the call decides whether to keep, complete,
// replace or refuse it.
TEST(TPSImageRegistration, KeepsAParametricDeformationCompletesASplineAndReplacesAnyOther)
{
  // The first two outcomes keep the same object, and only `KeptWithDefaultPoints` fills it.
  // `NewSpline` demands another object, which then passes the same lattice checks.
  enum Kept
  {
    KeptAsItWas,
    KeptWithDefaultPoints,
    NewSpline,
  };
  struct Case
  {
    char const* name;
    std::function<std::shared_ptr<Deformation>(SharedImage const&)> before;
    Kept outcome;
    char const* debugLine; ///< null: none
  };
  Case const cases[] = {
      {"no deformation", [](SharedImage const&) { return nullptr; }, NewSpline, nullptr},
      {"a spline with control points", [](SharedImage const&) { return displacedSpline(5); }, KeptAsItWas, nullptr},
      {"a spline without control points", [](SharedImage const&) { return std::make_shared<GlTPSDeformation>(); },
       KeptWithDefaultPoints, nullptr},
      {"a free-form grid", [](SharedImage const& image) { return std::make_shared<FreeFormDeformation>(image); },
       KeptAsItWas, "Keeping parametric deformation of moving image"},
      {"a dense deformation", [](SharedImage const&) { return std::make_shared<WavyDeformation>(); }, NewSpline,
       "Replacing existing deformation of moving image"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
    auto moving = patternSet({8, 8, 8}, 1.5, "moving");
    // The deformation is made from the moving image because the free-form grid is built over it.
    std::shared_ptr<Deformation> const before = c.before(*moving->get(-1));
    moving->setDeformation(before);
    auto const* parametric = dynamic_cast<ParametricDeformation const*>(before.get());
    // Copied before initialization: a kept deformation is the same object afterwards, so its
    // parameters could otherwise only be compared with themselves. Without a parametric
    // deformation the list stays empty and is not used.
    std::vector<double> const parametersBefore = parametric ? parametric->parameters() : std::vector<double>();

    ScopedDebugLines const debug;
    // Capturing starts after the setup, so only records from the registration count. A case
    // without a debug line must log nothing at any level.
    Log::ScopedCapture capture;
    TPSImageRegistration registration(fixed.get(), moving.get());
    registration.initializeTransformationModel();
    if (c.debugLine)
      EXPECT_TRUE(capture.sink().contains(Log::Debug, "", c.debugLine));
    else
      EXPECT_TRUE(capture.sink().records().empty());

    std::shared_ptr<Deformation> const after = moving->sharedDeformation(-1);
    ASSERT_NE(registration.deformation(), nullptr);
    EXPECT_EQ(registration.deformation(), after);
    if (c.outcome == NewSpline)
      EXPECT_NE(after, before);
    else
      EXPECT_EQ(after, before);
    if (c.outcome == KeptAsItWas)
    {
      // The checks below expect an undisplaced spline, which neither the displaced spline nor the
      // free-form grid is.
      EXPECT_EQ(registration.deformation()->parameters(), parametersBefore);
      continue;
    }
    auto const* spline = dynamic_cast<GlTPSDeformation const*>(after.get());
    ASSERT_NE(spline, nullptr);
    GlTPSDeformation lattice;
    lattice.setDefaultControlPoints(*moving->get(-1), true);
    EXPECT_EQ(spline->controlPoints(), lattice.controlPoints()) << "the default lattice over the moving image";
    EXPECT_TRUE(spline->isIdentity());
    // Three displacement components for each of 27 control points give 81.
    EXPECT_EQ(registration.numberOfParameters(), 81);
  }
}

// The refusal shows in the status, and the moving set must not be left with a new spline.
TEST(TPSImageRegistration, AFixedSetWithADeformationIsRefusedAndNothingIsCreated)
{
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  fixed->setDeformation(std::make_shared<WavyDeformation>());
  Log::ScopedCapture capture;
  TPSImageRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  EXPECT_EQ(registration.status(), Algorithm::InvalidInput);
  EXPECT_EQ(moving->deformation(-1), nullptr);
}

TEST(TPSImageRegistration, ControlPointsWhoseSystemsNoRunCouldHoldAreRefusedBeforeTheSplineSolves)
{
  registerMeasuresQuietly();
  auto fixed = patternSet({8, 8, 8}, 1.0, "fixed");
  auto moving = patternSet({8, 8, 8}, 1.0, "moving");
  TPSImageRegistration registration(fixed.get(), moving.get());
  registration.initializeTransformationModel();
  Properties tree;
  // Starting from the registration's own configuration means that only the control points and the
  // levels differ when it is read back.
  registration.configuration(&tree);
  EXPECT_EQ(tree.paramAttribute("levels", "max"), std::to_string(FreeFormLevelSchedule::maximumLevels));

  // A million points: the spline's dense system alone would take 8 TB.
  std::vector<Eigen::Vector3d> points(1000000, Eigen::Vector3d::Zero());
  // Gives distinct points on a 100 x 100 x 100 grid: i = 123456 becomes (56, 34, 12).
  for (std::size_t i = 0; i < points.size(); ++i)
    points[i] = Eigen::Vector3d(static_cast<double>(i % 100), static_cast<double>(i / 100 % 100),
                                static_cast<double>(i / 10000));
  tree.subProperties("Deformation")->setParam("controlPoints", points);
  tree.setParam("levels", 2);

  Log::ScopedCapture capture;
  registration.configure(&tree);
  std::vector<Log::Record> const errors = capture.sink().records();
  ASSERT_EQ(errors.size(), 1u) << errors.back().message;
  EXPECT_EQ(errors[0].level, Log::Error);
  EXPECT_NE(errors[0].message.find("a thin-plate spline of 1000000 control points would hold about"),
            std::string::npos)
      << errors[0].message;
  // These 27 points come from the default lattice made during initialization.
  EXPECT_EQ(registration.spline()->numberOfControlPoints(), 27) << "the spline stays as it was";
  EXPECT_EQ(registration.levels(), 2) << "the other settings are taken";
}
