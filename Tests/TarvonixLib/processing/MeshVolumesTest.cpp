// SPDX-License-Identifier: Apache-2.0
#include "../MeshTestSupport.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/geometry/MeshProcessing.h"
#include "TarvonixLib/processing/DistanceTransform.h"
#include "TarvonixLib/processing/DistanceTransformAlgorithm.h"
#include "TarvonixLib/processing/DistanceVolumeAlgorithm.h"
#include "TarvonixLib/processing/MeshToLabelMapAlgorithm.h"
#include "TarvonixLib/processing/MeshVolumes.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  /// World position of the centre of voxel (i, j, k) of a set's current image.
  Eigen::Vector3d worldOfVoxel(SharedImageSet const& set, int i, int j, int k)
  {
    return set.get()->pixelToWorld(Eigen::Vector3d(i, j, k));
  }
} // namespace

// Both algorithms run separately on the same moved sphere, and their grids are compared before any
// voxel is read, because the loop below uses one index (i, j, k) for both images.
TEST(MeshVolumes, LabelAndSignedDistanceOfASphereShareOneGridAndMatchTheGeometry)
{
  auto sphere = Testing::makeSphere(10.0, 32, 48);
  sphere->setMatrix(Eigen::Affine3d(Eigen::Translation3d(3.0, -2.0, 1.0)).matrix());
  DistanceVolumeAlgorithm distanceAlgorithm(sphere.get());
  distanceAlgorithm.setSpacing(1.0);
  distanceAlgorithm.setMarginVoxels(3);
  // A band of 0 gives exact distances on the whole grid; the error check below includes voxels far
  // from the surface, so a narrow band would not do here.
  distanceAlgorithm.setExactBandVoxels(0);
  distanceAlgorithm.compute();
  ASSERT_EQ(distanceAlgorithm.status(), 0);
  auto const distance = distanceAlgorithm.takeOutput().extractFirstImage();
  // The spacing is left at its default here, so the grid comparisons also require that default to
  // produce the same grid as the explicit 1.0 above.
  MeshToLabelMapAlgorithm labelAlgorithm(sphere.get());
  labelAlgorithm.setMarginVoxels(3);
  labelAlgorithm.compute();
  ASSERT_EQ(labelAlgorithm.status(), 0);
  auto const labels = labelAlgorithm.takeOutput().extractFirstImage();
  ASSERT_TRUE(distance && labels);
  EXPECT_TRUE(distance->matrix().isApprox(labels->matrix()));
  EXPECT_EQ(distance->get()->descriptor().size(), labels->get()->descriptor().size());
  // The 20 mm diameter takes 21 samples at 1 mm, and 3 margin voxels on both sides make 21 + 6 =
  // 27.
  EXPECT_EQ(distance->get()->descriptor().size(), Eigen::Vector3i::Constant(27));

  // The sphere's centre lies at world (-3, 2, -1): matrix() maps world to mesh coordinates.
  Eigen::Vector3d const centre = sphere->matrixToWorld().block<3, 1>(0, 3);
  Eigen::Vector3i const size = distance->get()->descriptor().size();
  double worst = 0.0;
  int wrongLabels = 0;
  for (int k = 0; k < size.z(); ++k)
    for (int j = 0; j < size.y(); ++j)
      for (int i = 0; i < size.x(); ++i)
      {
        double const r = (worldOfVoxel(*distance, i, j, k) - centre).norm();
        double const d = distance->mem()->valueDouble(i, j, k);
        // The expected value is r - 10, negative inside: a voxel 4 mm from the centre should hold
        // about -6, one 12 mm away about 2.
        worst = std::max(worst, std::abs(d - (r - 10.0)));
        int const label = static_cast<int>(labels->mem()->valueDouble(i, j, k));
        // Voxels within 0.2 mm of the ideal radius are skipped, since the flat facets may put them
        // on the other side of the mesh surface than of the true sphere.
        if (std::abs(r - 10.0) > 0.2 && label != (r < 10.0 ? 1 : 0))
          ++wrongLabels;
        if (std::abs(r - 10.0) > 0.2)
        {
          EXPECT_EQ(d <= 0.0, label == 1);
        }
      }
  // The tessellation lies within 0.1 mm of the true sphere.
  EXPECT_LT(worst, 0.15);
  EXPECT_EQ(wrongLabels, 0);
}

// The same grid and inside labels feed both distance images, so equal linear indices mean the same
// voxel and differences can come only from the band setting.
TEST(MeshVolumes, TheNarrowBandKeepsExactDistancesNearTheSurfaceAndBoundsTheOthers)
{
  // A turned box is a surface whose distances are not radial, on a grid with plenty of voxels beyond the band.
  auto const box = Testing::makeSphere(8.0, 4, 4);
  box->setMatrix(Eigen::Affine3d(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized())).matrix());
  struct Case
  {
    double spacing;
    int bandVoxels;
  } const cases[] = {{1.0, 2}, {0.7, 4}};
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.bandVoxels);
    // The margin of 12 voxels adds plenty of space outside the band, which the count at the end of
    // the loop body relies on.
    std::optional<ImageDescriptorWorld> const grid = MeshVolumes::gridOf(*box, c.spacing, 12, PixelType::Float);
    ASSERT_TRUE(grid);
    auto const inside = MeshVolumes::insideLabels(*box, *grid);
    auto const exact = MeshVolumes::signedDistance(*box, *grid, *inside, 0);
    auto const banded = MeshVolumes::signedDistance(*box, *grid, *inside, c.bandVoxels);
    // The band is given in voxels but the distances are in world units: 2 voxels at 1.0 reach 2
    // mm, 4 voxels at 0.7 reach 2.8 mm.
    double const band = c.bandVoxels * c.spacing;
    int beyond = 0;
    for (std::size_t i = 0; i < grid->descriptor.numberOfPixels(); ++i)
    {
      float const e = exact->pointer()[i], b = banded->pointer()[i];
      if (std::abs(e) <= band)
      {
        // Inside the band the floats must be identical, so no tolerance is used.
        ASSERT_EQ(b, e) << "voxel " << i;
        continue;
      }
      ++beyond;
      ASSERT_EQ(b < 0.0f, e < 0.0f) << "voxel " << i;
      ASSERT_GE(std::abs(b), std::abs(e) - 1e-4f) << "voxel " << i;
      // Beyond the band the magnitude may exceed the exact one by at most one voxel diagonal,
      // about 1.73 mm at spacing 1.0 and 1.21 mm at 0.7, and may not fall below it apart from
      // rounding.
      ASSERT_LE(std::abs(b), std::abs(e) + std::sqrt(3.0) * c.spacing + 1e-4) << "voxel " << i;
    }
    // Without this check the looser bounds could pass simply because hardly any voxel reached
    // them.
    EXPECT_GT(beyond, static_cast<int>(grid->descriptor.numberOfPixels() / 2));
  }
}

TEST(MeshVolumes, AGridBeyondTheMemoryLimitIsRefused)
{
  auto sphere = Testing::makeSphere(10.0);
  DistanceVolumeAlgorithm algorithm(sphere.get());
  algorithm.setMemoryLimitMB(0);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 1);
  EXPECT_TRUE(algorithm.takeOutput().empty());
  // 61³ is 226,981 voxels, and at 4 bytes each that is 907,924 bytes, just under the limit.
  // Reusing the object also shows that a refusal does not stick.
  algorithm.setMemoryLimitMB(1); // 61³ float voxels
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
}

TEST(MeshVolumes, ExactDistanceTransformMatchesBruteForce)
{
  TypedImage<unsigned char> mask(9, 7, 5);
  mask.fill(0);
  // Unequal spacing makes a mix-up of axes visible: voxel (2, 4, 1) is one step in y from the
  // foreground voxel (2, 3, 1), so its distance is 1.5, not 1.
  mask.setSpacing(Eigen::Vector3d(1.0, 1.5, 2.0), true);
  for (auto const& p : {Eigen::Vector3i(2, 3, 1), Eigen::Vector3i(6, 1, 3), Eigen::Vector3i(7, 5, 4)})
    mask.setValue(1, p.x(), p.y(), p.z());
  mask.setValue(1, 3, 3, 1);
  auto const exact = DistanceTransform::computeExact(mask, true, 0);
  ASSERT_TRUE(exact);
  Eigen::Vector3d const sp(1.0, 1.5, 2.0);
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x)
      {
        bool const in = mask.value(x, y, z) != 0;
        // The mask holds both foreground and background voxels, so this start value is always
        // replaced.
        double best = 1e300;
        for (int c = 0; c < 5; ++c)
          for (int b = 0; b < 7; ++b)
            for (int a = 0; a < 9; ++a)
              if ((mask.value(a, b, c) != 0) != in)
                best = std::min(best, Eigen::Vector3d((a - x) * sp.x(), (b - y) * sp.y(), (c - z) * sp.z()).norm());
        // Distances run between voxel centres to the nearest voxel of the opposite kind, so
        // foreground voxel (2, 3, 1) gets -1 from its background neighbour (1, 3, 1), and no voxel
        // gets 0.
        EXPECT_NEAR(exact->value(x, y, z), in ? -best : best, 1e-4) << x << " " << y << " " << z;
      }

  SharedImageSet labels(std::make_unique<TypedImage<unsigned char>>(mask));
  DistanceTransformAlgorithm algorithm(&labels);
  algorithm.setMode(3);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  algorithm.setMode(7);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 1);
}

TEST(MeshVolumes, WatertightnessNeedsEveryEdgeInTwoFaces)
{
  auto const tetrahedron = Testing::makeTetrahedron();
  EXPECT_TRUE(tetrahedron->isWatertight(false));
  EXPECT_TRUE(tetrahedron->isWatertight(true));
  // Leaving out face {1, 2, 3} leaves the edges 1-2, 2-3 and 1-3 with one face each.
  Mesh open(tetrahedron->vertices(), {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}});
  EXPECT_FALSE(open.isWatertight(false));
  // Each edge still has two faces, but reversing the first one makes it run 0 to 1 just as {0, 1,
  // 3} does. Neighbouring faces must cross a shared edge in opposite directions, which is what the
  // true argument adds to the check.
  Mesh flipped(tetrahedron->vertices(), {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
  EXPECT_TRUE(flipped.isWatertight(false));
  EXPECT_FALSE(flipped.isWatertight(true));
  // An empty mesh has no edge that breaks the rule, yet it must not count as closed.
  EXPECT_FALSE(Mesh().isWatertight(false));
  EXPECT_TRUE(Testing::makeSphere(5.0)->isWatertight(true));
}

TEST(MeshVolumes, MeshDistanceMeasuresToTheSurfaceNotTheVertices)
{
  auto const a = Testing::makeSphere(10.0);
  std::vector<double> distances;
  ASSERT_TRUE(MeshProcessing::Geometry::meshDistance(*a, *a, distances, true, false));
  ASSERT_EQ(distances.size(), a->vertices().size());
  EXPECT_LT(*std::max_element(distances.begin(), distances.end()), 1e-12);

  // A point above the middle of a face is nearest to the face, not to any vertex.
  Mesh probe({{2.0, 2.0, 1.0}}, {});
  auto const tetrahedron = Testing::makeTetrahedron();
  ASSERT_TRUE(MeshProcessing::Geometry::meshDistance(probe, *tetrahedron, distances, true, true));
  EXPECT_NEAR(distances[0], -1.0, 1e-12); // inside, 1 mm above the face z = 0
  // The matrix maps world to mesh coordinates, so a translation of +3 moves the probe down by 3 in
  // world space, from z = 1 to z = -2.
  probe.setMatrix(Eigen::Affine3d(Eigen::Translation3d(0.0, 0.0, 3.0)).matrix());
  ASSERT_TRUE(MeshProcessing::Geometry::meshDistance(probe, *tetrahedron, distances, true, true));
  EXPECT_NEAR(distances[0], 2.0, 1e-12); // world z = -2: 2 mm below the face, outside
  // With the roles swapped, the target has a vertex but no faces, so there is no surface to
  // measure to and the call must fail.
  EXPECT_FALSE(MeshProcessing::Geometry::meshDistance(*tetrahedron, probe, distances, true, false));
}
