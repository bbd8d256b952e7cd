// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/geometry/BestNSelector.h"
#include "TarvonixLib/geometry/MeshLaplacian.h"
#include "TarvonixLib/geometry/NearestNeighborSearch.h"
#include "TarvonixLib/geometry/RANSAC.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Multinomial.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace Tarvonix;

// Compares the index with a brute-force search. The matrix given to buildIndex() maps the indexed
// points, not the queries, so the reference adds the shift to the points before measuring.
TEST(NearestNeighborSearch, FindsTheExactNeighboursOfMappedPointsInParallel)
{
  std::mt19937 engine(3);
  std::uniform_real_distribution<double> uniform(-10.0, 10.0);
  std::vector<Eigen::Vector3d> points(300);
  std::vector<Eigen::Vector3d> queries(20000); // enough to be answered in parallel
  for (auto& p : points)
    p = {uniform(engine), uniform(engine), uniform(engine)};
  for (auto& q : queries)
    q = {uniform(engine), uniform(engine), uniform(engine)};
  Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
  shift.block<3, 1>(0, 3) = Eigen::Vector3d(1, -2, 0.5);
  NearestNeighborSearch search;
  ASSERT_TRUE(search.buildIndex(points, shift));
  std::vector<int> indices;
  std::vector<double> squared;
  // Results lie flat, two per query and nearest first: query q owns entries 2q and 2q + 1. The
  // distances are squared.
  ASSERT_TRUE(search.findNearestNeighbors(queries, 2, indices, &squared));
  ASSERT_EQ(indices.size(), 2 * queries.size());
  // Checking every 97th query, 207 in all, keeps the brute-force part cheap while still reaching
  // across the whole range.
  for (std::size_t q = 0; q < queries.size(); q += 97)
  {
    std::vector<std::pair<double, int>> all;
    for (int i = 0; i < 300; ++i)
      all.emplace_back((points[static_cast<std::size_t>(i)] + shift.block<3, 1>(0, 3) - queries[q]).squaredNorm(), i);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(indices[2 * q], all[0].second);
    EXPECT_EQ(indices[2 * q + 1], all[1].second);
    EXPECT_NEAR(squared[2 * q], all[0].first, 1e-9);
  }
  // Asking for zero neighbours fails and also clears the 40000 indices left from the call before,
  // so no stale result remains.
  EXPECT_FALSE(search.findNearestNeighbors(queries, 0, indices));
  EXPECT_TRUE(indices.empty());
  EXPECT_FALSE(NearestNeighborSearch().buildIndex({}));
}

// In a tetrahedron each vertex neighbours the other three, giving −3 on the diagonal and 1
// elsewhere, with rows that sum to zero. Each edge belongs to two faces but must count once.
TEST(MeshLaplacian, UniformWeightsOfATetrahedron)
{
  Mesh const tetrahedron({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
  Eigen::Matrix4d expected;
  expected << -3, 1, 1, 1, 1, -3, 1, 1, 1, 1, -3, 1, 1, 1, 1, -3;
  EXPECT_EQ(Eigen::Matrix4d(MeshLaplacian(tetrahedron).getLaplacian()), expected);
}

TEST(RANSAC, FitsTheMajorityAndKeepsTheEarlierOfEqualHypotheses)
{
  // Model: a constant; data: eight values of 5 and two outliers.
  struct Values
  {
    std::vector<double> v;
    int size() const { return static_cast<int>(v.size()); }
  } const data{{5, 5, 5, 100, 5, 5, -40, 5, 5, 5}};
  // The model is the mean of the sample, summed from parts already divided by its size. Eight
  // fives add 0.625 eight times, which is exact in binary, so the strict comparisons below can
  // hold.
  auto const fit = [](Values const& d, std::vector<int> const& sample, double& model)
  {
    model = 0.0;
    for (int i : sample)
      model += d.v[static_cast<std::size_t>(i)] / static_cast<double>(sample.size());
    return true;
  };
  // Each value within the threshold scores 1, so the total is the number of inliers: 8 for the
  // model 5, but 1 for the model 100.
  auto const score = [](Values const& d, int i, double const& model, double threshold)
  { return std::abs(d.v[static_cast<std::size_t>(i)] - model) < threshold ? 1.0 : 0.0; };
  RANSAC<Values, double>::Settings settings;
  settings.sampleSize = 1;
  settings.threshold = 0.5;
  RANSAC<Values, double> ransac(data, fit, score, settings);
  ASSERT_TRUE(ransac.run());
  EXPECT_EQ(ransac.best()->model, 5.0);
  EXPECT_EQ(ransac.best()->score, 8.0);
  ASSERT_TRUE(ransac.refine(0.5));
  EXPECT_EQ(ransac.best()->model, 5.0);

  // One more than the ten values, so no sample can be drawn and run() must fail with an error.
  settings.sampleSize = 11;
  Log::ScopedCapture capture;
  using Ransac = RANSAC<Values, double>;
  EXPECT_FALSE(Ransac(data, fit, score, settings).run());
  EXPECT_TRUE(capture.sink().contains(Log::Error, "RANSAC", "Got dataset size 10 < sample size 11"));

  // With room for one entry and equal scores, a later offer does not displace the one already
  // kept.
  BestNSelector<char> selector(1);
  selector.offer('a', 2.0);
  selector.offer('b', 2.0);
  EXPECT_EQ(selector.kept().front().first, 'a');
}

// Between beginUpdate() and endUpdate() vertex moves are collected; normals and the change signal
// follow once at the end.
TEST(Mesh, ABatchOfVertexMovesUpdatesNormalsAndSignalsOnce)
{
  Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  mesh.computeFaceNormals();
  int changes = 0;
  mesh.signalChanged.connect([&](Data const*) { ++changes; });
  mesh.beginUpdate();
  // Turns the triangle from the xy plane into the yz plane. Its normal was +z and becomes (0, 0,
  // 1) × (0, 1, 0) = (−1, 0, 0).
  mesh.setVertex(1, {0, 0, 1});
  mesh.setVertex(2, {0, 1, 0});
  EXPECT_EQ(changes, 0);
  mesh.endUpdate();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(mesh.faceNormals()[0].isApprox(Eigen::Vector3d(-1, 0, 0)));
  EXPECT_TRUE(mesh.vertexNormals()[0].isApprox(Eigen::Vector3d(-1, 0, 0)));

  // Cloned before labels, position and name change, so assigning it back shows which of them are
  // restored: vertices and the absence of labels are, the name is not.
  std::unique_ptr<Mesh> saved = mesh.clone();
  ASSERT_TRUE(mesh.setVertexLabels({4, 5, 6}));
  mesh.setVertex(0, {3, 3, 3});
  mesh.setName("kept");
  mesh = *saved;
  EXPECT_EQ(mesh.vertices(), saved->vertices());
  EXPECT_FALSE(mesh.hasVertexLabels());
  EXPECT_EQ(mesh.name(), "kept") << "assignment keeps the identity";

  PointCloud cloud(std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 1, 1}});
  // One label for two points is refused; the counts must agree.
  EXPECT_FALSE(cloud.setLabels({1}));
  EXPECT_TRUE(cloud.setLabels({1, 2}));
  cloud.setPoints({{0, 0, 0}});
  EXPECT_FALSE(cloud.hasLabels()) << "labels go with a change of the point count";
}
