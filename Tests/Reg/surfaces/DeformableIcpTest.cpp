// SPDX-License-Identifier: Apache-2.0
#include "Reg/surfaces/DeformableIcp.h"
#include "Reg/surfaces/DeformableIcpAlgorithm.h"

#include "Support/SurfacePhantom.h"

#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  // One row per point, n by 3, which is the layout the engine computes on. The phantom stores its
  // vertices as columns, so each one is transposed on its way into a row.
  DeformableIcp::MatX3 curvePoints(int n)
  {
    Testing::SurfacePhantom const curve = Testing::SurfacePhantom::openCurve(n);
    DeformableIcp::MatX3 points(n, 3);
    for (int i = 0; i < n; ++i)
      points.row(i) = curve.vertices[static_cast<std::size_t>(i)].transpose();
    return points;
  }
} // namespace

TEST(DeformableIcp, AFreshEngineWritesItsDefaultsAndReadsItsListsBack)
{
  DeformableIcp icp;
  Properties tree;
  // A fresh engine writes the advanced block with its defaults. The optional relaxation value is
  // unset and pre-alignment has no RANSAC object, so neither leaves a trace in the tree.
  icp.configuration(&tree);
  ASSERT_NE(tree.subProperties("advanced"), nullptr);
  EXPECT_EQ(tree.subProperties("advanced")->paramOr("maxIter", 0), 200);
  EXPECT_FALSE(tree.subProperties("advanced")->hasParam("relaxationLogLambda"));
  EXPECT_EQ(tree.subProperties("preAlignmentRansac"), nullptr);

  Properties config;
  // The mere presence of this block, even empty, makes configure create the RANSAC settings
  // object, which then starts from its own defaults (subset size 32).
  config.addSubProperties("preAlignmentRansac");
  // The lists are flat sequences of pairs: region 1 gets mode 2, region 3 gets mode 5. Only the
  // first pair survives, so a pair whose mode is refused is dropped without losing the others.
  config.setParam("correspondenceModePerRegion", std::vector<int>{1, 2, 3, 5});
  // Read as (1, 0.5), (2, −1) and (1.5, 2). The list holds doubles, so a region number can arrive
  // with a fraction and has to be refused.
  config.setParam("weightPerRegion", std::vector<double>{1, 0.5, 2, -1, 1.5, 2});
  icp.configure(&config);
  ASSERT_NE(icp.p_preAlignmentRansac.get(), nullptr);
  EXPECT_EQ(icp.p_preAlignmentRansac.get()->p_subsetSize.value(), 32);
  EXPECT_EQ(icp.correspondenceModePerRegion(),
            (std::map<int, DeformableIcp::CorrespondenceMode>{{1, DeformableIcp::NearestBidirectional}}));
  EXPECT_EQ(icp.weightPerRegion(), (std::map<int, double>{{1, 0.5}})) << "negative weights and region 1.5 refused";

  // Applied to the engine already configured above, which shows what a second configure keeps and
  // what it removes.
  Properties odd;
  odd.setParam("correspondenceModePerRegion", std::vector<int>{1, 2, 3});
  odd.setParam("lambdaReductionFactor", 1.0);
  icp.configure(&odd);
  EXPECT_EQ(icp.correspondenceModePerRegion().size(), 1u) << "an odd count keeps the map";
  EXPECT_EQ(icp.p_preAlignmentRansac.get(), nullptr) << "a tree without the block removes it";
  EXPECT_EQ(icp.p_lambdaReductionFactor.value(), 0.8) << "a factor of 1 is refused";

  // Round trip: the maps written by one engine must come back equal in another that starts from
  // defaults.
  Properties written;
  icp.configuration(&written);
  DeformableIcp reread;
  reread.configure(&written);
  EXPECT_EQ(reread.correspondenceModePerRegion(), icp.correspondenceModePerRegion());
  EXPECT_EQ(reread.weightPerRegion(), icp.weightPerRegion());
}

TEST(DeformableIcp, TheDefaultScheduleTakes63StepsAndRelaxationTakes105)
{
  DeformableIcp::MatX3 const fixed = curvePoints(60);
  Eigen::SparseMatrix<double> const L = DeformableIcpAlgorithm::curveLaplacian(60, DeformableIcpAlgorithm::OpenCurve);
  // Without relaxation the schedule takes 63 steps. A relaxation log λ of 0 adds 42 more, 105 in
  // total, on the same points and the same matrix.
  for (auto const& [relaxation, solves] :
       {std::pair{std::optional<double>{}, 63}, std::pair{std::optional<double>{0.0}, 105}})
  {
    DeformableIcp icp;
    // With both alignment stages off, the 0.5 shift is left for the deformable stage, whose steps
    // are counted here.
    icp.p_firstAlignCentroids = false;
    icp.p_preAlignment = DeformableIcp::None;
    icp.p_advanced->p_relaxationLogLambda = relaxation;
    icp.p_advanced->p_stoppingRelRmse = -1.0; // never reached, so only λ ends the stage
    // The engine gets the matrix by address. L is declared outside the loop, so it outlives both
    // engines.
    icp.setRegularizationMatrix(&L);
    int deformationSteps = 0;
    // Each call overwrites the count, so after the run it holds the number of the last step.
    // Returning true lets the run go on.
    icp.setIterationCallback(
        [&](DeformableIcp::IterationInfo const& info)
        {
          deformationSteps = info.iteration;
          return true;
        });
    Progress::Task task(nullptr, 0, "");
    icp.setProgressTask(&task);
    DeformableIcp::MatX3 moving = (fixed.rowwise() + Eigen::RowVector3d(0.5, 0.0, 0.0)).eval();
    ASSERT_EQ(icp.compute(fixed, moving), 0);
    EXPECT_EQ(icp.lastIterationInfo().stopReason, 1);
    EXPECT_EQ(deformationSteps, solves);
    // Each step solves one linear system, either by CG with a reused factor or with a fresh
    // factorisation, so the two counters add up to the number of steps.
    EXPECT_EQ(icp.cgSolveCount() + icp.factorizationCount(), solves);
    // The task starts with 0 steps and the engine sets the number. It stays 63 in the relaxed case
    // too, although that run takes 105 steps.
    EXPECT_EQ(task.numSteps(), 63);
  }
}

TEST(DeformableIcp, CancellationEndsWith8AndBadInputWith2)
{
  DeformableIcp::MatX3 const fixed = curvePoints(40);
  DeformableIcp::MatX3 moving = fixed;
  DeformableIcp icp;
  icp.p_onlyPreAlignment = true;
  Progress::Task task(nullptr, 0, "");
  // Cancelled before the run starts, so compute has to notice it even when there is nothing but
  // pre-alignment to do.
  task.cancel();
  icp.setProgressTask(&task);
  EXPECT_EQ(icp.compute(fixed, moving), 8);
  icp.setProgressTask(nullptr);
  EXPECT_EQ(icp.compute(fixed, moving), 0) << "only pre-alignment needs no regularisation matrix";
  DeformableIcp::MatX3 empty(0, 3);
  EXPECT_EQ(icp.compute(fixed, empty), 2);
  // The size of the regularisation matrix matters once the deformable stage is to run, so this
  // flag must be cleared before the next check.
  icp.p_onlyPreAlignment = false;
  // A 39 × 39 matrix for 40 moving points: the size must match the number of rows being deformed.
  Eigen::SparseMatrix<double> const wrong =
      DeformableIcpAlgorithm::curveLaplacian(39, DeformableIcpAlgorithm::OpenCurve);
  icp.setRegularizationMatrix(&wrong);
  EXPECT_EQ(icp.compute(fixed, moving), 2);
}

TEST(DeformableIcpAlgorithm, CurveLaplaciansOfFourPoints)
{
  Eigen::Matrix4d closed;
  // The comma initialiser fills row by row. In the closed curve each point has two neighbours, so
  // point 0 is linked to 1 and 3 with −2 on the diagonal. In the open curve the end points have
  // one neighbour and −1. Each row sums to zero in both.
  closed << -2, 1, 0, 1, 1, -2, 1, 0, 0, 1, -2, 1, 1, 0, 1, -2;
  Eigen::Matrix4d open;
  open << -1, 1, 0, 0, 1, -2, 1, 0, 0, 1, -2, 1, 0, 0, 1, -1;
  EXPECT_EQ(Eigen::Matrix4d(DeformableIcpAlgorithm::curveLaplacian(4, DeformableIcpAlgorithm::ClosedCurve)), closed);
  EXPECT_EQ(Eigen::Matrix4d(DeformableIcpAlgorithm::curveLaplacian(4, DeformableIcpAlgorithm::OpenCurve)), open);
}

TEST(DeformableIcpAlgorithm, SwapResetCompatibilityAndFailedRuns)
{
  DeformableIcp::MatX3 const points = curvePoints(50);
  std::vector<Eigen::Vector3d> a;
  std::vector<Eigen::Vector3d> b;
  for (int i = 0; i < 50; ++i)
  {
    a.push_back(points.row(i).transpose());
    b.push_back(points.row(i).transpose() + Eigen::Vector3d(1.0, 0.5, 0.0));
  }
  PointCloud first(a);
  PointCloud second(b);
  PointCloud tooShort(std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 0, 0}});
  Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});

  // With a null result pointer createCompatible just answers whether the data fits. A mesh may
  // stand in for a point cloud, but the count must be exactly two.
  EXPECT_TRUE(DeformableIcpAlgorithm::createCompatible(DataList{&first, &second}, nullptr));
  EXPECT_TRUE(DeformableIcpAlgorithm::createCompatible(DataList{&mesh, &first}, nullptr));
  EXPECT_FALSE(DeformableIcpAlgorithm::createCompatible(DataList{&first}, nullptr));
  EXPECT_FALSE(DeformableIcpAlgorithm::createCompatible(DataList{&first, &second, &mesh}, nullptr));

  DeformableIcpAlgorithm algorithm(first, second);
  // Swaps the roles: the first input is now deformed towards the second.
  algorithm.p_movingInput = DeformableIcpAlgorithm::FirstMoves;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  EXPECT_EQ(second.points(), b) << "the second input is fixed now";
  EXPECT_NE(first.points(), a);
  // Puts the points back as they were before the run, so the runs below start from the original
  // first cloud.
  ASSERT_TRUE(algorithm.runAction("resetPointCloud"));
  EXPECT_EQ(algorithm.status(), 0);
  EXPECT_EQ(first.points(), a);

  DeformableIcpAlgorithm shortCurve(first, tooShort);
  // A curve of two points ends with status 2 and keeps both its points.
  shortCurve.compute();
  EXPECT_EQ(shortCurve.status(), 2);
  EXPECT_EQ(tooShort.points().size(), 2u);

  Progress progress;
  progress.cancel();
  DeformableIcpAlgorithm cancelled(first, second);
  cancelled.setProgress(&progress);
  cancelled.compute();
  // The algorithm reports a cancelled run as −1, whereas the engine itself returns 8.
  EXPECT_EQ(cancelled.status(), -1);
  EXPECT_EQ(second.points(), b) << "a failed run leaves the data unchanged";

  Properties tree;
  algorithm.configuration(&tree);
  // The engine's settings are nested under their own key. There the verbose flag is left out, and
  // the region weights are written but marked as hidden.
  Properties const* engine = tree.subProperties("Deformable ICP");
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->hasParam("verbose"));
  EXPECT_EQ(engine->paramAttribute("weightPerRegion", "hidden"), "true");
}
