// SPDX-License-Identifier: Apache-2.0
#include "../ProcessingTestSupport.h"
#include "../TestDeformation.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/processing/BakeDeformationAlgorithm.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace BakeDeformationAlgorithmTestFile
{
  namespace
  {
    using V = std::vector<double>;

    // Runs the deformation baking algorithm on tiny images whose resampled values can be worked
    // out by hand. Most tests start from the ramp 5, 10, 20, 30, attach a deformation to the set,
    // pass it through the helper that configures and runs the algorithm, and compare pixels, size
    // or pose of the returned set. The expected numbers follow one rule: the output at point p
    // holds the input at p plus the displacement there, and 0 where that point lies outside the
    // image. Later tests cover masks, sets with several frames, rejected inputs and a larger
    // volume.
    std::unique_ptr<SharedImageSet> ramp()
    {
      return setOf(imageOf(PixelType::Float, {4, 1, 1}, {5, 10, 20, 30}));
    }

    // Settings must be in place before computedSet receives the algorithm. The returned set is
    // owned by the caller and outlives the local algorithm; the input is only referenced, so it
    // has to live through the call.
    std::unique_ptr<SharedImageSet> baked(SharedImageSet& set, bool adjustSize = false, bool nearest = false)
    {
      BakeDeformationAlgorithm algorithm(&set);
      algorithm.setAdjustSize(adjustSize);
      algorithm.setNearestInterpolation(nearest);
      return computedSet(algorithm);
    }
  } // namespace

  // Output voxel 0 samples position 1 and gets 10, voxel 2 samples position 3 and gets 30, and
  // voxel 3 samples position 4, past the end, and gets 0. The result must carry no deformation, or
  // it would be applied a second time.
  TEST(BakeDeformationAlgorithm, ATranslationByOneVoxelMovesThePixelsByOneVoxel)
  {
    auto set = ramp();
    auto deformation = std::make_shared<TestDeformation>(Eigen::Vector3d(1, 0, 0));
    set->setDeformation(deformation);
    auto const result = baked(*set);
    ASSERT_TRUE(result);
    EXPECT_EQ(valuesOf(*result->mem()), (V{10, 20, 30, 0})) << "the deformed image shows at p what was at p + 1";
    EXPECT_EQ(result->deformation(), nullptr);
    EXPECT_EQ(result->matrix(), set->matrix());
    EXPECT_EQ(set->deformation(), deformation.get()) << "the input keeps its deformation";
    EXPECT_EQ(valuesOf(*set->mem()), (V{5, 10, 20, 30}));
  }

  // The displacement (0, 1, 0) is one step along world y, which this pose makes one step along
  // image x, so the ramp shifts exactly as in the unrotated case. Read as image coordinates, it
  // would leave the single row and sample outside the image. The offset (7, -3, 2) checks that
  // displacements are treated as directions, unaffected by the position of the image.
  TEST(BakeDeformationAlgorithm, DisplacementsAreInWorldCoordinates)
  {
    auto set = ramp();
    Eigen::Matrix4d imageToWorld = Eigen::Matrix4d::Identity();
    imageToWorld.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1; // image x runs along world y
    imageToWorld.block<3, 1>(0, 3) = Eigen::Vector3d(7, -3, 2);
    set->setMatrixToWorld(imageToWorld);
    set->setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(0, 1, 0)));
    auto const result = baked(*set);
    ASSERT_TRUE(result);
    EXPECT_EQ(valuesOf(*result->mem()), (V{10, 20, 30, 0}));
    EXPECT_TRUE(result->matrix().isApprox(set->matrix()));
  }

  // Value 5 ends up at p = -1, outside the original box, so the box gains one voxel at its low end
  // and keeps its high end. The five voxels sample positions 0 to 4 of the input; the last is
  // outside and gives 0.
  TEST(BakeDeformationAlgorithm, AdjustingTheSizeKeepsWhatTheDeformationMovesOutOfTheBox)
  {
    auto set = ramp();
    set->setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(1, 0, 0)));
    auto const result = baked(*set, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mem()->descriptor().size(), Eigen::Vector3i(5, 1, 1));
    EXPECT_EQ(valuesOf(*result->mem()), (V{5, 10, 20, 30, 0}));
    // The four voxel centres of the input lie at -1.5 to 1.5 around the origin. One more voxel on
    // the low side puts the first centre at -2.5, which shows that the added voxel is accounted
    // for in the placement and the old content has not slid.
    EXPECT_TRUE(result->get()->pixelToWorld(Eigen::Vector3d::Zero()).isApprox(Eigen::Vector3d(-2.5, 0, 0)));
  }

  // A quarter voxel separates the two modes: linear gives 0.75 · 5 + 0.25 · 10 = 6.25 in the first
  // voxel, while nearest rounds position 0.25 back to 0 and keeps 5. The last linear sample, at
  // 3.25, is still within half a voxel of the last centre, so it stays 30 instead of fading
  // towards 0.
  TEST(BakeDeformationAlgorithm, NearestInterpolationCopiesValuesInsteadOfBlendingThem)
  {
    auto set = ramp();
    set->setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(0.25, 0, 0)));
    auto const linear = baked(*set, false, false);
    auto const nearest = baked(*set, false, true);
    ASSERT_TRUE(linear && nearest);
    EXPECT_EQ(valuesOf(*linear->mem()), (V{6.25, 12.5, 22.5, 30}));
    EXPECT_EQ(valuesOf(*nearest->mem()), (V{5, 10, 20, 30}));
  }

  TEST(BakeDeformationAlgorithm, DenseFieldsAreBakedLikeAnyDeformation)
  {
    auto set = ramp();
    std::unique_ptr<GlDenseDeformation> field = GlDenseDeformation::onGridOf(*set->get());
    MemImage* pixels = field->displacementField().mem();
    // Channel 0 is the x displacement: +1 in the left half, -1 in the right. The voxels therefore
    // sample positions 1, 2, 1, 2, which hold 10, 20, 10, 20.
    for (int x = 0; x < 4; ++x)
      pixels->setValueDouble(x < 2 ? 1.0 : -1.0, x, 0, 0, 0);
    // The pixels were written straight through the memory pointer, so the shared image has to be
    // told that its memory copy changed before anything else reads the field.
    field->displacementField().setDirtyMem();
    set->setDeformation(std::move(field));
    auto const result = baked(*set);
    ASSERT_TRUE(result);
    EXPECT_EQ(valuesOf(*result->mem()), (V{10, 20, 10, 20})) << "the halves swap towards each other";
  }

  TEST(BakeDeformationAlgorithm, FramesWithoutDeformationAreCopiedAndMasksBakedWithThePixels)
  {
    auto set = ramp();
    set->add(std::shared_ptr<Image>(imageOf(PixelType::Float, {4, 1, 1}, {1, 2, 3, 4})));
    // Only frame 0 gets the deformation; frame 1 must come out with its pixels as they were, and
    // still be part of the result.
    set->setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(1, 0, 0)), 0);
    auto maskPixels = std::make_unique<TypedImage<unsigned char>>(4, 1, 1);
    maskPixels->setValue(1, 0, 0);
    maskPixels->setValue(1, 1, 0);
    set->setMask(std::make_shared<ExplicitMask>(std::move(maskPixels)), 0);
    set->setName("sequence");
    auto const result = baked(*set);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2);
    EXPECT_EQ(result->name(), "sequence");
    EXPECT_EQ(valuesOf(*result->mem(1)), (V{1, 2, 3, 4}));
    auto const* mask = dynamic_cast<ExplicitMask const*>(result->mask(0));
    ASSERT_TRUE(mask);
    // The mask 1, 1, 0, 0 moves by the same voxel as the pixels: output 0 reads mask voxel 1, and
    // output 1 reads voxel 2, which is already 0.
    EXPECT_EQ(valuesOf(*mask->maskImage().mem()), (V{1, 0, 0, 0}));
  }

  // A set without frames and a pair of sets are both turned down, so exactly one non-empty set is
  // accepted. Running the algorithm through the runner without any input reports a status instead
  // of crashing.
  TEST(BakeDeformationAlgorithm, ItNeedsOneImageSetWithFrames)
  {
    auto set = ramp();
    SharedImageSet empty;
    EXPECT_TRUE(BakeDeformationAlgorithm::createCompatible(DataList{set.get()}, nullptr));
    EXPECT_FALSE(BakeDeformationAlgorithm::createCompatible(DataList{&empty}, nullptr));
    EXPECT_FALSE(BakeDeformationAlgorithm::createCompatible(DataList{set.get(), set.get()}, nullptr));
    EXPECT_EQ(AlgorithmUtils::execute<BakeDeformationAlgorithm>(DataList{}).status, Algorithm::InvalidInput);
  }

  // The box grows by the magnitude of the displacement per axis, whatever its sign: 64 + 2, 64 + 0
  // and 16 + 1. Just the size is compared here, as the values are covered by the small images.
  TEST(BakeDeformationAlgorithm, ImagesLargeEnoughForSeveralThreadsGrowByTheDisplacement)
  {
    auto set = setOf(imageOf(PixelType::UnsignedByte, {64, 64, 16}, {}));
    set->setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(2, 0, -1)));
    auto const result = baked(*set, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mem()->descriptor().size(), Eigen::Vector3i(66, 64, 17));
  }
} // namespace BakeDeformationAlgorithmTestFile
