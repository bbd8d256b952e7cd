// SPDX-License-Identifier: Apache-2.0
#include "SurfaceTestSupport.h"

#include "../../TarvonixLib/GlTestSupport.h"

#include "Reg/surfaces/MeshVolumeRegistrationAlgorithm.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/processing/GlFilterSet.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix;

namespace
{
  // Supplies a ball of radius 8 mm in a 32³ volume and a sphere mesh of the same radius, both
  // centred on the origin. They match at the identity pose, so a test creates its task by moving
  // the mesh and can measure the remaining error exactly.
  class MeshVolumeRegistrationTest : public Testing::LibGLTest
  {
  protected:
    void SetUp() override
    {
      // The base class goes first, as the tests need its GL set-up. The half size of 2 is the one
      // the CPU comparison repeats.
      Testing::LibGLTest::SetUp();
      algorithm.setDiffusionKernelHalfSize(2);
    }

    /// Mean distance of the registered vertices from where they belong (the mesh's true pose is the identity).
    double meanVertexError() const
    {
      // The mesh's matrix maps world to mesh coordinates, hence the inverse. At the identity each
      // vertex is mapped onto itself and the error is 0.
      Eigen::Matrix4d const toWorld = mesh->matrix().inverse();
      double sum = 0.0;
      for (Eigen::Vector3d const& v : mesh->vertices())
        sum += ((toWorld * v.homogeneous()).head<3>() - v).norm();
      return sum / mesh->numberOfVertices();
    }

    std::unique_ptr<SharedImageSet> image = Testing::makeBallVolume(32, 8.0);
    std::unique_ptr<Mesh> mesh = Testing::makeSphere(8.0);
    // Declared last because it is built from raw pointers to the two members above. Members are
    // destroyed in reverse order, so it goes before the data it points to.
    MeshVolumeRegistrationAlgorithm algorithm{mesh.get(), image.get()};
  };
} // namespace

TEST_F(MeshVolumeRegistrationTest, AMeshOnTheEdgeScoresAboveTheSameMeshShiftedIntoAFlatRegion)
{
  // The score is read from the edge map, so the map is built before evaluate is called directly.
  ASSERT_TRUE(algorithm.computeEdgeMap());
  double const onEdge[6] = {0, 0, 0, 0, 0, 0};
  // A shift of 14 mm leaves the two spheres of radius 8 crossing in a circle only, so a few
  // vertices may still meet the edge. The test therefore asks for a factor of 2 and not for a
  // score of zero.
  double const shifted[6] = {0, 0, 14, 0, 0, 0};
  EXPECT_GT(algorithm.evaluate(6, onEdge, nullptr), 2.0 * algorithm.evaluate(6, shifted, nullptr));
}

TEST_F(MeshVolumeRegistrationTest, GpuAndCpuEdgeMapsAgree)
{
  ASSERT_TRUE(algorithm.computeEdgeMap());
  // mem() gives the map in main memory. The cast yields null if the voxels are not float, which
  // the next line catches.
  auto const* gpu = dynamic_cast<TypedImage<float> const*>(algorithm.edgeMap()->mem());
  ASSERT_NE(gpu, nullptr);
  GlFilterSet filter;
  filter.setHalfKernelSize(2);
  // Same gradient magnitude and same half size as the GPU map, so the two results differ just in
  // where the smoothing ran.
  auto const cpu = filter.computeOnCpu(*algorithm.computeGradientMagnitude());
  auto const [low, high] = cpu->minMax();
  // A constant map would make the tolerance below zero and the comparison meaningless.
  ASSERT_GT(high - low, 0.0);
  double worst = 0.0;
  for (std::size_t i = 0; i < cpu->descriptor().numberOfElements(); ++i)
    worst = std::max(worst, std::abs(gpu->valueDouble(i) - cpu->valueDouble(i)));
  EXPECT_LT(worst, 1e-3 * (high - low));
}

TEST_F(MeshVolumeRegistrationTest, MovesAShiftedAndTurnedMeshBackOntoTheEdge)
{
  mesh->setMatrix(Pose::eulerToMat(Eigen::Vector3d(1.5, -1.0, 1.0), Eigen::Vector3d(3.0, 0.0, -2.0)));
  double const before = meanVertexError();
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  // Half a millimetre is half a voxel. The relative bound after it makes sure the run itself
  // earned the result, not a small starting offset.
  EXPECT_LT(meanVertexError(), 0.5);
  EXPECT_LT(meanVertexError(), before / 3.0);
  EXPECT_TRUE(algorithm.pose().isApprox(mesh->matrix()));
}

TEST_F(MeshVolumeRegistrationTest, ASecondRunContinuesFromTheFirst)
{
  mesh->setMatrix(Pose::eulerToMat(Eigen::Vector3d(2.0, 0.0, 0.0), Eigen::Vector3d(0.0, 0.0, 0.0)));
  // The optimizer is set here so that its evaluation limit can be changed before compute. Fifteen
  // evaluations stop the first run early and leave the second something to improve.
  algorithm.setOptimizer(algorithm.createDefaultOptimizer());
  algorithm.optimizer()->setMaxEvaluations(15);
  algorithm.compute();
  // Copied now, because the second run uses the same optimizer and overwrites its values.
  double const firstBest = algorithm.optimizer()->bestValue();
  Eigen::Matrix4d const afterFirst = mesh->matrix();
  algorithm.compute();
  // The second run starts where the first ended: its first cost is the first run's best one.
  EXPECT_NEAR(algorithm.optimizer()->firstValue(), firstBest, 1e-9);
  // The score is maximised, so continuing may raise the best value but not lower it.
  EXPECT_GE(algorithm.optimizer()->bestValue(), firstBest);
  EXPECT_FALSE(mesh->matrix().isApprox(afterFirst, 1e-12));
}

TEST_F(MeshVolumeRegistrationTest, HalfSizeIsClampedAndOnlyANewValueDropsTheEdgeMap)
{
  ASSERT_TRUE(algorithm.computeEdgeMap());
  // Setting the value already in use keeps the map. −4 is clamped to 0, which differs from 2, so
  // the stored map no longer fits and is dropped.
  algorithm.setDiffusionKernelHalfSize(2);
  EXPECT_NE(algorithm.edgeMap(), nullptr);
  algorithm.setDiffusionKernelHalfSize(-4);
  EXPECT_EQ(algorithm.diffusionKernelHalfSize(), 0);
  EXPECT_EQ(algorithm.edgeMap(), nullptr);

  Properties properties;
  properties.setParam("diffusionKernelHalfSize", 5);
  algorithm.configure(&properties);
  Properties written;
  algorithm.configuration(&written);
  int halfSize = 0;
  EXPECT_TRUE(written.param("diffusionKernelHalfSize", halfSize));
  EXPECT_EQ(halfSize, 5);

  // Filled beforehand, so the test can tell that evaluateError empties the vector and does not
  // merely leave it alone.
  std::vector<double> errors{1.0, 2.0};
  algorithm.evaluateError(errors);
  EXPECT_TRUE(errors.empty());
}

TEST_F(MeshVolumeRegistrationTest, RefusesMissingInputsAndAMeshWithoutVertices)
{
  // A missing input ends with status 3, while a mesh that exists but has no vertices ends with 2.
  MeshVolumeRegistrationAlgorithm noImage(mesh.get(), nullptr);
  noImage.compute();
  EXPECT_EQ(noImage.status(), 3);
  Mesh empty;
  MeshVolumeRegistrationAlgorithm emptyMesh(&empty, image.get());
  emptyMesh.compute();
  EXPECT_EQ(emptyMesh.status(), 2);
}

TEST_F(MeshVolumeRegistrationTest, VoxelsThatAreNotFiniteAreLeftOutOfTheEdgeMap)
{
  ASSERT_TRUE(algorithm.computeEdgeMap());
  // Copied by value, so the undisturbed map is at hand for the comparison voxel by voxel.
  TypedImage<float> const clean = *dynamic_cast<TypedImage<float> const*>(algorithm.edgeMap()->mem());
  // On the ball's edge, where the mesh's vertices sample: one NaN, one infinity.
  Eigen::Vector3i const odd[2] = {{23, 16, 16}, {16, 8, 15}};
  auto* pixels = dynamic_cast<TypedImage<float>*>(image->mem());
  pixels->setValue(std::numeric_limits<float>::quiet_NaN(), odd[0].x(), odd[0].y(), odd[0].z());
  pixels->setValue(std::numeric_limits<float>::infinity(), odd[1].x(), odd[1].y(), odd[1].z());
  // The voxels were written in main memory, so the image must be told that this copy changed, or
  // the GPU would go on using the old one.
  image->get()->setDirtyMem();
  // A new algorithm, since the fixture's one already holds an edge map made from the clean voxels.
  MeshVolumeRegistrationAlgorithm leftOut(mesh.get(), image.get());
  leftOut.setDiffusionKernelHalfSize(2);
  ASSERT_TRUE(leftOut.computeEdgeMap());
  auto const* edges = dynamic_cast<TypedImage<float> const*>(leftOut.edgeMap()->mem());
  ASSERT_NE(edges, nullptr);
  double const peak = clean.minMax().second;
  Eigen::Vector3i const size = clean.descriptor().size();
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
      {
        float const value = edges->value(x, y, z);
        ASSERT_TRUE(std::isfinite(value)) << x << " " << y << " " << z;
        // Beyond the reach of the derivatives (1 voxel) and the smoothing (2) the map is the clean one; within it
        // the mean of the known strengths around stands in for the ones left out.
        int const reach = std::min((Eigen::Vector3i(x, y, z) - odd[0]).cwiseAbs().maxCoeff(),
                                   (Eigen::Vector3i(x, y, z) - odd[1]).cwiseAbs().maxCoeff());
        EXPECT_NEAR(value, clean.value(x, y, z), (reach > 3 ? 1e-5 : 0.15) * peak) << x << " " << y << " " << z;
      }

  mesh->setMatrix(Pose::eulerToMat(Eigen::Vector3d(1.5, -1.0, 1.0), Eigen::Vector3d(3.0, 0.0, -2.0)));
  // The full registration must get as close as it does on the clean image, despite the two voxels
  // left out.
  leftOut.compute();
  EXPECT_EQ(leftOut.status(), 0);
  EXPECT_LT(meanVertexError(), 0.5);
}

TEST_F(MeshVolumeRegistrationTest, FailsWithItsReasonWhereNoEdgeCanBeMet)
{
  std::unique_ptr<SharedImageSet> const constant = Testing::makeBallVolume(32, 0.0);
  // Overwrites all voxels with one value, so no gradient is left anywhere.
  dynamic_cast<TypedImage<float>*>(constant->mem())->fill(7.0f);
  // Small enough to fit between ball and border. The pose below puts its centre at (−11, −11,
  // −11), 19 mm from the origin: inside the image, yet about 9 mm clear of the ball's edge. So the
  // overlap check passes and the failure shows up after the optimisation, with status 1 instead of
  // 2.
  std::unique_ptr<Mesh> const smallMesh = Testing::makeSphere(2.0, 6, 8);
  struct Case
  {
    char const* name;
    SharedImageSet* image;
    Mesh* mesh;
    Eigen::Matrix4d pose; ///< of the mesh
    int status;
    char const* said;
  } const cases[] = {
      {"constant image", constant.get(), mesh.get(), Eigen::Matrix4d::Identity(), 2,
       "The image has no edge to align the mesh with: it is constant (every finite voxel is 7)"},
      {"mesh 500 mm away", image.get(), mesh.get(), Pose::translation({-500.0, 0.0, 0.0}), 2,
       "The mesh does not overlap the image: its vertices span [492, 508] × [-8, 8] × [-8, 8] mm, the image [-16, 16] "
       "× [-16, 16] × [-16, 16] mm (world coordinates)"},
      {"mesh in a flat corner", image.get(), smallMesh.get(), Pose::translation({11.0, 11.0, 11.0}), 1,
       "No edge of the image reaches the mesh's vertices (mean edge strength 0 at the start and at the end)"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Set before the algorithm is created. The matrix maps world to mesh, so a translation of −500
    // places the vertices at 492 to 508 mm.
    c.mesh->setMatrix(c.pose);
    MeshVolumeRegistrationAlgorithm run(c.mesh, c.image);
    run.setDiffusionKernelHalfSize(2);
    // Collects the log from here to the end of the case, so it must exist before compute reports
    // its reason.
    Log::ScopedCapture capture;
    run.compute();
    EXPECT_EQ(run.status(), c.status);
    EXPECT_TRUE(capture.sink().containsText(c.said))
        << (capture.sink().records().empty() ? std::string() : capture.sink().records().back().message);
    EXPECT_TRUE(c.mesh->matrix().isApprox(c.pose)) << "the mesh keeps its pose";
    EXPECT_TRUE(run.resultValues().values.empty());
  }
}

TEST(MeshVolumeRegistrationCompatibility, AcceptsOneMeshAndOne3DImageOnly)
{
  auto const image3D = Testing::makeBallVolume(4, 1.0);
  // A single slice makes this a 2D image, which the algorithm has to refuse even though it comes
  // with a mesh.
  SharedImageSet image2D(std::make_unique<TypedImage<float>>(4, 4, 1));
  auto const meshA = Testing::makeSphere(1.0, 4, 4);
  auto const meshB = Testing::makeSphere(1.0, 4, 4);
  struct Case
  {
    DataList data;
    bool compatible;
  } const cases[] = {
      {{meshA.get(), image3D.get()}, true},
      {{image3D.get(), meshA.get()}, true},
      {{meshA.get(), meshB.get()}, false},
      {{meshA.get(), &image2D}, false},
      {{meshA.get(), image3D.get(), meshB.get()}, false},
  };
  for (Case const& c : cases)
  {
    // Starts as null, so a refused input must leave it untouched. An accepted one hands over a new
    // algorithm that the caller deletes; deleting null does nothing.
    Algorithm* created = nullptr;
    EXPECT_EQ(MeshVolumeRegistrationAlgorithm::createCompatible(c.data, &created), c.compatible);
    EXPECT_EQ(created != nullptr, c.compatible);
    delete created;
  }
}
