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

namespace
{
  struct Errors
  {
    double mean = 0.0;
    double max = 0.0;
  };

  Errors distances(std::vector<Eigen::Vector3d> const& a, std::vector<Eigen::Vector3d> const& b)
  {
    Errors e;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
      double const d = (a[i] - b[i]).norm();
      e.mean += d / static_cast<double>(a.size());
      e.max = std::max(e.max, d);
    }
    return e;
  }

  /// The moving copy: a similarity of about 10°, 5 mm and scale 1.05 of the truth bent by a smooth 4 mm bump.
  std::vector<Eigen::Vector3d> movedAndBent(SurfacePhantom const& truth, Eigen::Vector3d const& bumpCentre,
                                            Eigen::Vector3d const& bumpDirection, double bumpSigmaMm)
  {
    std::vector<Eigen::Vector3d> moved;
    for (Eigen::Vector3d const& v : truth.vertices)
      moved.push_back(Testing::similarityMap(v + Testing::bump(v, bumpCentre, bumpDirection, 4.0, bumpSigmaMm), 10.0,
                                             Eigen::Vector3d(0.3, -0.5, 1.0), 1.05, Eigen::Vector3d(3.0, -2.5, 3.0)));
    return moved;
  }
} // namespace

TEST(DeformableIcpAlgorithm, RecoversASimilarityAndASmoothBumpOfAClosedMesh)
{
  SurfacePhantom const truth = SurfacePhantom::closedSurface();
  double const edge = truth.meanEdgeLength();
  Mesh fixed(truth.vertices, truth.faces);
  Mesh moving(movedAndBent(truth, Eigen::Vector3d(0.0, 20.0, 0.0), Eigen::Vector3d(0.0, 1.0, 0.0), 8.0), truth.faces);
  Errors const before = distances(moving.vertices(), truth.vertices);
  ASSERT_GT(before.mean, 3.0);

  DeformableIcpAlgorithm algorithm(fixed, moving);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  Errors const after = distances(moving.vertices(), truth.vertices);
  EXPECT_LT(after.mean, edge / 3.0) << "before: " << before.mean;
  EXPECT_LT(after.max, edge);
}

TEST(DeformableIcpAlgorithm, RecoversAMovedAndBentOpenCurve)
{
  SurfacePhantom const truth = SurfacePhantom::openCurve(180);
  double const spacing = truth.meanEdgeLength();
  PointCloud fixed(truth.vertices);
  PointCloud moving(movedAndBent(truth, truth.vertices[90], Eigen::Vector3d(0.0, 0.0, 1.0), 5.0));
  DeformableIcpAlgorithm algorithm(fixed, moving);
  algorithm.p_pointCloudInterpretation = DeformableIcpAlgorithm::OpenCurve;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  Errors const after = distances(moving.points(), truth.vertices);
  EXPECT_LT(after.mean, spacing / 3.0);
  // Point-to-point pairs along a curve leave its points free to slide by up to about one spacing at the bend.
  EXPECT_LT(after.max, 1.1 * spacing);
}
