// SPDX-License-Identifier: Apache-2.0
#include "Reg/surfaces/DeformableIcpAlgorithm.h"

#include "Support/SurfacePhantom.h"

#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using Testing::SurfacePhantom;

using Testing::PointErrors;

// Displaces and bends a copy of a phantom shape, runs the deformable ICP on the pair and measures
// how far the moving points still lie from the truth. The truth is the phantom's own vertices,
// from which the moving copy was made, so the check does not rest on the algorithm's own error
// measure. Limits are given in mean edge lengths and so follow the phantom's resolution.
TEST(DeformableIcpAlgorithm, RecoversASimilarityAndASmoothBumpOfAClosedMesh)
{
  SurfacePhantom const truth = SurfacePhantom::closedSurface();
  double const edge = truth.meanEdgeLength();
  Mesh fixed(truth.vertices, truth.faces);
  Mesh moving(
      Testing::movedAndBent(truth.vertices, Eigen::Vector3d(0.0, 20.0, 0.0), Eigen::Vector3d(0.0, 1.0, 0.0), 8.0),
      truth.faces);
  PointErrors const before = PointErrors::between(moving.vertices(), truth.vertices);
  // A start that was already close would let the checks below pass without any work by the
  // algorithm.
  ASSERT_GT(before.mean, 3.0);

  DeformableIcpAlgorithm algorithm(fixed, moving);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  PointErrors const after = PointErrors::between(moving.vertices(), truth.vertices);
  EXPECT_LT(after.mean, edge / 3.0) << "before: " << before.mean;
  EXPECT_LT(after.max, edge);
}

TEST(DeformableIcpAlgorithm, RecoversAMovedAndBentOpenCurve)
{
  SurfacePhantom const truth = SurfacePhantom::openCurve(180);
  double const spacing = truth.meanEdgeLength();
  PointCloud fixed(truth.vertices);
  PointCloud moving(Testing::movedAndBent(truth.vertices, truth.vertices[90], Eigen::Vector3d(0.0, 0.0, 1.0), 5.0));
  DeformableIcpAlgorithm algorithm(fixed, moving);
  // A point cloud has no faces, so how its points are joined has to be told; OpenCurve leaves the
  // two ends unjoined.
  algorithm.p_pointCloudInterpretation = DeformableIcpAlgorithm::OpenCurve;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  PointErrors const after = PointErrors::between(moving.points(), truth.vertices);
  EXPECT_LT(after.mean, spacing / 3.0);
  // Point-to-point pairs along a curve leave its points free to slide by up to about one spacing at the bend.
  EXPECT_LT(after.max, 1.1 * spacing);
}
