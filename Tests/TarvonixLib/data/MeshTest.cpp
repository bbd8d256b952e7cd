// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/PointsStorageComponent.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  /// Unit tetrahedron at the origin, faces counter-clockwise seen from outside.
  Mesh tetrahedron()
  {
    // The vertex order gives each face its direction by the right-hand rule. Face 0 (0, 2, 1)
    // points to -z, and face 3 (1, 2, 3) is the slanted one, pointing along (1, 1, 1).
    return Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
  }
} // namespace

TEST(Mesh, VertexNormalsPointOutwardForEveryWeighting)
{
  Mesh mesh = tetrahedron();
  // This is the mean of the four vertices and lies inside the solid, so a normal points outward
  // when its dot product with the vector from here to its vertex is positive.
  Eigen::Vector3d const centre(0.25, 0.25, 0.25);
  for (auto weighting : {Mesh::Uniform, Mesh::FaceArea, Mesh::FaceAngle})
  {
    mesh.computeVertexNormals(weighting);
    ASSERT_EQ(mesh.vertexNormals().size(), 4u);
    for (int i = 0; i < 4; ++i)
    {
      Eigen::Vector3d const& n = mesh.vertexNormals()[static_cast<std::size_t>(i)];
      EXPECT_NEAR(n.norm(), 1.0, 1e-12);
      EXPECT_GT(n.dot(mesh.vertices()[static_cast<std::size_t>(i)] - centre), 0.0) << "vertex " << i;
    }
  }
  // The origin's three faces are equal in area and angle: its normal is symmetric for every weighting.
  EXPECT_TRUE(mesh.vertexNormals()[0].isApprox(-Eigen::Vector3d::Ones().normalized()));
  // Face 3 has the edges (-1, 1, 0) and (-1, 0, 1), whose cross product is (1, 1, 1). Index 4 is
  // one past the last face and must give the zero vector, not an access beyond the array.
  EXPECT_TRUE(mesh.faceNormal(3).isApprox(Eigen::Vector3d::Ones().normalized()));
  EXPECT_EQ(mesh.faceNormal(4), Eigen::Vector3d::Zero());
}

TEST(Mesh, WeightingChangesTheNormalOfAnUnevenFan)
{
  // Vertex 0 is shared by a large and a small face with different orientations.
  Mesh mesh({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 3, 1}});
  // Face 0 has area 8 and normal +z, face 1 has area 2 and normal +y. Equal weights give z = 0.707
  // at vertex 0, area weights give 8 / sqrt(68) = 0.970.
  mesh.computeVertexNormals(Mesh::Uniform);
  // Taken by value, because the next computeVertexNormals() replaces the stored normals and a
  // reference would compare the new normal with itself.
  Eigen::Vector3d const uniform = mesh.vertexNormals()[0];
  mesh.computeVertexNormals(Mesh::FaceArea);
  EXPECT_GT(mesh.vertexNormals()[0].z(), uniform.z()) << "the larger face (normal +z) weighs more";
}

TEST(Mesh, FacesOutsideTheVerticesAreDroppedAndReported)
{
  Log::ScopedCapture capture;
  Mesh mesh = tetrahedron();
  // With four vertices the valid indices are 0 to 3, so 7 and -1 each cost their face and only the
  // first face stays.
  mesh.setFaces({{0, 1, 2}, {0, 1, 7}, {-1, 0, 1}});
  EXPECT_EQ(mesh.numberOfFaces(), 1);
  // Shrinking the vertices checks the existing faces again: the remaining face needs vertex 2,
  // which is gone.
  mesh.setVertices({{0, 0, 0}, {1, 0, 0}});
  EXPECT_EQ(mesh.numberOfFaces(), 0);
  // One record per call, not per face: setFaces() dropped two faces and still reported once.
  EXPECT_EQ(capture.sink().records().size(), 2u);
}

TEST(Mesh, CloneIsIndependentAndBoundingBoxCoversTheVertices)
{
  Mesh mesh = tetrahedron();
  mesh.setName("liver");
  mesh.setMatrix(Eigen::Matrix4d::Identity() * 2.0);
  mesh.components().getOrCreate<PointsStorageComponent>().setPoints("landmarks", {Eigen::Vector3d(1, 1, 1)});
  std::unique_ptr<Mesh> copy = mesh.clone();
  // Changing the copy after cloning is what proves independence: the source must keep its box up
  // to 1 while the copy's grows to 3.
  copy->setVertices({{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3}});
  EXPECT_EQ(copy->name(), "liver");
  EXPECT_EQ(copy->matrix(), mesh.matrix());
  EXPECT_NE(copy->components().get<PointsStorageComponent>(), nullptr);
  EXPECT_EQ(mesh.boundingBox().max(), Eigen::Vector3d(1, 1, 1));
  EXPECT_EQ(copy->boundingBox().max(), Eigen::Vector3d(3, 3, 3));
  EXPECT_EQ(copy->kind(), Data::MeshKind);
  EXPECT_TRUE(Mesh().boundingBox().isEmpty());
}

TEST(PointCloud, NormalsAndColoursComeOnePerPointOrNotAtAll)
{
  PointCloud cloud({{0, 0, 0}, {1, 2, 3}});
  Log::ScopedCapture capture;
  // One normal for two points is refused and gives the only record; the matching lists that follow
  // are accepted silently.
  EXPECT_FALSE(cloud.setNormals({{0, 0, 1}}));
  EXPECT_TRUE(cloud.setNormals({{0, 0, 1}, {0, 1, 0}}));
  EXPECT_TRUE(cloud.setColors({Eigen::Vector4f::Ones(), Eigen::Vector4f::Zero()}));
  EXPECT_EQ(capture.sink().records().size(), 1u);

  // Cloned before setPoints(), so the copy must keep both points and their normals while the
  // original loses its own.
  std::unique_ptr<PointCloud> copy = cloud.clone();
  cloud.setPoints({{5, 5, 5}});
  EXPECT_FALSE(cloud.hasNormals()) << "normals of other points are dropped";
  EXPECT_FALSE(cloud.hasColors());
  EXPECT_TRUE(copy->hasNormals());
  EXPECT_EQ(copy->size(), 2);
  EXPECT_EQ(copy->boundingBox().max(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(copy->kind(), Data::PointCloudKind);
}

TEST(PointCloud, CentreIsTheCentroidOfThePointsAndTheOriginWithoutPoints)
{
  // Each coordinate averages to 2: (0 + 2 + 4) / 3, (0 + 4 + 2) / 3 and (0 + 6 + 0) / 3.
  EXPECT_EQ(PointCloud({{0, 0, 0}, {2, 4, 6}, {4, 2, 0}}).center(), Eigen::Vector3d(2, 2, 2));
  EXPECT_EQ(PointCloud().center(), Eigen::Vector3d::Zero());
}
