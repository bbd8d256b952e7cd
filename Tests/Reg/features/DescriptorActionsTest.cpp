// SPDX-License-Identifier: Apache-2.0
// The actions of the descriptor registration: pose initialisation, global and local search with the pose history,
// and the image registration of the descriptor images.
#include "DescriptorsTestSupport.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include <numbers>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// The moving image turned by (10°, −5°, 15°) and shifted by (12, −8, 10) mm.
  Eigen::Matrix4d const& truePose()
  {
    static Eigen::Matrix4d const pose =
        Pose::eulerToMat(Eigen::Vector3d(12.0, -8.0, 10.0), Eigen::Vector3d(10.0, -5.0, 15.0));
    return pose;
  }
} // namespace

TEST_F(DescriptorsTest, InitializePutsTheMovingCentreOnTheFixedCentre)
{
  PhantomPair pair = phantomPair({16, 16, 16}, 2.0, truePose());
  pair.fixed->setMatrixToWorld(Pose::translation({10.0, 20.0, 30.0}));
  Eigen::Matrix4d const turned = Pose::eulerToMat(Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Vector3d(20.0, 0.0, 0.0));
  pair.moving->setMatrixToWorld(turned);
  DescriptorsRegistrationAlgorithm algorithm(*pair.fixed, *pair.moving);
  struct Case
  {
    char const* name;
    bool movedByHand;
    std::size_t history;
  };
  for (Case const c : {Case{"from the recorded pose", false, 2u}, Case{"after a move by hand", true, 4u}})
  {
    SCOPED_TRACE(c.name);
    if (c.movedByHand)
      pair.moving->setMatrixToWorld(Pose::translation({-5.0, 0.0, 0.0}) * pair.moving->matrixToWorld());
    algorithm.initializePose();
    Eigen::Matrix4d const toWorld = pair.moving->matrixToWorld();
    EXPECT_TRUE(toWorld.topLeftCorner(3, 3).isApprox(turned.topLeftCorner(3, 3)));
    EXPECT_TRUE(toWorld.col(3).head(3).isApprox(Eigen::Vector3d(10.0, 20.0, 30.0)));
    EXPECT_EQ(algorithm.poseHistory().poses().size(), c.history);
  }
}

namespace
{
  /// A global, then a local registration of a pair with the moving image at `truePose()`, checked for accuracy
  /// (2 mm and 2 degrees, within a voxel), for the poses the history records and for an exact undo.
  void registerAndUndo(DescriptorsRegistrationAlgorithm& algorithm, SharedImageSet& moving)
  {
    algorithm.p_globalRegistration->p_searchTrials = 16;
    // A move by hand before the search is recorded first.
    moving.setMatrix(Pose::translation({1.0, 0.0, 0.0}));
    ASSERT_EQ(algorithm.poseHistory().poses().size(), 1u);

    algorithm.globalRegistration();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_EQ(algorithm.poseHistory().poses().size(), 3u);
    auto [globalMm, globalDeg] = poseError(moving.matrixToWorld(), truePose());
    EXPECT_LT(globalMm, 8.0);
    EXPECT_LT(globalDeg, 8.0);

    // The local search extracts the turned moving image again before it refines.
    algorithm.localRegistration();
    EXPECT_EQ(algorithm.poseHistory().poses().size(), 4u);
    auto [localMm, localDeg] = poseError(moving.matrixToWorld(), truePose());
    EXPECT_LT(localMm, 2.0);
    EXPECT_LT(localDeg, 2.0);
    for (double p : algorithm.registration()->currentParameters())
      EXPECT_EQ(p, 0.0) << "the registration starts from the new pose";

    Eigen::Matrix4d const afterGlobal = algorithm.poseHistory().poses()[2];
    algorithm.poseHistory().undo();
    EXPECT_EQ(moving.matrix(), afterGlobal) << "undo restores the stored pose exactly";
    algorithm.poseHistory().undo();
    EXPECT_EQ(moving.matrix(), Pose::translation({1.0, 0.0, 0.0}));
    algorithm.poseHistory().redo();
    algorithm.poseHistory().redo();
    auto [redoMm, redoDeg] = poseError(moving.matrixToWorld(), truePose());
    EXPECT_LT(redoMm, 2.0);
    EXPECT_LT(redoDeg, 2.0);
  }
} // namespace

TEST_F(DescriptorsTest, MindGlobalThenLocalRecoversThePoseWithUndo)
{
  PhantomPair pair = phantomPair({64, 64, 64}, 2.0, truePose());
  DescriptorsRegistrationAlgorithm algorithm(*pair.fixed, *pair.moving);
  algorithm.p_descriptorType = DescriptorsRegistrationAlgorithm::MIND;
  algorithm.mindExtractor().p_downsampling = 2;
  registerAndUndo(algorithm, *pair.moving);
}

TEST_F(DescriptorsTest, DisaGlobalThenLocalRecoversThePoseWithUndo)
{
  // The stand-in's descriptors are 0 where the image is flat, so the phantom has no texture here: on a textured
  // ground its descriptors look alike everywhere and the dot product hardly changes with the pose. The field of view
  // is the MIND pair's, 128 mm, in coarser voxels of 3.2 mm.
  PhantomPair pair = phantomPair({40, 40, 40}, 3.2, truePose(), 0.0);
  DescriptorsRegistrationAlgorithm algorithm(*pair.fixed, *pair.moving);
  registerAndUndo(algorithm, *pair.moving);
  EXPECT_EQ(CountingDisaFeatures::runs, 3) << "both sides, then the turned moving side";
}

TEST_F(DescriptorsTest, GlobalSearchWithOneTrialAppliesItsBestResult)
{
  PhantomPair pair = phantomPair({24, 24, 24}, 3.0, Pose::translation({3.0, 0.0, 0.0}));
  DescriptorsRegistrationAlgorithm algorithm(*pair.fixed, *pair.moving);
  algorithm.p_descriptorType = DescriptorsRegistrationAlgorithm::MIND;
  algorithm.mindExtractor().p_downsampling = 2;
  algorithm.p_globalRegistration->p_searchTrials = 1;
  algorithm.globalRegistration();
  ASSERT_TRUE(algorithm.registration());
  EXPECT_EQ(algorithm.registration()->p_searchTrials.value(), 1);
  EXPECT_EQ(algorithm.registration()->p_rotationRange.value(), 40.0);
  EXPECT_EQ(algorithm.poseHistory().poses().size(), 2u);
}

TEST_F(DescriptorsTest, ImageRegistrationOfTheDescriptorImages)
{
  PhantomPair pair = phantomPair({24, 24, 24}, 3.0, Pose::translation({3.0, 0.0, 0.0}));
  {
    SCOPED_TRACE("MIND has none");
    DescriptorsRegistrationAlgorithm algorithm(*pair.fixed, *pair.moving);
    EXPECT_FALSE(algorithm.imageRegistration(true)) << "no descriptors yet, and none are computed";
    EXPECT_FALSE(algorithm.movingDescriptors());
    algorithm.p_descriptorType = DescriptorsRegistrationAlgorithm::MIND;
    algorithm.mindExtractor().p_downsampling = 2;
    algorithm.compute();
    Log::ScopedCapture capture;
    EXPECT_FALSE(algorithm.imageRegistration(true));
    EXPECT_TRUE(capture.sink().contains(Log::Error, DescriptorsRegistrationAlgorithm::kCategory,
                                        "ImageRegistration not implemented for MIND descriptors"));
  }
  struct Case
  {
    char const* name;
    bool fixedDeformed;
    bool movingDescriptorsMove;
    ImageRegistration::TransformationModel model;
  };
  Case const cases[] = {
      {"plain fixed input", false, true, ImageRegistration::Linear},
      {"the other way round", false, false, ImageRegistration::Linear},
      {"deformed fixed input", true, true, ImageRegistration::Parametric},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    pair.fixed->setDeformation(c.fixedDeformed ? std::make_shared<WavyDeformation>() : nullptr, -1);
    DescriptorsRegistrationAlgorithm algorithm(*pair.fixed, *pair.moving);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    std::unique_ptr<ImageRegistration> registration = algorithm.imageRegistration(c.movingDescriptorsMove);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->transformationModel(), c.model);
    EXPECT_EQ(registration->image1(), algorithm.movingDescriptors());
    EXPECT_EQ(registration->image2(), algorithm.fixedDescriptors());
    EXPECT_EQ(registration->image2IsMoving(), !c.movingDescriptorsMove);
    EXPECT_EQ(algorithm.movingDescriptors()->name(), "moving");
    EXPECT_EQ(algorithm.fixedDescriptors()->name(), "fixed");
    EXPECT_EQ(algorithm.fixedDescriptors()->deformation(-1) != nullptr, c.fixedDeformed);
    ParametricImageRegistration* parametric = registration->parametric();
    ASSERT_TRUE(parametric);
    EXPECT_EQ(parametric->similarityMeasure(), SimilarityMeasureFactory::DP);
  }
  pair.fixed->setDeformation(nullptr, -1);
}
