// SPDX-License-Identifier: Apache-2.0
// Regions, stage transitions and stop reasons of the deformable ICP engine, on point sets small enough to check by
// hand.
#include "Reg/surfaces/DeformableIcp.h"
#include "Reg/surfaces/DeformableIcpAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tarvonix;
using MatX3 = DeformableIcp::MatX3;

namespace
{
  // Drives the deformable ICP engine on a handful of points whose pairs and errors can be worked
  // out on paper, then reads back its return code, its last iteration record and the moved points.
  // A callback that returns false cuts a run short, so the error is that of the points as given.
  // Further cases go through the algorithm that wraps meshes and point clouds and check its
  // warnings, refusals and reset actions. A run changes the moving set in place, so several cases
  // keep a copy of the start.
  MatX3 points(std::initializer_list<Eigen::RowVector3d> rows)
  {
    MatX3 m(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::Index i = 0;
    for (Eigen::RowVector3d const& r : rows)
      m.row(i++) = r;
    return m;
  }

  /// An engine that computes one iteration of the rigid stage on the points as they are and stops.
  void stopAtFirstIteration(DeformableIcp& icp)
  {
    icp.p_firstAlignCentroids = false;
    icp.p_preAlignment = DeformableIcp::Rigid;
    icp.p_onlyPreAlignment = true;
    icp.setIterationCallback([](DeformableIcp::IterationInfo const&) { return false; });
  }
} // namespace

TEST(DeformableIcpRegions, OnlyLabelsOfBothSetsTakePart)
{
  MatX3 const fixed = points({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}});
  MatX3 moving = points({{0, 0, 0}, {10, 1, 0}, {20, 0, 0}});
  Eigen::VectorXi const fixedLabels = Eigen::Vector3i(1, 2, -1);
  // Labels 1 and 3 occur in one set each. Label -1 occurs in both, yet takes no part: its pair at
  // distance 0 would lower the error to √(1/2).
  Eigen::VectorXi const movingLabels = Eigen::Vector3i(3, 2, -1);
  DeformableIcp icp;
  stopAtFirstIteration(icp);
  ASSERT_EQ(icp.compute(fixed, moving), 0);
  EXPECT_NEAR(icp.lastIterationInfo().rmse, std::sqrt(1.0 / 3.0), 1e-12) << "without regions all points pair";
  icp.setRegions(&fixedLabels, &movingLabels);
  // The same moving points are used again, so the exact 1 also needs the stopped first run to have
  // left them in place.
  ASSERT_EQ(icp.compute(fixed, moving), 0);
  EXPECT_NEAR(icp.lastIterationInfo().rmse, 1.0, 1e-12) << "only region 2 pairs: its one pair is 1 apart";
  EXPECT_EQ(icp.lastIterationInfo().stopReason, 5);
}

TEST(DeformableIcpRegions, RegionWeightsScaleTheSquaredError)
{
  MatX3 const fixed = points({{0, 0, 0}, {10, 0, 0}});
  MatX3 moving = points({{1, 0, 0}, {10, 2, 0}});
  Eigen::VectorXi const labels = Eigen::Vector2i(1, 2);
  DeformableIcp icp;
  stopAtFirstIteration(icp);
  icp.p_correspondenceMode = DeformableIcp::NearestOfFixedInMoving;
  icp.setRegions(&labels, &labels);
  icp.setWeightPerRegion({{1, 1.0}, {2, 3.0}});
  ASSERT_EQ(icp.compute(fixed, moving), 0);
  // c₁ = 1 · 1 / 2, c₂ = 3 · 4 / 2; E² = (c₁ + c₂) · 2 / (1 + 3).
  EXPECT_NEAR(icp.lastIterationInfo().rmse, std::sqrt(3.25), 1e-12);
  // In numbers c₁ = 0.5 and c₂ = 6, so E² = 6.5 · 2 / 4 = 3.25. The 5 belongs to the fixed set,
  // whose points lie 5 either side of (5, 0, 0); the moving set would give √21.25, about 4.61.
  EXPECT_NEAR(icp.lastIterationInfo().relRmse, std::sqrt(3.25) / 5.0, 1e-12) << "scale: RMS distance from the centroid";

  icp.setWeightPerRegion({{1, 0.0}, {2, 0.0}});
  Log::ScopedCapture capture;
  EXPECT_EQ(icp.compute(fixed, moving), 2) << "no positive region weight leaves nothing to minimise";
}

TEST(DeformableIcpStages, StopReasonsAcrossStages)
{
  MatX3 const fixed = points({{0, 0, 0}, {4, 0, 0}, {0, 3, 0}, {0, 0, 2}, {1, 1, 1}});
  Eigen::Matrix3d const rotation = Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 1, 0).normalized()).matrix();
  // Points are rows, so multiplying by the rotation on the right turns them by its transpose, that
  // is by -0.2 rad, before the shift is added.
  MatX3 const start = ((1.1 * fixed * rotation).rowwise() + Eigen::RowVector3d(0.5, -0.3, 0.2)).eval();

  // A callback that returns false in an iteration where the limit fires leaves reason 4.
  {
    DeformableIcp icp;
    stopAtFirstIteration(icp);
    // With a limit of 0 the callback's stop and the iteration limit fall in the same iteration,
    // and the limit is the reason kept.
    icp.p_advanced->p_maxIter = 0;
    MatX3 moving = start;
    ASSERT_EQ(icp.compute(fixed, moving), 0);
    EXPECT_EQ(icp.lastIterationInfo().stopReason, 4);
  }
  // A stage that follows another computes nothing at its iteration 0: no callback there.
  {
    DeformableIcp icp;
    icp.p_onlyPreAlignment = true;
    std::vector<std::pair<int, int>> calls;
    icp.setIterationCallback(
        [&](DeformableIcp::IterationInfo const& info)
        {
          calls.emplace_back(info.phase, info.iteration);
          return true;
        });
    MatX3 moving = start;
    ASSERT_EQ(icp.compute(fixed, moving), 0);
    // The first report carries iteration -1, so a callback cannot take 0 as the start of counting.
    EXPECT_EQ(calls.front(), std::make_pair(1, -1));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::make_pair(2, 0)), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::make_pair(3, 0)), 0);
    EXPECT_EQ(icp.lastIterationInfo().phase, 3);
    EXPECT_FALSE(icp.lastIterationInfo().lambda);
    // The result is one similarity of the start: fitting it leaves no residual.
    DeformableIcpUtils::Similarity const fit = DeformableIcpUtils::umeyama(moving, start, nullptr, true, false);
    // Pre-alignment steps combine to one rotation, scale and shift. The fit maps start onto
    // moving, so a point moved on its own would show up here.
    EXPECT_LT((DeformableIcpUtils::applySimilarity(fit, start) - moving).norm(), 1e-9);
  }
  // Deformation first: iteration 0 is computed (rmse is still infinite), and a stop λ at the start stops at once.
  {
    DeformableIcp icp;
    // Centroid alignment and pre-alignment both have to be off, or the points would already differ
    // from start before the deformation stage.
    icp.p_firstAlignCentroids = false;
    icp.p_preAlignment = DeformableIcp::None;
    icp.p_initLogLambda = -5.0;
    Eigen::SparseMatrix<double> const L = DeformableIcpAlgorithm::curveLaplacian(5, DeformableIcpAlgorithm::OpenCurve);
    icp.setRegularizationMatrix(&L);
    int calls = 0;
    // The comparison is true on each call, so the callback counts without asking for a stop and
    // reason 1 comes from the engine itself.
    icp.setIterationCallback([&](DeformableIcp::IterationInfo const&) { return ++calls > 0; });
    MatX3 moving = start;
    ASSERT_EQ(icp.compute(fixed, moving), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(icp.lastIterationInfo().stopReason, 1);
    EXPECT_EQ(moving, start) << "no step was solved";
  }
}

TEST(DeformableIcpStages, AnExtractionMatrixEvaluatesASubsetButMovesEveryPoint)
{
  MatX3 const fixed = points({{0, 0, 0}, {4, 0, 0}, {0, 3, 0}, {0, 0, 2}, {1, 1, 1}, {2, 5, 1}});
  MatX3 moving = (fixed.rowwise() + Eigen::RowVector3d(0.3, 0.2, -0.1)).eval();
  // One row per evaluated point and one column per moving point: (4×6) · (6×3) yields the 4×3
  // matrix of the picked points.
  Eigen::SparseMatrix<double> pick(4, 6); // the first four points
  for (int i = 0; i < 4; ++i)
    pick.insert(i, i) = 1.0;
  DeformableIcp icp;
  icp.p_onlyPreAlignment = true;
  icp.p_preAlignment = DeformableIcp::Rigid;
  // Searching from the moving side pairs the four picked points with their own fixed points, each
  // √0.14 ≈ 0.37 away, and asks nothing of the two fixed points without a picked partner.
  icp.p_correspondenceMode = DeformableIcp::NearestOfMovingInFixed;
  icp.setExtractionMatrix(&pick);
  ASSERT_EQ(icp.compute(fixed, moving), 0);
  EXPECT_LT((moving - fixed).norm(), 1e-9) << "the unpicked points moved with the picked ones";

  Eigen::SparseMatrix<double> const wrong(4, 5);
  icp.setExtractionMatrix(&wrong);
  Log::ScopedCapture capture;
  EXPECT_EQ(icp.compute(fixed, moving), 2);
}

TEST(DeformableIcpAlgorithm, MeshOntoCloudAndMissingLabelsWarnButRun)
{
  Mesh mesh({{0, 0, 0}, {4, 0, 0}, {0, 3, 0}, {0, 0, 2}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
  mesh.setName("organ");
  PointCloud cloud(std::vector<Eigen::Vector3d>{{0.2, 0, 0}, {4.1, 0, 0}, {0, 3.2, 0}, {0, 0, 2.1}});
  cloud.setName("scan");
  // The cloud is the first input and the mesh the second. FirstMoves would thus ask for the cloud
  // to move onto the mesh; the setting is ignored with a warning and the mesh moves.
  DeformableIcpAlgorithm algorithm(cloud, mesh);
  algorithm.p_movingInput = DeformableIcpAlgorithm::FirstMoves;
  algorithm.p_useLabelsAsRegions = true;
  std::vector<Eigen::Vector3d> const before = mesh.vertices();
  Log::ScopedCapture capture;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  EXPECT_NE(mesh.vertices(), before) << "the mesh moves onto the cloud";
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "Reg.DeformableIcpAlgorithm",
                                      "Ignoring non-default value for parameter 'movingInput', as registering a point "
                                      "cloud to a mesh is currently not supported."));
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "Reg.DeformableIcpAlgorithm",
                                      "useLabelsAsRegions=true, but the fixed point set 'scan' and the moving mesh "
                                      "'organ' have no labels: the regions are ignored"));
  ASSERT_TRUE(algorithm.runAction("resetMesh"));
  EXPECT_EQ(mesh.vertices(), before);
}

// What the run leaves out or refuses is said naming the input it lacks on (the file's stem), not "at least one input".
TEST(DeformableIcpAlgorithm, AWarningOrRefusalOnAnInputNamesIt)
{
  std::vector<Eigen::Vector3d> const ring = {{0, 0, 0}, {4, 0, 0}, {4, 3, 0}, {0, 3, 2}, {-1, 1, 1}};
  struct Case
  {
    char const* name;
    bool fixedLabels, movingLabels;
    int movingPoints;
    int level;
    char const* said;
    bool openCurve = false;
  };
  // A closed curve needs three points. Two points on an open curve are refused for another reason:
  // they always lie on one line.
  Case const cases[] = {
      {"moving without labels", true, false, 5, Log::Warning,
       "useLabelsAsRegions=true, but the moving point set 'curve' has no labels: the regions are ignored"},
      {"fixed without labels", false, true, 5, Log::Warning,
       "useLabelsAsRegions=true, but the fixed point set 'outline' has no labels: the regions are ignored"},
      {"two points for a closed curve", true, true, 2, Log::Error,
       "The moving point set 'curve' has 2 points; its closed curve needs at least 3."},
      {"one point for a closed curve", true, true, 1, Log::Error,
       "The moving point set 'curve' has 1 point; its closed curve needs at least 3."},
      {"two points for an open curve", true, true, 2, Log::Error,
       "The points of the moving point set 'curve' (2) all lie on one line: deformable ICP needs three distinct points "
       "not all on one line on both sides.",
       true},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    PointCloud fixed(ring);
    fixed.setName("outline");
    // Takes the first movingPoints points of the ring, so the count must not exceed its five.
    PointCloud moving(std::vector<Eigen::Vector3d>(ring.begin(), ring.begin() + c.movingPoints));
    moving.setName("curve");
    if (c.fixedLabels)
      fixed.setLabels(std::vector<int>(ring.size(), 1));
    if (c.movingLabels)
      moving.setLabels(std::vector<int>(static_cast<std::size_t>(c.movingPoints), 1));
    DeformableIcpAlgorithm algorithm(fixed, moving);
    algorithm.p_useLabelsAsRegions = true;
    if (c.openCurve)
      algorithm.p_pointCloudInterpretation = DeformableIcpAlgorithm::OpenCurve;
    Log::ScopedCapture capture;
    algorithm.compute();
    EXPECT_TRUE(capture.sink().contains(c.level, "Reg.DeformableIcpAlgorithm", c.said));
  }
}

TEST(DeformableIcpStages, RegularisationWeightsGoWithTheRowsOfTheMatrixAndAFailedSearchEndsWith1)
{
  MatX3 const fixed = points({{0, 0, 0}, {4, 0, 0}, {0, 3, 0}, {0, 0, 2}, {1, 1, 1}});
  MatX3 const start = (fixed.rowwise() + Eigen::RowVector3d(0.2, 0.1, 0.0)).eval();
  // Three second differences of five points along a line: L has 3 rows and 5 columns.
  Eigen::SparseMatrix<double> L(3, 5);
  // Row r holds 1, -2, 1 in columns r to r + 2; the last row, r = 2, reaches column 4, the fifth
  // point.
  for (int r = 0; r < 3; ++r)
  {
    L.insert(r, r) = 1.0;
    L.insert(r, r + 1) = -2.0;
    L.insert(r, r + 2) = 1.0;
  }
  // Weights belong to the rows of L, not to the points: three are accepted, and five, one per
  // point, are refused with 2.
  Eigen::VectorXd const threeWeights = Eigen::VectorXd::Ones(3);
  Eigen::VectorXd const fiveWeights = Eigen::VectorXd::Ones(5);
  DeformableIcp icp;
  icp.p_preAlignment = DeformableIcp::None;
  icp.setRegularizationMatrix(&L);
  icp.setRegularizationWeights(&threeWeights);
  MatX3 moving = start;
  EXPECT_EQ(icp.compute(fixed, moving), 0);
  icp.setRegularizationWeights(&fiveWeights);
  moving = start;
  Log::ScopedCapture capture;
  EXPECT_EQ(icp.compute(fixed, moving), 2);

  // A custom term that turns the moving points into NaN: the next search has no answer, and the run ends with 1.
  icp.setRegularizationWeights(nullptr);
  // The search has to query with the moving points, since those are what the custom term turns
  // into NaN.
  icp.p_correspondenceMode = DeformableIcp::NearestOfMovingInFixed;
  MatX3 const poison = MatX3::Constant(5, 3, std::nan(""));
  // The explicit return type hands back a reference to poison, which outlives the run; without it
  // the lambda would return a copy.
  icp.setCustomTerm({}, [&](DeformableIcp::IterationInfo const&, MatX3 const&) -> MatX3 const& { return poison; });
  moving = start;
  EXPECT_EQ(icp.compute(fixed, moving), 1);
  EXPECT_TRUE(
      capture.sink().contains(Log::Error, "Reg.DeformableIcp", "Nearest neighbor search for moving points failed."));
}

TEST(DeformableIcpAlgorithm, SwappingBackAndNonFiniteInput)
{
  std::vector<Eigen::Vector3d> const a = {{0, 0, 0}, {4, 0, 0}, {0, 3, 0}, {0, 0, 2}, {1, 1, 1}};
  std::vector<Eigen::Vector3d> b;
  for (Eigen::Vector3d const& p : a)
    b.push_back(p + Eigen::Vector3d(0.3, 0.0, 0.1));
  PointCloud first(a);
  PointCloud second(b);
  DeformableIcpAlgorithm algorithm(first, second);
  algorithm.p_pointCloudInterpretation = DeformableIcpAlgorithm::OpenCurve;
  algorithm.p_movingInput = DeformableIcpAlgorithm::FirstMoves;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  algorithm.p_movingInput = DeformableIcpAlgorithm::SecondMoves;
  // Saved between the runs, because the first run has moved this input and the second must leave
  // it as it is now.
  std::vector<Eigen::Vector3d> const firstAfter = first.points();
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  EXPECT_EQ(first.points(), firstAfter) << "the first input is fixed again";
  EXPECT_NE(second.points(), b);
  // The first run moved the other input, so the copy restored here is taken when the roles change;
  // at that time the second input still equals b.
  algorithm.runAction("resetPointCloud");
  EXPECT_EQ(second.points(), b) << "the saved copy is the second input's, taken at the swap";

  std::vector<Eigen::Vector3d> broken = b;
  // Infinity equals itself, so the comparison with broken at the end works; a NaN would make it
  // fail even for untouched points.
  broken[2].y() = std::numeric_limits<double>::infinity();
  PointCloud infinite(broken);
  DeformableIcpAlgorithm bad(first, infinite);
  Log::ScopedCapture capture;
  bad.compute();
  EXPECT_EQ(bad.status(), 2);
  EXPECT_EQ(infinite.points(), broken);
}
