// SPDX-License-Identifier: Apache-2.0
#include "Reg/surfaces/DeformableIcpUtils.h"

#include "TarvonixLib/geometry/NearestNeighborSearch.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::DeformableIcpUtils;

namespace
{
  // Coordinates lie in [−20, 20). The fixed seed makes each run draw the same points, so a failure
  // can be repeated; different seeds give unrelated sets.
  MatX3 randomPoints(int n, unsigned seed)
  {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-20.0, 20.0);
    MatX3 points(n, 3);
    for (int i = 0; i < n; ++i)
      points.row(i) << uniform(engine), uniform(engine), uniform(engine);
    return points;
  }

  Eigen::Matrix3d rotation(double angleDeg, Eigen::Vector3d const& axis)
  {
    // AngleAxis expects a unit axis, so the callers may pass any non-zero vector. The angle is
    // converted from degrees to radians.
    return Eigen::AngleAxisd(angleDeg * M_PI / 180.0, axis.normalized()).toRotationMatrix();
  }
} // namespace

TEST(DeformableIcpUtils, SpanDefectNamesPointSetsThatSpanNoPlane)
{
  MatX3 const cloud = randomPoints(20, 7);
  MatX3 noisyLine(40, 3);
  // The noise is at most 2e-12 per coordinate on a line about 146 long (39 · √14), and the offset
  // of 500 adds rounding. An exact rank test would see a plane here, so the check has to allow for
  // the extent of the points and their distance from the origin.
  for (int i = 0; i < 40; ++i)
    noisyLine.row(i) = Eigen::RowVector3d(1, 2, 3) * i + Eigen::RowVector3d(1e-12, -1e-12, 0) * (i % 3) +
                       Eigen::RowVector3d(500, 500, 500);
  struct Case
  {
    char const* name;
    MatX3 points;
    std::string defect;
  };
  // The result is a phrase for a message, or an empty string when there is nothing to report. A
  // triangle only 1e-3 high still spans a plane, and an empty set counts as no defect.
  std::vector<Case> const cases = {
      {"one point", (MatX3(1, 3) << 1, 2, 3).finished(), "all lie at one point (1, 2, 3)"},
      {"one point repeated", MatX3(MatX3::Constant(50, 3, 4.5)), "all lie at one point (4.5, 4.5, 4.5)"},
      {"two points", (MatX3(2, 3) << 0, 0, 0, 1, 1, 1).finished(), "all lie on one line"},
      {"points on a line far from the origin", noisyLine, "all lie on one line"},
      {"a triangle", (MatX3(3, 3) << 0, 0, 0, 1, 0, 0, 0, 1e-3, 0).finished(), ""},
      {"a cloud", cloud, ""},
      {"no points", MatX3(0, 3), ""},
  };
  for (Case const& c : cases)
    EXPECT_EQ(spanDefect(c.points), c.defect) << c.name;
}

TEST(Umeyama, RecoversAKnownSimilarityInRowForm)
{
  MatX3 const moving = randomPoints(50, 1);
  Eigen::Matrix3d const R = rotation(25.0, {1, 2, -1});
  Eigen::Vector3d const t(3, -4, 5);
  // Points are rows, so the rotation multiplies from the right: p becomes 1.3 · p · R + (3, −4,
  // 5). In column form the same map uses the transpose of R, which matters to whoever applies the
  // result elsewhere.
  MatX3 const fixed = ((1.3 * moving * R).rowwise() + t.transpose()).eval();

  // The arguments after the two point sets are the weights (null for none), whether to fit a
  // scale, and whether reflections are allowed.
  auto const [Rs, s, ts] = umeyama(fixed, moving, nullptr, true, false);
  EXPECT_TRUE(Rs.isApprox(R, 1e-10));
  EXPECT_NEAR(s, 1.3, 1e-10);
  EXPECT_TRUE(ts.isApprox(t, 1e-10));

  // Without scaling the scale is exactly 1, hence the exact comparison. The translation then also
  // absorbs the 0.3 · mean · R left over from the ignored scale, so it differs from t and is not
  // compared.
  auto const [Rr, sr, tr] = umeyama(fixed, moving, nullptr, false, false);
  EXPECT_EQ(sr, 1.0);
  EXPECT_TRUE(Rr.isApprox(R, 1e-10)) << "the best rigid fit keeps the rotation of a uniform scaling";

  auto const [Ri, si, ti] = umeyama(moving, moving, nullptr, true, false);
  EXPECT_TRUE(Ri.isIdentity(1e-12));
  EXPECT_NEAR(si, 1.0, 1e-12);
  EXPECT_LT(ti.norm(), 1e-10);
}

TEST(Umeyama, MirrorGivesAProperRotationUnlessReflectionsAreAllowed)
{
  MatX3 const moving = randomPoints(30, 2);
  MatX3 fixed = moving;
  // Negating x makes the exact map a reflection with determinant −1, which no rotation can
  // reproduce.
  fixed.col(0) *= -1.0;
  auto const [R, s, t] = umeyama(fixed, moving, nullptr, false, false);
  EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
  // With reflections allowed the fit may take determinant −1 and then maps the points onto their
  // mirror image exactly.
  auto const [Rm, sm, tm] = umeyama(fixed, moving, nullptr, false, true);
  EXPECT_NEAR(Rm.determinant(), -1.0, 1e-12);
  EXPECT_TRUE(applySimilarity({Rm, sm, tm}, moving).isApprox(fixed, 1e-10));
}

TEST(Umeyama, PlanarOrLinearMovingPointsGiveTheTranslationOfTheMeans)
{
  MatX3 planar = randomPoints(20, 3);
  // With z = 0 throughout, the covariance has rank 2 at most. Instead of a rotation, the fit then
  // gives the shift between the two means, with an exact identity and a scale of 1 even though
  // scaling is enabled.
  planar.col(2).setZero();
  MatX3 const fixed = randomPoints(20, 4);
  auto const [R, s, t] = umeyama(fixed, planar, nullptr, true, false);
  EXPECT_TRUE(R.isIdentity(0.0));
  EXPECT_EQ(s, 1.0);
  EXPECT_TRUE(t.isApprox((fixed.colwise().mean() - planar.colwise().mean()).transpose(), 1e-12));
}

TEST(Umeyama, WeightsSelectRowsAndBadWeightsAreIgnored)
{
  MatX3 const moving = randomPoints(40, 5);
  Eigen::Matrix3d const R = rotation(15.0, {0, 0, 1});
  MatX3 fixed = (moving * R).eval();
  // Adds 50 to all three coordinates of rows 0 to 9. The other 30 rows still follow R with no
  // translation, so zero weights on the first ten must bring back R and a shift near zero.
  fixed.topRows(10).array() += 50.0; // wrong partners, weighted out below
  Eigen::VectorXd weights = Eigen::VectorXd::Ones(40);
  weights.head(10).setZero();
  auto const [Rw, sw, tw] = umeyama(fixed, moving, &weights, false, false);
  EXPECT_TRUE(Rw.isApprox(R, 1e-10));
  EXPECT_LT(tw.norm(), 1e-9);

  // Weights that sum to zero, or whose count differs from the 40 rows, are treated like no
  // weights. The reference is therefore the unweighted fit, including the pull of the ten wrong
  // rows.
  Eigen::VectorXd const zeros = Eigen::VectorXd::Zero(40);
  Eigen::VectorXd const wrongCount = Eigen::VectorXd::Ones(3);
  auto const unweighted = umeyama(fixed, moving, nullptr, false, false);
  EXPECT_TRUE(std::get<0>(umeyama(fixed, moving, &zeros, false, false)).isApprox(std::get<0>(unweighted)));
  EXPECT_TRUE(std::get<0>(umeyama(fixed, moving, &wrongCount, false, false)).isApprox(std::get<0>(unweighted)));
  // 40 fixed rows against 5 moving ones cannot be paired, so the result is the identity with zero
  // translation.
  auto const [Rd, sd, td] = umeyama(fixed, moving.topRows(5), nullptr, true, false);
  EXPECT_TRUE(Rd.isIdentity(0.0));
  EXPECT_EQ(td, Eigen::Vector3d::Zero());
}

TEST(UmeyamaRansac, RejectsOutliersThatPullThePlainFitAndIsDeterministic)
{
  MatX3 const moving = randomPoints(100, 6);
  Eigen::Matrix3d const R = rotation(20.0, {1, 0, 1});
  Eigen::Vector3d const t(1, 2, 3);
  MatX3 fixed = ((moving * R).rowwise() + t.transpose()).eval();
  // The disturbance reaches ±60 per coordinate, far beyond the inlier threshold of 0.5 used below.
  fixed.topRows(20) += randomPoints(20, 7) * 3.0; // gross outliers
  auto const [Rp, sp, tp] = umeyama(fixed, moving, nullptr, false, false);
  EXPECT_FALSE(Rp.isApprox(R, 1e-3));
  // Subsets of 8 points, threshold 0.5, 200 hypotheses. With 20 of 100 rows wrong, about one
  // random subset in six has no outlier (0.8⁸ ≈ 0.17), so among 200 draws many hypotheses start
  // from correct pairs alone.
  auto const robust = umeyamaRansac(8, 0.5, fixed, moving, nullptr, false, false, 200);
  EXPECT_TRUE(std::get<0>(robust).isApprox(R, 1e-9));
  EXPECT_TRUE(std::get<2>(robust).isApprox(t, 1e-9));
  // Compared with exact equality: the same input must draw the same subsets again.
  auto const again = umeyamaRansac(8, 0.5, fixed, moving, nullptr, false, false, 200);
  EXPECT_EQ(std::get<0>(again), std::get<0>(robust));
  EXPECT_EQ(std::get<2>(again), std::get<2>(robust));
}

TEST(UmeyamaRansac, ADistanceEqualToTheThresholdIsAnOutlierAndNoHypothesisGivesTheIdentity)
{
  MatX3 const moving = randomPoints(10, 8);
  MatX3 const shifted = (moving.rowwise() + Eigen::RowVector3d(1.0, 0.0, 0.0)).eval();
  // Every hypothesis from the exact pairs maps with distance 0; with threshold 0 nothing is an inlier, so the
  // best hypothesis stays as it is (still the exact shift).
  auto const exact = umeyamaRansac(4, 0.0, shifted, moving, nullptr, false, false, 5);
  EXPECT_TRUE(std::get<2>(exact).isApprox(Eigen::Vector3d(1, 0, 0), 1e-12));
  // A subset of 32 cannot be drawn from 10 rows, so no hypothesis is formed. Zero iterations,
  // tested below, end the same way.
  auto const tooFew = umeyamaRansac(32, 1.0, shifted, moving, nullptr, false, false, 100);
  EXPECT_TRUE(std::get<0>(tooFew).isIdentity(0.0));
  EXPECT_EQ(std::get<2>(tooFew), Eigen::Vector3d::Zero());
  EXPECT_TRUE(std::get<0>(umeyamaRansac(4, 1.0, shifted, moving, nullptr, false, false, 0)).isIdentity(0.0));
}

namespace
{
  /// A symmetric positive definite tridiagonal matrix: `diagonal` on the diagonal, −1 beside it.
  Eigen::SparseMatrix<double> tridiagonal(int n, double diagonal)
  {
    std::vector<Eigen::Triplet<double>> entries;
    for (int i = 0; i < n; ++i)
    {
      entries.emplace_back(i, i, diagonal);
      // Row 0 has no left neighbour. Each later row adds its link in both triangles once, which
      // keeps the matrix symmetric; setFromTriplets would sum an entry added twice. With a
      // diagonal above 2, each row dominates its off-diagonal sum, hence positive definite.
      if (i > 0)
      {
        entries.emplace_back(i, i - 1, -1.0);
        entries.emplace_back(i - 1, i, -1.0);
      }
    }
    Eigen::SparseMatrix<double> A(n, n);
    A.setFromTriplets(entries.begin(), entries.end());
    return A;
  }
} // namespace

TEST(CgWithReusedCholeskyPreconditioning, RefactorisesExactlyWhenItMust)
{
  int const n = 50;
  Eigen::SparseMatrix<double> const A = tridiagonal(n, 4.0);
  Eigen::MatrixX3d const B = randomPoints(n, 9);
  Eigen::MatrixX3d X;

  CgWithReusedCholeskyPreconditioning solver;
  // The limit of 4 counts per right-hand side for refactorising, while CG may use three times as
  // many: 3 · 4 = 12.
  solver.setTolerance(1e-10).setMaxIterations(4);
  EXPECT_EQ(solver.iterationsPerColumn(), 12);
  // Before the first solve the count stands at INT_MAX, beyond the limit of 4, and a count that
  // reached the limit makes the next solve factorise.
  EXPECT_EQ(solver.lastIterationCount(), INT_MAX);
  ASSERT_EQ(solver.solve(A, B, X), 0);
  EXPECT_EQ(solver.factorizationCount(), 1) << "the first solve factorises";
  EXPECT_EQ(X.rows(), n) << "an empty guess is resized";
  EXPECT_LT((A * X - B).norm(), 1e-9 * B.norm());
  // X still holds the solution and serves as the starting guess, so the residual already meets the
  // tolerance.
  ASSERT_EQ(solver.solve(A, B, X), 0);
  EXPECT_EQ(solver.factorizationCount(), 1);
  EXPECT_EQ(solver.cgSolveCount(), 1);
  EXPECT_EQ(solver.lastIterationCount(), 0) << "the solution as guess needs no iteration and keeps the factor";

  // Limit 2, so CG may take 6 iterations per column. With the factor of A it needs 5 for a nearby matrix: CG
  // succeeds (a cap of 2 per column would have failed), and since 5 reached the limit the next solve factorises.
  CgWithReusedCholeskyPreconditioning limited;
  limited.setTolerance(1e-10).setMaxIterations(2);
  Eigen::MatrixX3d Y;
  ASSERT_EQ(limited.solve(A, B, Y), 0);
  Eigen::SparseMatrix<double> const nearby = tridiagonal(n, 4.2);
  // Starting again from zero gives CG real work. The old solution as a guess would shorten the
  // iteration and blur the count checked below.
  Y.setZero();
  ASSERT_EQ(limited.solve(nearby, B, Y), 0);
  EXPECT_EQ(limited.cgSolveCount(), 1);
  EXPECT_EQ(limited.factorizationCount(), 1);
  EXPECT_GT(limited.lastIterationCount(), 2);
  EXPECT_LE(limited.lastIterationCount(), 6);
  // The factor now belongs to this very matrix and Y already solves the system, so the iteration
  // count drops back to 0.
  ASSERT_EQ(limited.solve(nearby, B, Y), 0);
  EXPECT_EQ(limited.factorizationCount(), 2) << "the limit reached refactorises";
  EXPECT_EQ(limited.lastIterationCount(), 0);

  // A matrix far from the factor's: CG does not converge within 6 iterations and the same solve falls back to a
  // fresh factor, with an exact answer.
  Eigen::SparseMatrix<double> const far = tridiagonal(n, 8.0);
  // The failed CG attempt is not counted as a CG solve: that counter stays at 1 while the
  // factorisations go from 2 to 3.
  Y.setZero();
  ASSERT_EQ(limited.solve(far, B, Y), 0);
  EXPECT_EQ(limited.factorizationCount(), 3);
  EXPECT_EQ(limited.cgSolveCount(), 1);
  EXPECT_LT((far * Y - B).norm(), 1e-9 * B.norm());

  CgWithReusedCholeskyPreconditioning direct;
  // No iterative answer is accepted at tolerance 0, so even the same matrix with its own solution
  // as guess is factorised in each of the three solves.
  direct.setTolerance(0.0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(direct.solve(A, B, X), 0);
  EXPECT_EQ(direct.factorizationCount(), 3) << "tolerance 0 factorises every time";

  // Negating the matrix turns all its eigenvalues negative. The Cholesky factorisation fails, and
  // solve returns 1 instead of 0.
  Eigen::SparseMatrix<double> const negative = (-1.0 * A).eval();
  EXPECT_EQ(CgWithReusedCholeskyPreconditioning().solve(negative, B, X), 1) << "not positive definite";
}

TEST(DeformableIcpUtils, NearestNeighboursAgreeWithBruteForce)
{
  MatX3 const points = randomPoints(500, 10);
  MatX3 const queries = randomPoints(200, 11);
  auto const index = nnsBuild(points);
  ASSERT_TRUE(index);
  // The single search returns one index per query. The search for k neighbours returns a matrix
  // with k rows and one column per query, nearest first.
  Eigen::VectorXi const nearest = nnsFind(*index, queries);
  Eigen::MatrixXi const three = nnsFind(*index, 3, queries);
  ASSERT_EQ(nearest.size(), 200);
  ASSERT_EQ(three.rows(), 3);
  for (int q = 0; q < 200; ++q)
  {
    Eigen::VectorXd const d = (points.rowwise() - queries.row(q)).rowwise().norm();
    std::vector<int> order(500);
    std::iota(order.begin(), order.end(), 0);
    // Sorting all 500 distances gives the reference order, so the three neighbours are checked by
    // rank and not just as a set.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return d[a] < d[b]; });
    EXPECT_EQ(nearest[q], order[0]);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(three(k, q), order[static_cast<std::size_t>(k)]);
  }
  EXPECT_EQ(nnsFind(*index, 1000, queries.topRows(1)).rows(), 500) << "min(k, n) neighbours";
  EXPECT_FALSE(nnsBuild(MatX3(0, 3)));
  MatX3 withNan = points;
  // One NaN coordinate is enough to refuse building an index. As a query set, the same points give
  // an empty result for all rows, not just for the bad one.
  withNan(3, 1) = std::nan("");
  EXPECT_FALSE(nnsBuild(withNan));
  EXPECT_EQ(nnsFind(*index, withNan).size(), 0) << "a non-finite query fails the search";
}

TEST(DeformableIcpUtils, FindInVecXiAndTriharmonicLaplacian)
{
  // Returns the positions of all matches in ascending order: 3 stands at 0 and 2. A value that
  // does not occur gives an empty vector.
  EXPECT_EQ(findInVecXi(Eigen::Vector3i(3, 1, 3), 3), Eigen::Vector2i(0, 2));
  EXPECT_EQ(findInVecXi(Eigen::Vector3i(3, 1, 3), 7).size(), 0);
  MatX3 const points = randomPoints(5, 12);
  // Asks for 10 neighbours among 5 points, so each row of the matrix gets filled completely.
  Eigen::SparseMatrix<double> const L = triharmonicRbfLaplacian(points, 10);
  ASSERT_EQ(L.rows(), 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Eigen::SparseVector<double>(L.row(i)).nonZeros(), 5) << "k above n uses every point";
  EXPECT_EQ(triharmonicRbfLaplacian(MatX3(0, 3), 4).rows(), 0);
}
