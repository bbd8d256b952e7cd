// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/PointCorrAlgorithm.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace PointCorrAlgorithmTestFile
{
  namespace
  {
    std::unique_ptr<SharedImageSet> volume()
    {
      return std::make_unique<SharedImageSet>(std::make_unique<TypedImage<float>>(4, 4, 4));
    }

    // The first three points span a plane that misses the fourth (x/10 + y/12 + z/8 is 1 for them
    // and 0 for the last), so they determine a rotation both as a full list and when cut to three.
    std::vector<Eigen::Vector3d> const kPoints = {{10, 0, 0}, {0, 12, 0}, {0, 0, 8}, {-5, 3, 2}};

    // googletest builds a new fixture for each test, so a pose set on `moving` in one test doesn't
    // reach the next. The algorithms get raw pointers; the fixture keeps ownership.
    struct PointCorrAlgorithmTest : ::testing::Test
    {
      std::unique_ptr<SharedImageSet> fixed = volume();
      std::unique_ptr<SharedImageSet> moving = volume();
    };
  } // namespace

  TEST_F(PointCorrAlgorithmTest, AttachedPointsFollowThePoseOfTheirSet)
  {
    // With `true` the points are kept in the coordinates of their image sets, so a world position
    // is worked out from the current pose when it is asked for.
    PointCorr pairs(fixed.get(), moving.get(), true);
    pairs.addPair({1, 2, 3}, {1, 2, 3});
    EXPECT_DOUBLE_EQ(pairs.meanDistance(), 0.0);
    // Moving the moving set 4 mm along y in world carries its point along.
    moving->setMatrixToWorld(Pose::translation(Eigen::Vector3d(0, 4, 0)));
    // (1, 2, 3) shifted by (0, 4, 0) gives (1, 6, 3), while the fixed point stays, as its set was
    // not moved.
    EXPECT_TRUE(pairs.movingWorld(0).isApprox(Eigen::Vector3d(1, 6, 3)));
    EXPECT_TRUE(pairs.fixedWorld(0).isApprox(Eigen::Vector3d(1, 2, 3)));
    std::vector<double> errors;
    pairs.evaluateError(errors);
    ASSERT_EQ(errors.size(), 2u);
    // With a single pair both entries equal its distance of 4 mm, so this pins the size of the
    // list and the values but not what tells the two entries apart.
    EXPECT_NEAR(errors[0], 4.0, 1e-12);
    EXPECT_NEAR(errors[1], 4.0, 1e-12);
  }

  TEST_F(PointCorrAlgorithmTest, DetachedPointsStayInTheWorld)
  {
    PointCorr pairs(fixed.get(), moving.get(), false);
    pairs.addPair({1, 2, 3}, {1, 2, 3});
    moving->setMatrixToWorld(Pose::translation(Eigen::Vector3d(0, 4, 0)));
    // Same move as for attached points, where the distance became 4; here the pair was stored in
    // world coordinates, so it remains 0.
    EXPECT_DOUBLE_EQ(pairs.meanDistance(), 0.0);
  }

  TEST_F(PointCorrAlgorithmTest, ErrorsWithoutPairsAreZero)
  {
    PointCorr pairs(fixed.get(), moving.get(), true);
    // The old entry 7.0 shows that the list is replaced, not appended to, and that an empty set of
    // pairs still yields two entries.
    std::vector<double> errors{7.0};
    pairs.evaluateError(errors);
    EXPECT_EQ(errors, (std::vector<double>{0.0, 0.0}));
  }

  TEST_F(PointCorrAlgorithmTest, ConfigurationRoundTripsAndUnevenListsAreCutWithAWarning)
  {
    PointCorrAlgorithm algorithm(fixed.get(), moving.get(), true);
    Properties tree;
    tree.setParam("fixedPoints", kPoints);
    // Drops the last moving point, which leaves the fourth fixed point without a partner.
    tree.setParam("movingPoints", std::vector<Eigen::Vector3d>(kPoints.begin(), kPoints.begin() + 3));
    // The capture has to exist before `configure()`, because the warning is logged during that
    // call.
    Log::ScopedCapture capture;
    algorithm.configure(&tree);
    EXPECT_TRUE(capture.sink().contains(Log::Warning, "PointCorrAlgorithm",
                                        "4 fixed and 3 moving points given; only 3 pairs are used"));
    EXPECT_EQ(algorithm.pointCorrespondences()->size(), 3);

    Properties written;
    algorithm.configuration(&written);
    // Starts without pairs, so whatever it holds after `configure()` came through the written
    // tree.
    PointCorrAlgorithm copy(fixed.get(), moving.get(), true);
    copy.configure(&written);
    EXPECT_EQ(copy.pointCorrespondences()->fixedLocalPoints(), algorithm.pointCorrespondences()->fixedLocalPoints());
    EXPECT_EQ(copy.pointCorrespondences()->movingLocalPoints(), algorithm.pointCorrespondences()->movingLocalPoints());

    Properties unrelated;
    // Reconfigures an object that already holds three pairs: absent lists mean "leave as is", not
    // "clear".
    copy.configure(&unrelated);
    EXPECT_EQ(copy.pointCorrespondences()->size(), 3) << "a tree without the lists keeps the pairs";
  }

  TEST_F(PointCorrAlgorithmTest, ComputeFindsTheRigidPoseThatJoinsThePairs)
  {
    // The fixed set keeps its initial pose, so this matrix maps world coordinates to those of the
    // moving set.
    Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(3, -7, 2), Eigen::Vector3d(20, -10, 35));
    // The moving points are where the fixed points lie in the moving set's coordinates under the true pose.
    std::vector<Eigen::Vector3d> movingPoints;
    for (auto const& p : kPoints)
      movingPoints.push_back((truth * p.homogeneous()).head<3>());
    PointCorrAlgorithm algorithm(fixed.get(), moving.get(), true);
    Properties tree;
    tree.setParam("fixedPoints", kPoints);
    tree.setParam("movingPoints", movingPoints);
    algorithm.configure(&tree);
    // The pairs must be configured first; `compute()` then writes the found pose to the moving set
    // itself.
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    // `matrix()` runs from world to image, the inverse direction of `setMatrixToWorld()`, which is
    // why it is compared with `truth` without inverting.
    EXPECT_TRUE(moving->matrix().isApprox(truth, 1e-9)) << moving->matrix();
    // The pairs are attached, so their distance drops to zero through the new pose of the moving
    // set, with no change to the stored points.
    EXPECT_LT(algorithm.pointCorrespondences()->meanDistance(), 1e-9);
  }

  TEST_F(PointCorrAlgorithmTest, ComputeRefusesTooFewPairsPairsOnALineAndMissingSets)
  {
    struct Case
    {
      char const* name;
      std::vector<Eigen::Vector3d> points;
      bool withSets;
      int status;
      char const* message;
    };
    // Each case breaks one requirement. Points on a line are enough in number, but turning about
    // that line, here the direction (1, 1, 1), leaves all three in place, so infinitely many
    // rotations fit.
    Case const cases[] = {
        {"two pairs",
         {{0, 0, 0}, {1, 0, 0}},
         true,
         Algorithm::IncompleteInput,
         "A rigid point-based registration needs 3 point pairs, got 2"},
        {"pairs on a line",
         {{0, 0, 0}, {1, 1, 1}, {3, 3, 3}},
         true,
         Algorithm::InvalidInput,
         "The point pairs lie on one line; the rotation cannot be determined"},
        {"no sets", kPoints, false, Algorithm::IncompleteInput,
         "Both image sets are needed for a point-based registration"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      PointCorrAlgorithm algorithm(c.withSets ? fixed.get() : nullptr, c.withSets ? moving.get() : nullptr, true);
      Properties tree;
      // Both lists get the same points, so the pairs match perfectly and a refusal can only come
      // from their number, their layout or the absent sets.
      tree.setParam("fixedPoints", c.points);
      tree.setParam("movingPoints", c.points);
      algorithm.configure(&tree);
      // Taken before `compute()` and compared exactly afterwards: a refused registration must
      // leave the pose untouched, not merely close.
      Eigen::Matrix4d const before = moving->matrix();
      // Opened after `configure()`, so the error message found below was logged by `compute()`.
      Log::ScopedCapture capture;
      algorithm.compute();
      EXPECT_EQ(algorithm.status(), c.status);
      EXPECT_TRUE(capture.sink().contains(Log::Error, "PointCorrAlgorithm", c.message));
      EXPECT_EQ(moving->matrix(), before);
    }
  }
} // namespace PointCorrAlgorithmTestFile
