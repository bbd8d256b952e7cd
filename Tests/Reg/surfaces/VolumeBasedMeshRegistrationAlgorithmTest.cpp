// SPDX-License-Identifier: Apache-2.0
#include "SurfaceTestSupport.h"

#include "Reg/RegTestSupport.h"
#include "Reg/core/RegistrationTestSupport.h"

#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/surfaces/VolumeBasedMeshRegistrationAlgorithm.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  class VolumeBasedMeshRegistrationTest : public Testing::RegGLTest
  {
  protected:
    void SetUp() override
    {
      Testing::RegGLTest::SetUp();
      Testing::registerMeasuresQuietly();
    }
  };

  /// The moving sphere: smaller, shifted, with a smooth bump on top.
  std::unique_ptr<Mesh> makeMovingSphere()
  {
    // The offset depends on the direction n from the centre: 1 mm at the top, falling to 0 at the
    // equator and staying 0 below. The sphere of radius 7 thus reaches z = 8 at the top.
    auto mesh = Testing::makeSphere(7.0, 16, 24, [](Eigen::Vector3d const& n) { return 1.0 * std::max(0.0, n.z()); });
    // The matrix maps world to mesh coordinates, so in the world the sphere's centre lies at (2,
    // −1, 0).
    mesh->setMatrix(Eigen::Affine3d(Eigen::Translation3d(-2.0, 1.0, 0.0)).matrix());
    return mesh;
  }
} // namespace

TEST_F(VolumeBasedMeshRegistrationTest, RegistersASmallerShiftedBumpedSphereOntoTheFixedOne)
{
  auto fixed = Testing::makeSphere(8.0);
  auto moving = makeMovingSphere();
  // The landmark sits on the top of the bump, at z = 7 + 1. It gets the mesh's matrix because it
  // has to share the mesh's place in the world.
  PointCloud landmarks({{0.0, 0.0, 8.0}});
  landmarks.setMatrix(moving->matrix());
  VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, &landmarks);
  ASSERT_TRUE(algorithm.isStateValid());
  // Taken before compute, which moves and deforms the mesh in place.
  double const before = algorithm.meshError();
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  double const after = algorithm.meshError();
  EXPECT_LT(after, 1.5);
  EXPECT_LT(after, before / 2.0);
  ASSERT_NE(algorithm.deformation(), nullptr);

  // Reset restores the saved (aligned, undeformed) vertices exactly and removes the deformation everywhere.
  EXPECT_EQ(algorithm.resetDeformation(), 0);
  // Exact equality is intended: the vertices are copied back, not computed by inverting the field.
  EXPECT_EQ(moving->vertices(), algorithm.savedMesh()->vertices());
  for (SharedImageSet* set : {algorithm.fixedDistanceVolume(), algorithm.fixedLabelVolume(),
                              algorithm.movingDistanceVolume(), algorithm.movingLabelVolume()})
    EXPECT_EQ(set->deformation(), nullptr);

  // Running the deformable stage twice refines one field; the mesh is always the saved copy plus the field.
  EXPECT_EQ(algorithm.runImageBasedDeformableRegistration(), 0);
  // The pointer is kept to check that the second run works on the same field object and does not
  // replace it.
  GlDenseDeformation const* field = algorithm.deformation();
  EXPECT_EQ(algorithm.runImageBasedDeformableRegistration(), 0);
  EXPECT_EQ(algorithm.deformation(), field);
  // The field is defined in world coordinates, so the saved vertex goes to the world first and the
  // displacement is read there. Adding the field to an already deformed vertex would apply it
  // twice; starting from the saved copy avoids that over repeated runs.
  Eigen::Vector3d const saved =
      (algorithm.savedMesh()->matrixToWorld() * algorithm.savedMesh()->vertices()[5].homogeneous()).head<3>();
  Eigen::Vector3d const now = (moving->matrixToWorld() * moving->vertices()[5].homogeneous()).head<3>();
  EXPECT_TRUE(now.isApprox(saved + field->displacement(saved), 1e-9));
}

TEST_F(VolumeBasedMeshRegistrationTest, IdenticalMeshesGiveANearZeroAffineField)
{
  auto fixed = Testing::makeSphere(6.0);
  auto moving = Testing::makeSphere(6.0);
  VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
  // The error compares the surfaces themselves, so identical meshes give zero up to rounding
  // before anything has run.
  EXPECT_NEAR(algorithm.meshError(), 0.0, 1e-12);
  ASSERT_EQ(algorithm.initialize(), 0);
  // The default initialisation leaves a field behind, even where there is almost nothing to
  // correct.
  GlDenseDeformation const* field = algorithm.deformation();
  ASSERT_NE(field, nullptr);
  // Checked at the centre, on the surface and just outside it. The bound of 0.3 mm is well below
  // the 1 mm voxels the volumes are made with.
  for (Eigen::Vector3d const& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(6, 0, 0), Eigen::Vector3d(0, -6, 3)})
    EXPECT_LT(field->displacement(p).norm(), 0.3);
}

TEST_F(VolumeBasedMeshRegistrationTest, ScalingFollowsTheEnclosedVolumeWithinTheStretchingLimit)
{
  struct Case
  {
    double movingRadius;
    double maximumStretching;
    // The limit applies to lengths while volumes are compared, so it is cubed: 1.9³ = 6.859 is
    // less than 8, whereas 5³ = 125 leaves plenty of room.
    bool accepted;
  } const cases[] = {
      {4.0, 5.0, true},  // an eighth of the volume: expanded by 2
      {4.0, 1.9, false}, // a ratio of 8 beyond 1.9³
  };
  for (Case const& c : cases)
  {
    auto fixed = Testing::makeSphere(8.0);
    auto moving = Testing::makeSphere(c.movingRadius);
    VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
    algorithm.p_maximumStretching = c.maximumStretching;
    algorithm.p_initMode = VolumeBasedMeshRegistrationAlgorithm::RigidScaling;
    EXPECT_EQ(algorithm.initializeScaling(), c.accepted);
    if (c.accepted)
    {
      // The radius of 4 is doubled to match the fixed sphere, giving a width of 2 · 8 = 16 mm. The
      // tolerance covers the voxel counting behind the volume ratio.
      EXPECT_NEAR(moving->boundingBox().sizes().x(), 16.0, 0.6);
      EXPECT_LT(algorithm.movingDistanceVolume()->mem()->minMax().second, 4.0 + 1e-6); // clamped to distCutOff
    }
  }
}

TEST_F(VolumeBasedMeshRegistrationTest, TheStretchingLimitAllowsTheCubeOfItsRatioAndNoMore)
{
  // At 1 mm every grid here has its voxel centres on whole millimetres from the box centres: the large box holds
  // 5³ of them and each small box one, so the enclosed volumes are 125, 126 and 1 mm³.
  auto const boxes = [](std::vector<std::pair<Eigen::Vector3d, double>> const& list)
  {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3i> faces;
    // All boxes go into one vertex list and one face list, so several separate closed surfaces
    // form a single mesh.
    for (auto const& [centre, halfSize] : list)
      Testing::appendBox(vertices, faces, centre, halfSize);
    return std::make_unique<Mesh>(std::move(vertices), std::move(faces));
  };
  // Counts labelled voxels. At 1 mm spacing one voxel is 1 mm³, so the count is the enclosed
  // volume.
  auto const mm3 = [](SharedImageSet const& labels)
  {
    double count = 0.0;
    for (std::size_t i = 0; i < labels.mem()->descriptor().numberOfPixels(); ++i)
      count += labels.mem()->valueDouble(i) > 0.0 ? 1.0 : 0.0;
    return count;
  };
  std::vector<std::pair<Eigen::Vector3d, double>> const large{{{0, 0, 0}, 2.6}};
  // The extra box spans 5.4 to 6.6 along x, clear of the large one that ends at 2.6, and adds
  // exactly one voxel centre. This gives 126, the smallest step beyond 125.
  std::vector<std::pair<Eigen::Vector3d, double>> const largePlusOne{{{0, 0, 0}, 2.6}, {{6, 0, 0}, 0.6}};
  std::vector<std::pair<Eigen::Vector3d, double>> const small{{{0, 0, 0}, 0.6}};
  struct Case
  {
    std::vector<std::pair<Eigen::Vector3d, double>> fixed, moving;
    double ratio;
    bool accepted;
  } const cases[] = {
      {large, small, 125.0, true},
      {small, large, 1.0 / 125.0, true},
      {largePlusOne, small, 126.0, false},
      {small, largePlusOne, 1.0 / 126.0, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.ratio);
    auto const fixed = boxes(c.fixed);
    auto const moving = boxes(c.moving);
    VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
    ASSERT_TRUE(algorithm.isStateValid());
    // Confirms the premise first, as a different voxel count would make the accepted flag test
    // another ratio. Exact comparison works because both sides divide the same whole numbers.
    ASSERT_EQ(mm3(*algorithm.fixedLabelVolume()) / mm3(*algorithm.movingLabelVolume()), c.ratio);
    algorithm.p_initMode = VolumeBasedMeshRegistrationAlgorithm::RigidScaling;
    EXPECT_EQ(algorithm.initializeScaling(), c.accepted);
  }
}

TEST(VolumeBasedMeshRegistrationFieldGrid, HasAnOddNumberOfVoxelsCoveringTheBox)
{
  struct Case
  {
    double extentMm;
    int voxels;
  } const cases[] = {{10.0, 11}, {9.0, 11}, {10.5, 13}, {1.0, 3}};
  for (Case const& c : cases)
    EXPECT_EQ(VolumeBasedMeshRegistrationAlgorithm::fieldGridSize(c.extentMm, 1.0), c.voxels) << c.extentMm;
}

TEST_F(VolumeBasedMeshRegistrationTest, NoneOnlyClampsAndRefreshesTheSavedCopy)
{
  auto fixed = Testing::makeSphere(8.0);
  auto moving = makeMovingSphere();
  // A copy, because initialize may change the moving mesh in place.
  std::vector<Eigen::Vector3d> const original = moving->vertices();
  VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
  algorithm.p_initMode = VolumeBasedMeshRegistrationAlgorithm::None;
  ASSERT_EQ(algorithm.initialize(), 0);
  EXPECT_EQ(moving->vertices(), original);
  // The saved copy is made even when nothing is aligned, since the deformable stage starts from
  // it.
  ASSERT_NE(algorithm.savedMesh(), nullptr);
  EXPECT_EQ(algorithm.savedMesh()->vertices(), original);
  // The distances are cut off at ±4 mm in this mode too; the small margin allows for float
  // rounding.
  auto const [low, high] = algorithm.fixedDistanceVolume()->mem()->minMax();
  EXPECT_GE(low, -4.0 - 1e-6);
  EXPECT_LE(high, 4.0 + 1e-6);
}

TEST_F(VolumeBasedMeshRegistrationTest, BadMeshesAreRefusedWithStatusTwoAndComputeDoesNothing)
{
  auto const tetrahedron = Testing::makeTetrahedron();
  auto const sphere = Testing::makeSphere(5.0);
  VolumeBasedMeshRegistrationAlgorithm accepted(*sphere, *tetrahedron, nullptr);
  EXPECT_TRUE(accepted.isStateValid());

  // The tetrahedron with one face left out. Its surface is no longer closed, so it has no inside
  // from which labels and signed distances could be made.
  Mesh open(tetrahedron->vertices(), {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}});
  VolumeBasedMeshRegistrationAlgorithm refused(open, *sphere, nullptr);
  // The constructor already reports the refusal. compute must leave that status as it is and not
  // replace it with a result.
  EXPECT_EQ(refused.status(), 2);
  EXPECT_FALSE(refused.isStateValid());
  refused.compute();
  EXPECT_EQ(refused.status(), 2) << "a refused mesh is not computed on";

  VolumeBasedMeshRegistrationAlgorithm empty;
  // Without meshes the error is the largest double, so it cannot pass for a good fit in a
  // comparison.
  EXPECT_EQ(empty.meshError(), std::numeric_limits<double>::max());
}

TEST_F(VolumeBasedMeshRegistrationTest, MemoryLimitAndCounter)
{
  // 121³ float voxels: 7 MB, so a further quarter is 1 MB.
  auto const sphere = Testing::makeSphere(40.0, 8, 12);
  auto const [labels, distance] =
      VolumeBasedMeshRegistrationAlgorithm::computeLabelAndDistanceMaps(sphere.get(), 1.0, true, std::nullopt);
  ASSERT_TRUE(labels && distance);
  // Whole units of 2²⁰ bytes, rounded down: 121³ · 4 = 7,086,244 bytes give m = 6.
  std::uint64_t const m = distance->get()->descriptor().byteSize() >> 20;
  // Makes m / 4 at least 1. With a zero quarter, the refused limit below would be smaller than the
  // volume itself and would not test the extra share.
  ASSERT_GT(m, 3u);
  // With m = 6 the limit is 6 + 1 = 7, which just suffices, and one less is refused. The distance
  // map is the second of the returned pair and is empty on refusal.
  EXPECT_TRUE(
      VolumeBasedMeshRegistrationAlgorithm::computeLabelAndDistanceMaps(sphere.get(), 1.0, true, m + m / 4).second);
  EXPECT_FALSE(
      VolumeBasedMeshRegistrationAlgorithm::computeLabelAndDistanceMaps(sphere.get(), 1.0, true, m + m / 4 - 1).second);

  VolumeBasedMeshRegistrationAlgorithm algorithm;
  algorithm.p_memoryLimitMB = std::uint64_t(1);
  // 1 MB is taken as 2²⁰ bytes, and a total equal to the limit still fits. One more byte exceeds
  // it.
  EXPECT_FALSE(algorithm.checkOutOfMemory(1 << 20));
  EXPECT_TRUE(algorithm.checkOutOfMemory(1));
  // Adding this amount would wrap the 64-bit sum around to a small number. The request is reported
  // as too large and left out of the counter, which therefore ends at 2²⁰ + 1.
  EXPECT_TRUE(algorithm.checkOutOfMemory(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(algorithm.memoryCounter(), (1u << 20) + 1u);
}

TEST_F(VolumeBasedMeshRegistrationTest, ARunRebuildsVolumesMadeWithOtherSettingsAndKeepsTheNestedSettings)
{
  // The host configures an algorithm after creating it for the selected meshes, whose volumes then exist already.
  auto const fixed = Testing::makeSphere(8.0);
  auto moving = makeMovingSphere();
  VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
  ASSERT_EQ(algorithm.fixedDistanceVolume()->get()->descriptor().spacing.x(), 1.0);
  Properties settings;
  // Starting from the written settings changes just the two values set below and keeps the rest as
  // they are.
  algorithm.configuration(&settings);
  settings.setParam("resolution", 2.0);
  settings.subProperties("NestedDemonsRegistration")->setParam("maxIterations", 7);
  algorithm.configure(&settings);
  // The volumes made in the constructor have 1 mm voxels. compute has to notice that the
  // resolution is now 2 mm and build them again, or the new setting would have no effect.
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  for (SharedImageSet const* volume : {algorithm.fixedDistanceVolume(), algorithm.fixedLabelVolume()})
    EXPECT_EQ(volume->get()->descriptor().spacing.x(), 2.0);
  Properties nested;
  algorithm.nestedRegistration()->configuration(&nested);
  int iterations = 0;
  // Starts as false so that the check needs the value really written. The test does not set this
  // option itself: it must come out as true next to the configured 7 iterations.
  bool noFinalSmoothing = false;
  EXPECT_TRUE(nested.param("maxIterations", iterations) && iterations == 7);
  EXPECT_TRUE(nested.param("noSmoothingFinalStep", noFinalSmoothing) && noFinalSmoothing);
  EXPECT_LT(algorithm.meshError(), 1.0);
}

TEST_F(VolumeBasedMeshRegistrationTest, ConfigurationHidesTheNestedBlockOutsideDebugMode)
{
  auto fixed = Testing::makeSphere(5.0);
  auto moving = Testing::makeSphere(5.0);
  VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
  Properties written;
  algorithm.configuration(&written);
  ASSERT_NE(written.subProperties("NestedDemonsRegistration"), nullptr);
  // The block is written in either mode and just its attribute changes, so the nested settings
  // survive a round trip when they are hidden.
  EXPECT_EQ(written.subProperties("NestedDemonsRegistration")->attribute("hidden"), "true");
  algorithm.p_debugMode = true;
  Properties debug;
  algorithm.configuration(&debug);
  EXPECT_EQ(debug.subProperties("NestedDemonsRegistration")->attribute("hidden"), "false");

  // An algorithm created without meshes writes no nested block.
  VolumeBasedMeshRegistrationAlgorithm bare;
  Properties none;
  bare.configuration(&none);
  EXPECT_EQ(none.subProperties("NestedDemonsRegistration"), nullptr);
}

TEST_F(VolumeBasedMeshRegistrationTest, ADestroyedDebugVolumeMakesComputeRefuse)
{
  auto fixed = Testing::makeSphere(5.0);
  auto moving = Testing::makeSphere(5.0);
  VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
  // Hands ownership of the four volumes, distance and label for both meshes, to the caller, while
  // the algorithm goes on using them. A second call has nothing left to give.
  OwningDataList volumes = algorithm.takeDebugVolumes();
  EXPECT_EQ(volumes.size(), 4);
  EXPECT_TRUE(algorithm.takeDebugVolumes().empty());
  EXPECT_TRUE(algorithm.isStateValid());
  // Destroys the volumes the algorithm still refers to. It has to notice this and end with status
  // 1 instead of computing on them.
  volumes.clear();
  EXPECT_FALSE(algorithm.isStateValid());
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 1);
}

TEST(VolumeBasedMeshRegistrationCompatibility, TwoMeshesWithAnOptionalThirdItem)
{
  auto const a = Testing::makeSphere(3.0, 6, 8);
  auto const b = Testing::makeSphere(3.0, 6, 8);
  PointCloud cloud({{0, 0, 0}});
  auto const image = Testing::makeBallVolume(4, 1.0);
  struct Case
  {
    DataList data;
    bool compatible;
  } const cases[] = {
      {{a.get(), b.get()}, true},
      {{a.get(), b.get(), &cloud}, true},
      {{a.get(), b.get(), image.get()}, true},
      {{a.get(), &cloud}, false},
      {{a.get()}, false},
      {{a.get(), b.get(), &cloud, &cloud}, false},
  };
  for (Case const& c : cases)
    EXPECT_EQ(VolumeBasedMeshRegistrationAlgorithm::createCompatible(c.data, nullptr), c.compatible);
}

TEST_F(VolumeBasedMeshRegistrationTest, ARigidScalingRunEndsBelowTheRigidStagesError)
{
  auto const fixed = Testing::makeSphere(8.0);
  auto moving = makeMovingSphere();
  VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
  algorithm.p_initMode = VolumeBasedMeshRegistrationAlgorithm::RigidScaling;
  ASSERT_EQ(algorithm.initialize(), 0);
  // Rigid alignment and scaling move the mesh without creating a field, so the error taken next
  // belongs to that stage alone.
  EXPECT_EQ(algorithm.deformation(), nullptr);
  double const rigidError = algorithm.meshError();
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  // The deformable stage has to at least halve what the rigid stage leaves, which a run that
  // stopped after the initialisation could not do.
  EXPECT_LT(algorithm.meshError(), 0.5 * rigidError);
}

// The free-form initialisation optimises 375 control-point displacements on the GPU: this test takes a while.
TEST_F(VolumeBasedMeshRegistrationTest, TheFreeFormInitialisationAppliesItsFieldAndItsRunEndsBelowTheRigidStagesError)
{
  auto const fixed = Testing::makeSphere(8.0);
  double rigidError = 0.0;
  {
    // This run has its own moving mesh, since an algorithm changes the one it is given. The
    // free-form run below starts again from a fresh copy, so the two errors can be compared.
    auto moving = makeMovingSphere();
    VolumeBasedMeshRegistrationAlgorithm rigid(*fixed, *moving, nullptr);
    rigid.p_initMode = VolumeBasedMeshRegistrationAlgorithm::RigidScaling;
    ASSERT_EQ(rigid.initialize(), 0);
    rigidError = rigid.meshError();
  }
  auto moving = makeMovingSphere();
  VolumeBasedMeshRegistrationAlgorithm algorithm(*fixed, *moving, nullptr);
  algorithm.p_initMode = VolumeBasedMeshRegistrationAlgorithm::FFD;
  ASSERT_EQ(algorithm.initialize(), 0);
  // Its field lives on both fixed volumes and has moved the mesh from the saved, rigidly aligned copy.
  GlDenseDeformation const* field = algorithm.deformation();
  ASSERT_NE(field, nullptr);
  // Both fixed volumes share one field object, not two equal copies.
  EXPECT_EQ(algorithm.fixedLabelVolume()->deformation(), field);
  EXPECT_NE(moving->vertices(), algorithm.savedMesh()->vertices());
  // Two vertices well apart in the list are checked. Each must be its saved position plus the
  // displacement found there, so the field has been applied once and in world coordinates.
  for (std::size_t i : {std::size_t(7), std::size_t(200)})
  {
    Eigen::Vector3d const saved =
        (algorithm.savedMesh()->matrixToWorld() * algorithm.savedMesh()->vertices()[i].homogeneous()).head<3>();
    Eigen::Vector3d const now = (moving->matrixToWorld() * moving->vertices()[i].homogeneous()).head<3>();
    EXPECT_TRUE(now.isApprox(saved + field->displacement(saved), 1e-9));
  }
  // The demons stage refines the free-form field in place.
  ASSERT_EQ(algorithm.runImageBasedDeformableRegistration(), 0);
  EXPECT_EQ(algorithm.deformation(), field);
  EXPECT_LT(algorithm.meshError(), 0.5 * rigidError);
}
