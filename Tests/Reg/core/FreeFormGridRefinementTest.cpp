// SPDX-License-Identifier: Apache-2.0
#include "RegistrationTestSupport.h"

#include "Reg/core/FreeFormGridRefinement.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <random>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace FreeFormGridRefinementTestFile
{
  namespace
  {
    /// A grid over a 12 × 10 × 8 (or planar 12 × 10) image of 1.5 mm voxels in a rotated, shifted pose, with
    /// `subdivisions` intervals and seeded displacements of a few millimetres at every control point.
    std::shared_ptr<FreeFormDeformation> displacedGrid(Eigen::Vector3i const& subdivisions, bool planar,
                                                       SharedImage& box)
    {
      // The pose goes into the caller's image before the grid is built from it. pointsInBox later
      // maps through the same image's matrix, so the sampled points and the grid refer to one
      // pose.
      box.setMatrix(poseMatrix(20.0, Eigen::Vector3d(3.0, -2.0, 1.0)));
      auto grid = std::make_shared<FreeFormDeformation>(box);
      grid->setSubdivisions(subdivisions, true);
      // A fixed seed repeats the same displacements on every run with a given standard library;
      // the values a distribution yields may differ between libraries, so no test may rely on
      // particular ones.
      std::mt19937 random(7);
      std::uniform_real_distribution<double> millimetres(-3.0, 3.0);
      // Sized only after setSubdivisions, because the number of control points follows from the
      // intervals.
      std::vector<double> parameters(static_cast<std::size_t>(grid->numberOfParameters()));
      for (double& p : parameters)
        p = millimetres(random);
      // Parameters are stored as x, y, z per control point, so indices 2, 5, 8 and so on are the z
      // components. Zeroing them keeps a planar grid's displacements within its plane.
      if (planar)
        for (std::size_t i = 2; i < parameters.size(); i += 3)
          parameters[i] = 0.0;
      grid->setParameters(parameters);
      return grid;
    }

    std::unique_ptr<SharedImage> boxImage(bool planar)
    {
      return makeImage<float>(12, 10, planar ? 1 : 8, smoothPattern, Eigen::Vector3d::Constant(1.5));
    }

    /// World points spread over the image box (inside it, the borders included).
    std::vector<Eigen::Vector3d> pointsInBox(SharedImage const& box, bool planar)
    {
      std::mt19937 random(11);
      std::uniform_real_distribution<double> unit(-0.5, 0.5);
      Eigen::Vector3d const extent = box.descriptor().extent();
      std::vector<Eigen::Vector3d> points;
      for (int i = 0; i < 200; ++i)
      {
        Eigen::Vector3d image(unit(random) * extent.x(), unit(random) * extent.y(),
                              planar ? 0.0 : unit(random) * extent.z());
        // The first eight points are the box corners, which random draws would practically never
        // hit. Each bit of i picks the sign of one axis: i = 5 sets bits 0 and 2 and gives (+x,
        // -y, +z) at half the extent.
        if (i < 8)
          image = 0.5 * extent.cwiseProduct(Eigen::Vector3d(i & 1 ? 1 : -1, i & 2 ? 1 : -1, i & 4 ? 1 : -1));
        // Brings the corner points back into the slice too, so in the planar case i = 4 to 7
        // repeat the four corners of i = 0 to 3.
        if (planar)
          image.z() = 0.0;
        points.push_back((box.matrixToWorld() * image.homogeneous()).head<3>());
      }
      return points;
    }
  } // namespace

  // Refines a clone and compares it with the untouched coarse grid at 200 points, so the check
  // covers the displacement field itself and not just the parameter layout.
  TEST(FreeFormGridRefinement, TheRefinedGridGivesTheSameDisplacementInsideItsBox)
  {
    struct Case
    {
      char const* name;
      Eigen::Vector3i from;
      Eigen::Vector3i to;
      bool planar;
    };
    Case const cases[] = {
        {"every axis doubles", {2, 3, 1}, {4, 6, 2}, false},
        {"only x doubles", {3, 3, 3}, {6, 3, 3}, false},
        {"y and z double from a single interval", {1, 2, 1}, {1, 4, 2}, false},
        {"no axis changes", {2, 2, 2}, {2, 2, 2}, false},
        {"a planar grid doubles in its plane", {3, 2, 1}, {6, 4, 1}, true},
        {"a planar grid ignores the z it is given", {2, 2, 1}, {4, 2, 7}, true},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::unique_ptr<SharedImage> const box = boxImage(c.planar);
      std::shared_ptr<FreeFormDeformation> const coarse = displacedGrid(c.from, c.planar, *box);
      // The clone is refined while the coarse grid stays as the reference. clone() returns the
      // base type, and the cast to a reference throws if the copy were another kind of
      // deformation.
      std::unique_ptr<Deformation> const copy = coarse->clone();
      auto& fine = dynamic_cast<FreeFormDeformation&>(*copy);

      ASSERT_TRUE(FreeFormGridRefinement::refine(fine, c.to));
      // The planar case skips z, since the requested value (7 in the last case) is ignored there
      // and would not match.
      for (int a = 0; a < (c.planar ? 2 : 3); ++a)
      {
        EXPECT_EQ(fine.subdivisions()[a], c.to[a]) << "axis " << a;
        // A cubic B-spline axis of n intervals needs n + 3 control points: refining {2, 3, 1} to
        // {4, 6, 2} gives 7 × 9 × 5 points.
        EXPECT_EQ(fine.gridSize()[a], c.to[a] + 3) << "axis " << a;
      }
      if (c.planar)
      {
        EXPECT_EQ(fine.gridSize().z(), 1);
      }
      // Displacements of a few millimetres: rounding stays far below a nanometre.
      for (Eigen::Vector3d const& p : pointsInBox(*box, c.planar))
        EXPECT_LT((fine.displacement(p) - coarse->displacement(p)).norm(), 1e-9) << p.transpose();
    }
  }

  // Takes two routes from one interval per axis to {4, 4, 1} and compares the control points
  // themselves, a stricter check than comparing displacements inside the box.
  TEST(FreeFormGridRefinement, RefiningAxisByAxisEqualsRefiningEveryAxisAtOnce)
  {
    std::unique_ptr<SharedImage> const box = boxImage(false);
    std::shared_ptr<FreeFormDeformation> const coarse = displacedGrid({1, 1, 1}, false, *box);
    std::unique_ptr<Deformation> const a = coarse->clone();
    std::unique_ptr<Deformation> const b = coarse->clone();
    auto& allAtOnce = dynamic_cast<FreeFormDeformation&>(*a);
    auto& axisByAxis = dynamic_cast<FreeFormDeformation&>(*b);
    // Two calls are needed because one refinement can at most double an axis: 1 to 2, then 2 to 4.
    ASSERT_TRUE(FreeFormGridRefinement::refine(allAtOnce, {2, 2, 1}));
    ASSERT_TRUE(FreeFormGridRefinement::refine(allAtOnce, {4, 4, 1}));
    // Each step doubles one axis and keeps the others, alternating x, y, x, y, so the order of the
    // axes must not matter.
    for (Eigen::Vector3i const& step : {Eigen::Vector3i(2, 1, 1), Eigen::Vector3i(2, 2, 1),
                                        Eigen::Vector3i(4, 2, 1), Eigen::Vector3i(4, 4, 1)})
      ASSERT_TRUE(FreeFormGridRefinement::refine(axisByAxis, step));
    std::vector<double> const x = allAtOnce.parameters();
    std::vector<double> const y = axisByAxis.parameters();
    // Stops here on a size mismatch, since the loop below indexes both vectors by the length of
    // the first.
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_NEAR(x[i], y[i], 1e-12) << i;
  }

  TEST(FreeFormGridRefinement, OnlyKeepingOrDoublingEachAxisIsExact)
  {
    struct Case
    {
      char const* name;
      Eigen::Vector3i from;
      Eigen::Vector3i to;
      bool planar;
      bool exact;
    };
    // Each axis must pass on its own, so a single bad one makes the whole step inexact. The same z
    // step from 1 to 5 is accepted for a planar grid, which ignores z, and refused for a volume.
    // Zero intervals are refused although 0 to 0 would count as keeping.
    Case const cases[] = {
        {"doubling and keeping", {3, 2, 5}, {6, 2, 10}, false, true},
        {"halving", {4, 4, 4}, {2, 4, 4}, false, false},
        {"tripling", {1, 1, 1}, {3, 1, 1}, false, false},
        {"one interval more", {3, 3, 3}, {3, 4, 3}, false, false},
        {"z of a planar grid", {3, 3, 1}, {6, 6, 5}, true, true},
        {"z of a volume grid", {3, 3, 1}, {6, 6, 5}, false, false},
        {"a grid without intervals", {0, 1, 1}, {0, 2, 2}, false, false},
    };
    for (Case const& c : cases)
      EXPECT_EQ(FreeFormGridRefinement::isExact(c.from, c.to, c.planar), c.exact) << c.name;
  }

  TEST(FreeFormGridRefinement, AnInexactRefinementOrAGridWithoutPointsIsRefusedAndChangesNothing)
  {
    std::unique_ptr<SharedImage> const box = boxImage(false);
    std::shared_ptr<FreeFormDeformation> const grid = displacedGrid({2, 2, 2}, false, *box);
    std::vector<double> const before = grid->parameters();
    {
      // The inner block ends this capture before the second one below begins, so each message is
      // looked for only in the log of its own call.
      Log::ScopedCapture capture;
      EXPECT_FALSE(FreeFormGridRefinement::refine(*grid, {3, 2, 2}));
      EXPECT_TRUE(capture.sink().contains(Log::Error, "FreeFormGridRefinement",
                                          "A grid of (2, 2, 2) intervals does not refine exactly to (3, 2, 2): each "
                                          "axis keeps its intervals or doubles them"));
    }
    EXPECT_EQ(grid->subdivisions(), Eigen::Vector3i(2, 2, 2));
    // Compared without a tolerance: a refused refinement must leave every parameter exactly as it
    // was.
    EXPECT_EQ(grid->parameters(), before);

    // A default-constructed deformation has no control points. The refusal must come back as an
    // empty optional, not as an empty parameter list.
    FreeFormDeformation empty;
    Log::ScopedCapture capture;
    EXPECT_FALSE(FreeFormGridRefinement::refinedParameters(empty, {2, 2, 2}).has_value());
    EXPECT_TRUE(
        capture.sink().contains(Log::Error, "FreeFormGridRefinement", "A grid without control points cannot be refined"));
  }
} // namespace FreeFormGridRefinementTestFile
