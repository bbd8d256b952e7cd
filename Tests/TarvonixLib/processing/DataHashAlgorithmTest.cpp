// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace DataHashAlgorithmTestFile
{
  namespace
  {
    // Element i holds i * 0.5, so the default shape stores 24 values from 0 to 11.5. The shapes 3
    // x 4 x 2 and 4 x 3 x 1 with two channels also have 24 elements, so they hold the same
    // sequence of values and differ from the default only in their dimensions.
    std::unique_ptr<SharedImageSet> ramp(int width = 4, int height = 3, int slices = 2, int channels = 1)
    {
      auto pixels = TypedImage<float>::create(width, height, slices, channels);
      float* values = static_cast<float*>(pixels->data());
      for (std::size_t i = 0; i < pixels->descriptor().numberOfElements(); ++i)
        values[i] = static_cast<float>(i) * 0.5f;
      pixels->setSpacing({1.0, 2.0, 3.0}, true);
      return std::make_unique<SharedImageSet>(std::move(pixels));
    }

    /// A tetrahedron, with one label per vertex when `labelled`.
    std::unique_ptr<Mesh> tetrahedron(bool labelled = false)
    {
      // Seen from outside, the corners of a face run counter-clockwise, so the normals point
      // outwards: (0, 2, 1) faces down the z axis.
      auto mesh = std::make_unique<Mesh>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                         std::vector<Eigen::Vector3i>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
      if (labelled)
        mesh->setVertexLabels({1, 1, 2, 2});
      return mesh;
    }
  } // namespace

  // The literal belongs to the default ramp. Changing its size, values or spacing changes the
  // expected number too, and then the test no longer shows whether the hash itself stayed the
  // same.
  TEST(DataHashAlgorithm, GivesTheStoredValue)
  {
    // A stored hash must never change: results files keep it.
    EXPECT_EQ(DataHashAlgorithm::compute(*ramp()), 0x39115a0703a74ccdu)
        << std::hex << DataHashAlgorithm::compute(*ramp());
  }

  TEST(DataHashAlgorithm, IgnoresPoseAndNameButNotContentGeometryOrFrames)
  {
    // Later images start as a fresh ramp, so a different hash can be put down to the one thing
    // changed in them.
    std::uint64_t const reference = DataHashAlgorithm::compute(*ramp());
    auto moved = ramp();
    moved->setMatrix(Pose::translation({1, 2, 3}));
    moved->setName("other");
    moved->setModality(Data::CT);
    EXPECT_EQ(DataHashAlgorithm::compute(*moved), reference);

    auto pixel = ramp();
    // Element 5 goes from 2.5 to 3.5 while the geometry stays as it was.
    static_cast<float*>(pixel->mem()->data())[5] += 1.0f;
    auto spacing = ramp();
    spacing->mem()->setSpacing({1.0, 2.0, 3.5}, true);
    auto twoFrames = ramp();
    // The second frame equals the first, so only the number of frames tells the two sets apart.
    twoFrames->add(ramp()->getShared(0));
    auto transposed = ramp(3, 4, 2);
    auto twoChannels = ramp(4, 3, 1, 2);
    for (auto const* changed : {pixel.get(), spacing.get(), twoFrames.get(), transposed.get(), twoChannels.get()})
      EXPECT_NE(DataHashAlgorithm::compute(*changed), reference);
    EXPECT_NE(DataHashAlgorithm::compute(SharedImageSet()), reference);
  }

  TEST(DataHashAlgorithm, GivesTheStoredValueOfMeshesAndPointSets)
  {
    // Stored in results files as the identity of the data: they must never change.
    EXPECT_EQ(DataHashAlgorithm::compute(*tetrahedron()), 0xba520428833b6604u)
        << std::hex << DataHashAlgorithm::compute(*tetrahedron());
    // The cloud takes the four vertices of the mesh, so both literals here depend on the same
    // coordinates.
    PointCloud const cloud(tetrahedron()->vertices());
    EXPECT_EQ(DataHashAlgorithm::compute(cloud), 0xa01823211cd265dbu) << std::hex << DataHashAlgorithm::compute(cloud);
  }

  TEST(DataHashAlgorithm, IgnoresTheMeshPoseAndNameButNotVerticesFacesLabelsOrKind)
  {
    std::uint64_t const reference = DataHashAlgorithm::compute(*tetrahedron());
    auto moved = tetrahedron();
    moved->setMatrix(Pose::translation({1, 2, 3}));
    moved->setName("other");
    EXPECT_EQ(DataHashAlgorithm::compute(*moved), reference);
    // Called through the base class, the hash must still be the one of the mesh.
    EXPECT_EQ(DataHashAlgorithm::compute(static_cast<Data const&>(*moved)), reference);

    auto vertex = tetrahedron();
    vertex->setVertex(3, {0, 0, 1.5});
    auto faces = tetrahedron();
    // The first face was (0, 2, 1). It keeps its three vertices, and only their order around the
    // face changes.
    faces->setFaces({{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}); // one face turned over
    auto labelled = tetrahedron(true);
    // These points have the coordinates of the reference mesh but no faces.
    PointCloud const points(tetrahedron()->vertices());
    for (std::uint64_t changed : {DataHashAlgorithm::compute(*vertex), DataHashAlgorithm::compute(*faces),
                                  DataHashAlgorithm::compute(*labelled), DataHashAlgorithm::compute(points)})
      EXPECT_NE(changed, reference);
    auto relabelled = tetrahedron(true);
    // Only the label of vertex 1 changes, from 1 to 2, so having labels at all is not what
    // separates these two hashes.
    relabelled->setVertexLabels({1, 2, 2, 2});
    EXPECT_NE(DataHashAlgorithm::compute(*relabelled), DataHashAlgorithm::compute(*labelled));
    PointCloud labelledPoints(tetrahedron()->vertices());
    labelledPoints.setLabels({1, 1, 2, 2});
    EXPECT_NE(DataHashAlgorithm::compute(labelledPoints), DataHashAlgorithm::compute(points));
    EXPECT_EQ(DataHashAlgorithm::compute(static_cast<Data const&>(points)), DataHashAlgorithm::compute(points));
  }
} // namespace DataHashAlgorithmTestFile
