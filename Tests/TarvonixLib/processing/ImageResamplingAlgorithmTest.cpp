// SPDX-License-Identifier: Apache-2.0
#include "../FieldTestSupport.h"
#include "../ProcessingTestSupport.h"
#include "../TestDeformation.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/LabelDataComponent.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/ImageResamplingAlgorithm.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include "Support/LoopTeams.h"
#include "Support/ScopedThreadCount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Tarvonix;
using Testing::imageOf;
using Testing::setOf;
using Testing::valuesOf;

namespace ImageResamplingAlgorithmTestFile
{
  namespace
  {
    using V = std::vector<double>;

    /// Runs the algorithm on `set` (and `reference`) with the parameters and returns the first output set.
    std::unique_ptr<SharedImageSet> resampled(SharedImageSet& set, Properties const& parameters,
                                              SharedImageSet* reference = nullptr)
    {
      DataList data{&set};
      if (reference)
        data.add(reference);
      AlgorithmUtils::ExecutionResult result = AlgorithmUtils::execute<ImageResamplingAlgorithm>(data, &parameters);
      // A helper that returns a value cannot use the ASSERT macros, which return from a void
      // function. A failed status is only recorded here, so a test has to assert the returned
      // pointer before it reads from it.
      EXPECT_EQ(result.status, Algorithm::Success);
      return result.output.extractFirstImage();
    }

    Properties toDimensions(Eigen::Vector3i const& size)
    {
      Properties p;
      p.setParam("resamplingMode", 0);
      p.setParam("targetDimensions", size);
      return p;
    }
  } // namespace

  TEST(ImageResamplingAlgorithm, TargetDimensionsKeepTheExtentAndInterpolateLinearly)
  {
    struct Case
    {
      char const* name;
      PixelType type;
      Eigen::Vector3i size;
      double spacing;
      V input;
      Eigen::Vector3i target;
      V expected;
    };
    // Output voxel i of n lies at input position (i + 0.5) * m / n - 0.5 for m input voxels.
    // Halving four puts the samples at 0.5 and 2.5, giving 5 and 25. Doubling two puts them at
    // -0.25, 0.25, 0.75 and 1.25; the outer two lie beyond the voxel centres and take the border
    // values 0 and 20. For bytes, 0.5 becomes 1 and 2.5 becomes 3, where rounding half to even
    // would give 0 and 2.
    Case const cases[] = {
        {"a ramp halved gives the pair means", PixelType::Float, {4, 1, 1}, 1.0, {0, 10, 20, 30}, {2, 1, 1}, {5, 25}},
        {"a pair doubled clamps at the border", PixelType::Float, {2, 1, 1}, 2.0, {0, 20}, {4, 1, 1}, {0, 5, 15, 20}},
        {"integers round half away from zero",
         PixelType::UnsignedByte,
         {4, 1, 1},
         1.0,
         {0, 1, 2, 3},
         {2, 1, 1},
         {1, 3}},
        {"a cube to one voxel gives its mean",
         PixelType::Float,
         {2, 2, 2},
         1.0,
         {0, 1, 2, 3, 4, 5, 6, 7},
         {1, 1, 1},
         {3.5}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto set = setOf(imageOf(c.type, c.size, c.input, Eigen::Vector3d::Constant(c.spacing)));
      auto const result = resampled(*set, toDimensions(c.target));
      ASSERT_TRUE(result);
      MemImage const* image = result->mem();
      EXPECT_EQ(image->type(), c.type);
      EXPECT_EQ(image->descriptor().size(), c.target);
      EXPECT_TRUE(image->descriptor().extent().isApprox(set->mem()->descriptor().extent()));
      EXPECT_EQ(valuesOf(*image), c.expected);
    }
  }

  TEST(ImageResamplingAlgorithm, TargetSpacingIsMetExactlyAndSingleVoxelAxesStay)
  {
    struct Case
    {
      char const* name;
      Eigen::Vector3i size;
      Eigen::Vector3d targetSpacing;
      Eigen::Vector3i expectedSize;
      Eigen::Vector3d expectedSpacing;
    };
    // The count per axis is the extent divided by the target spacing, rounded: 4 / 3.0 = 1.33
    // gives one voxel, 4 / 0.5 gives eight. The spacing wins over the extent, so that one voxel
    // covers 3.0 and not 4. An axis with a single voxel keeps its spacing of 1.0 whatever is
    // asked, which leaves a slice a slice.
    Case const cases[] = {
        {"halving a line", {4, 1, 1}, Eigen::Vector3d::Constant(2.0), {2, 1, 1}, {2.0, 1.0, 1.0}},
        {"rounding to the nearest count", {4, 1, 1}, Eigen::Vector3d::Constant(3.0), {1, 1, 1}, {3.0, 1.0, 1.0}},
        {"a 2-D image stays 2-D", {4, 4, 1}, Eigen::Vector3d::Constant(2.0), {2, 2, 1}, {2.0, 2.0, 1.0}},
        {"per-axis spacing", {4, 4, 4}, {0.5, 2.0, 4.0}, {8, 2, 1}, {0.5, 2.0, 4.0}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto set = setOf(imageOf(PixelType::Float, c.size, {}));
      Properties p;
      p.setParam("resamplingMode", 2);
      p.setParam("targetSpacing", c.targetSpacing);
      auto const result = resampled(*set, p);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->mem()->descriptor().size(), c.expectedSize);
      EXPECT_EQ(result->mem()->spacing(), c.expectedSpacing);
    }

    auto line = setOf(imageOf(PixelType::Float, {4, 1, 1}, {0, 10, 20, 30}));
    Properties isotropic;
    isotropic.setParam("resamplingMode", 2);
    isotropic.setParam("targetSpacing", 3.0);
    auto const single = resampled(*line, isotropic);
    ASSERT_TRUE(single);
    // The single voxel's centre is the middle of the line, input position 1.5, halfway between 10
    // and 20.
    EXPECT_EQ(valuesOf(*single->mem()), (V{15})) << "a single number is an isotropic spacing; one voxel at the centre";
  }

  TEST(ImageResamplingAlgorithm, TheResampledImageKeepsItsPoseAndBoxCentre)
  {
    auto set = setOf(imageOf(PixelType::Float, {5, 4, 3}, {}, {1.0, 1.5, 2.0}));
    Eigen::Matrix4d const pose = Pose::eulerToMat({4.0, -2.0, 7.0}, {10.0, 20.0, -30.0});
    set->setMatrix(pose);
    auto const result = resampled(*set, toDimensions({2, 3, 7}));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->matrix().isApprox(pose));
    // The centre of an axis with n voxels has the index (n - 1) / 2: 5, 4, 3 voxels give (2, 1.5,
    // 1) before, and 2, 3, 7 voxels give (0.5, 1, 3) after. Both have to map to the same world
    // point.
    Eigen::Vector3d const centreBefore = set->get()->pixelToWorld(Eigen::Vector3d(2.0, 1.5, 1.0));
    Eigen::Vector3d const centreAfter = result->get()->pixelToWorld(Eigen::Vector3d(0.5, 1.0, 3.0));
    EXPECT_TRUE(centreAfter.isApprox(centreBefore, 1e-12));
  }

  TEST(ImageResamplingAlgorithm, ResamplingInPlaceChangesTheFramesAndHandsOverNothing)
  {
    auto set = setOf(imageOf(PixelType::Float, {4, 1, 1}, {0, 10, 20, 30}));
    // Held from before the run, so that the comparison at the end can tell a frame changed in
    // place from a new frame put in its position.
    std::shared_ptr<SharedImage> const frame = set->getShared(0);
    auto deformation = std::make_shared<TestDeformation>(Eigen::Vector3d(1, 0, 0));
    frame->setDeformation(deformation);
    ImageResamplingAlgorithm algorithm(set.get());
    algorithm.setTargetDimensions({2, 1, 1});
    // With this switched off the result goes into the frames of the input set and there is no new
    // set to hand over. It has to be set before `compute()`.
    algorithm.setCreateNewImage(false);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_TRUE(algorithm.takeOutput().empty());
    EXPECT_EQ(set->getShared(0), frame) << "the frame itself is changed";
    EXPECT_EQ(valuesOf(*frame->mem()), (V{5, 25}));
    EXPECT_EQ(frame->deformation(), deformation.get());
  }

  TEST(ImageResamplingAlgorithm, NewSetsKeepNameModalityTimestampsSelectionAndSharedDeformations)
  {
    auto set = setOf(imageOf(PixelType::Float, {4, 1, 1}, {0, 10, 20, 30}));
    // The second frame is the first one mirrored, so its result is {25, 5} against {5, 25}, and
    // swapped or repeated frames are noticed.
    set->add(std::shared_ptr<Image>(imageOf(PixelType::Float, {4, 1, 1}, {30, 20, 10, 0})));
    set->setName("series");
    set->setModality(Data::CT);
    set->setTimestamp(0.5, 0);
    set->setTimestamp(1.5, 1);
    set->setFocus(1);
    auto deformation = std::make_shared<TestDeformation>(Eigen::Vector3d(1, 0, 0));
    set->setDeformation(deformation, 1);

    auto const result = resampled(*set, toDimensions({2, 1, 1}));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2);
    EXPECT_EQ(result->name(), "series");
    EXPECT_EQ(result->modality(), Data::CT);
    EXPECT_EQ(result->timestamp(0), 0.5);
    EXPECT_EQ(result->timestamp(1), 1.5);
    EXPECT_EQ(result->focus(), 1);
    EXPECT_EQ(valuesOf(*result->mem(0)), (V{5, 25}));
    EXPECT_EQ(valuesOf(*result->mem(1)), (V{25, 5}));
    // Pointers are compared: the new frame refers to the same deformation object as the input's
    // frame, not to a copy of it.
    EXPECT_EQ(result->deformation(1), deformation.get());
    EXPECT_EQ(valuesOf(*set->mem(0)), (V{0, 10, 20, 30})) << "the input is untouched";
  }

  TEST(ImageResamplingAlgorithm, AReferenceGridGivesSizeSpacingAndPoseAndZeroBeyondTheInput)
  {
    // The input's voxel centres lie at x = -1.5, -0.5, 0.5 and 1.5, as the image is centred on its
    // origin. World x = 0 is then input position 1.5 and gives 15, and x = 1 is 2.5 and gives 25.
    // At x = 2 the sample sits on the edge of the box, counts as inside and takes the border value
    // 30; x = 3 is outside and gives 0.
    auto set = setOf(imageOf(PixelType::Float, {4, 1, 1}, {0, 10, 20, 30}));
    // Reference voxel centres at world x = 0, 1, 2, 3; the input's box ends at x = 2.
    auto reference = setOf(imageOf(PixelType::UnsignedByte, {4, 1, 1}, {}));
    reference->setMatrixToWorld(Testing::translation({1.5, 0.0, 0.0}));
    // No mode or target is set, so the second set alone decides the grid.
    auto const result = resampled(*set, Properties(), reference.get());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mem()->type(), PixelType::Float) << "the input's element type";
    EXPECT_TRUE(result->matrix().isApprox(reference->matrix()));
    EXPECT_EQ(valuesOf(*result->mem()), (V{15, 25, 30, 0}));
  }

  TEST(ImageResamplingAlgorithm, LabelMapsTakeTheNearestVoxel)
  {
    auto labels = [] { return setOf(imageOf(PixelType::UnsignedByte, {2, 1, 1}, {0, 10}, {2.0, 1.0, 1.0})); };
    auto byModality = labels();
    // Either mark is enough by itself: the modality here, or a label component in the set below.
    byModality->setModality(Data::LabelMap);
    auto byComponent = labels();
    byComponent->components().add(std::make_unique<LabelDataComponent>());
    auto intensities = labels();
    for (auto* set : {byModality.get(), byComponent.get()})
    {
      // The outputs lie at input positions -0.25, 0.25, 0.75 and 1.25, whose nearest voxels are 0,
      // 0, 1 and 1.
      auto const result = resampled(*set, toDimensions({4, 1, 1}));
      ASSERT_TRUE(result);
      EXPECT_EQ(valuesOf(*result->mem()), (V{0, 0, 10, 10}));
    }
    // The positions are the same, but interpolated: 2.5 and 7.5 round to 3 and 8, values that are
    // no labels of the input.
    auto const linear = resampled(*intensities, toDimensions({4, 1, 1}));
    ASSERT_TRUE(linear);
    EXPECT_EQ(valuesOf(*linear->mem()), (V{0, 3, 8, 10}));

    ImageResamplingAlgorithm algorithm(intensities.get());
    algorithm.setTargetDimensions({4, 1, 1});
    // `processImage` gets a single image without its set, so the label mark has to come with the
    // list passed in. The image belongs to the unmarked set, yet this component makes it take the
    // nearest voxel.
    DataComponentList components;
    components.add(std::make_unique<LabelDataComponent>());
    auto const single = algorithm.processImage(*intensities->get(), components);
    ASSERT_TRUE(single);
    EXPECT_EQ(valuesOf(*single->mem()), (V{0, 0, 10, 10}));
    EXPECT_EQ(valuesOf(*intensities->mem()), (V{0, 10})) << "processImage leaves the image alone";
  }

  TEST(ImageResamplingAlgorithm, ExplicitMasksAreResampledWithTheImageAndOtherMasksShared)
  {
    auto set = setOf(imageOf(PixelType::Float, {4, 1, 1}, {0, 10, 20, 30}));
    // The mask covers the first two voxels. Halved, output voxel 0 draws on input voxels 0 and 1
    // and stays inside, while voxel 1 draws on 2 and 3 and stays outside.
    auto maskPixels = std::make_unique<TypedImage<unsigned char>>(4, 1, 1);
    maskPixels->setValue(1, 0, 0);
    maskPixels->setValue(1, 1, 0);
    set->setMask(std::make_shared<ExplicitMask>(std::move(maskPixels)), 0);
    auto const result = resampled(*set, toDimensions({2, 1, 1}));
    ASSERT_TRUE(result);
    auto const* mask = dynamic_cast<ExplicitMask const*>(result->mask(0));
    ASSERT_TRUE(mask);
    EXPECT_EQ(valuesOf(*mask->maskImage().mem()), (V{1, 0}));

    // An intensity mask is built from a pixel type and a value, with no grid that would have to
    // follow the image. The output therefore refers to the very same object.
    auto intensityMask = std::make_shared<IntensityMask>(PixelType::Float, 0.0);
    set->setMask(intensityMask, 0);
    auto const shared = resampled(*set, toDimensions({2, 1, 1}));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->mask(0), intensityMask.get());
  }

  TEST(ImageResamplingAlgorithm, KeepingZeroValuesStopsTheZeroBorderFromBleedingIn)
  {
    auto set = setOf(imageOf(PixelType::Float, {3, 1, 1}, {0, 20, 40}, {2.0, 1.0, 1.0}));
    Properties p = toDimensions({6, 1, 1});
    auto const plain = resampled(*set, p);
    p.setParam("keepZeroValues", true);
    auto const kept = resampled(*set, p);
    ASSERT_TRUE(plain && kept);
    // The outputs lie at -0.25, 0.25, 0.75, 1.25, 1.75 and 2.25. Plain interpolation mixes the
    // zero voxel into the second and third, giving 5 and 15. With zeros kept, position 0.25 is
    // nearest to the zero voxel and stays 0, and 0.75 is nearest to 20 and takes it unmixed. From
    // 1.25 on no zero is involved and both runs agree.
    EXPECT_EQ(valuesOf(*plain->mem()), (V{0, 5, 15, 25, 35, 40}));
    EXPECT_EQ(valuesOf(*kept->mem()), (V{0, 0, 20, 25, 35, 40}));
  }

  TEST(ImageResamplingAlgorithm, WithoutSettingsTheImageIsCopiedUnchanged)
  {
    // Negative values and a spacing of 0.7 would show a detour through another type or a
    // recomputed grid, as descriptor and pixels are compared exactly.
    auto set = setOf(imageOf(PixelType::Short, {3, 2, 1}, {1, -2, 3, -4, 5, -6}, {0.5, 0.7, 1.0}));
    auto const result = resampled(*set, Properties());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mem()->descriptor(), set->mem()->descriptor());
    EXPECT_EQ(valuesOf(*result->mem()), valuesOf(*set->mem()));
  }

  TEST(ImageResamplingAlgorithm, ItSuitsOneOrTwoImageSetsWithFrames)
  {
    auto a = setOf(imageOf(PixelType::Float, {2, 1, 1}, {}));
    auto b = setOf(imageOf(PixelType::Float, {2, 1, 1}, {}));
    auto c = setOf(imageOf(PixelType::Float, {2, 1, 1}, {}));
    SharedImageSet empty;
    struct Case
    {
      char const* name;
      DataList data;
      bool compatible;
    };
    Case const cases[] = {
        {"nothing", DataList{}, false},
        {"one set", DataList{a.get()}, true},
        {"input and reference", DataList{a.get(), b.get()}, true},
        {"three sets", DataList{a.get(), b.get(), c.get()}, false},
        {"a set without frames", DataList{&empty}, false},
    };
    for (Case const& k : cases)
    {
      SCOPED_TRACE(k.name);
      // A null second argument asks only for the answer; there is nowhere to put an algorithm.
      EXPECT_EQ(ImageResamplingAlgorithm::createCompatible(k.data, nullptr), k.compatible);
    }
  }

  TEST(ImageResamplingAlgorithm, InvalidSettingsAreReportedAndChangeNothing)
  {
    auto set = setOf(imageOf(PixelType::Float, {4, 1, 1}, {0, 10, 20, 30}));
    struct Case
    {
      char const* name;
      Properties parameters;
    };
    // Each case breaks one setting: an axis without voxels, a mode this algorithm does not take,
    // and a spacing below zero.
    Properties zeroSize = toDimensions({0, 1, 1});
    Properties unknownMode;
    unknownMode.setParam("resamplingMode", 1);
    Properties negativeSpacing;
    negativeSpacing.setParam("resamplingMode", 2);
    negativeSpacing.setParam("targetSpacing", -1.0);
    for (Case const& c :
         {Case{"zero size", zeroSize}, Case{"unknown mode", unknownMode}, Case{"negative spacing", negativeSpacing}})
    {
      SCOPED_TRACE(c.name);
      // A new capture per case keeps the record count below to that of a single run.
      Log::ScopedCapture capture;
      AlgorithmUtils::ExecutionResult result =
          AlgorithmUtils::execute<ImageResamplingAlgorithm>(DataList{set.get()}, &c.parameters);
      EXPECT_EQ(result.status, Algorithm::InvalidInput);
      EXPECT_TRUE(result.output.empty());
      EXPECT_EQ(capture.sink().records().size(), 2u) << "the algorithm's report and the runner's";
      EXPECT_TRUE(capture.sink().contains(Log::Error, "AlgorithmUtils",
                                          "Execution of algorithm failed, returned status code: 2"));
    }
    EXPECT_EQ(valuesOf(*set->mem()), (V{0, 10, 20, 30}));
  }

  TEST(ImageResamplingAlgorithm, ImagesLargeEnoughForSeveralThreadsGiveTheExactLinearAnswer)
  {
    Eigen::Vector3i const size(64, 64, 16);
    // Filled with x running fastest, then y, then z. Linear interpolation reproduces a linear
    // function of the position, so the expected value is known at each voxel without a second
    // implementation.
    V ramp;
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x)
          ramp.push_back(x + 2.0 * y + 3.0 * z);
    auto set = setOf(imageOf(PixelType::Float, size, ramp));
    auto const result = resampled(*set, toDimensions({32, 32, 8}));
    ASSERT_TRUE(result);
    MemImage const& image = *result->mem();
    int wrong = 0;
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
        {
          // Output voxel i lies at input position 2i + 0.5, where the ramp is exact under linear interpolation.
          double const expected = (2 * x + 0.5) + 2.0 * (2 * y + 0.5) + 3.0 * (2 * z + 0.5);
          // Values reach about 231, where neighbouring floats are 1.5e-5 apart, so the tolerance
          // covers the storage. The last output voxel along x lies at 62.5, before the last input
          // centre at 63, so no sample is clamped at the border.
          if (std::abs(image.valueDouble(x, y, z) - expected) > 1e-4)
            ++wrong;
        }
    EXPECT_EQ(wrong, 0);
  }

  TEST(ImageSampling, AParallelLoopTakesAThreadPerShareOfItsWorkUpToTheLoopsOwnCount)
  {
    struct Case
    {
      char const* work;
      long long elements;
      int loopsOwn;
      int threads;
    };
    long long const share = ImageSampling::kElementsPerThread;
    // The count is the elements divided by the share, rounded down and held between 1 and the
    // loops' own count. With a share of 131072, the coarse level's 902629 elements are 6.9 shares,
    // held at 4, and the brain volume's 7109137 are 54, held at 4 or 8.
    Case const cases[] = {
        {"nothing", 0, 4, 1},
        {"a negative count", -5, 4, 1},
        {"a brain slice, 181 x 217", 181LL * 217, 4, 1},
        {"just short of two shares", 2 * share - 1, 4, 1},
        {"two shares", 2 * share, 4, 2},
        {"a coarse level, 91 x 109 x 91", 91LL * 109 * 91, 4, 4},
        {"a brain volume, 181 x 217 x 181", 181LL * 217 * 181, 4, 4},
        {"a brain volume on eight", 181LL * 217 * 181, 8, 8},
        {"a brain volume where the loops have one", 181LL * 217 * 181, 1, 1},
    };
    for (Case const& c : cases)
    {
      Testing::ScopedThreadCount const loops(c.loopsOwn);
      EXPECT_EQ(ImageSampling::loopThreads(c.elements), c.threads) << c.work << " on " << c.loopsOwn;
    }
  }

  TEST(ImageSampling, ALoopWhoseElementsWeighMoreOrLessThanALightOneTakesTheThreadsOfTheirLightElements)
  {
    struct Case
    {
      char const* work;
      long long elements;
      double weight;
      int threads;
    };
    long long const share = ImageSampling::kElementsPerThread;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // Elements times weight is the work that is divided into shares: 39277 * 12 = 471324 is 3.6
    // shares and gives 3 threads, 7109137 * 0.05 = 355457 is 2.7 and gives 2. The weight that is
    // not a number needs its own case, because ordered comparisons with it are false and a bound
    // may let it through.
    Case const cases[] = {
        {"a brain slice of elements worth 12 light ones", 181LL * 217, 12.0, 3},
        {"a quarter of a share, each worth 4", share / 4, 4.0, 1},
        {"half a share, each worth 4", share / 2, 4.0, 2},
        {"a histogram's cells, each a 20th", 256LL * 256 * 8, 0.05, 1},
        {"a brain volume of cells, each a 20th", 181LL * 217 * 181, 0.05, 2},
        {"three shares at weight 1", 3 * share, 1.0, 3},
        {"work that weighs nothing", 181LL * 217 * 181, 0.0, 1},
        {"a weight that is not a number", 181LL * 217 * 181, nan, 1},
        {"a brain volume of heavy elements", 181LL * 217 * 181, 50.0, 4},
    };
    for (Case const& c : cases)
    {
      Testing::ScopedThreadCount const loops(4);
      EXPECT_EQ(ImageSampling::loopThreads(c.elements, c.weight), c.threads) << c.work;
    }
  }

  TEST(ImageSampling, AResamplingRunsItsRowsOnAThreadPer131072ElementsUpToTheLoopsOwnCount)
  {
    // The team as the loop has it: the deformation the resampling samples through is asked once per voxel, from the
    // threads of the loop over the rows. Elements are voxels times channels.
    struct Case
    {
      char const* grid;
      Eigen::Vector3i size;
      int channels;
      int loopsOwn;
      int threads;
    };
    // A share is 131072 elements: 65536 is half of one and still gets a thread, 262144 is two, and
    // three channels turn the same voxels into six. Twelve shares stop at the eight threads the
    // loops have.
    Case const cases[] = {
        {"a slice of 256 x 256 (65536 elements)", {256, 256, 1}, 1, 8, 1},
        {"64 x 64 x 64 (262144 elements)", {64, 64, 64}, 1, 8, 2},
        {"64 x 64 x 64 of three channels (786432 elements)", {64, 64, 64}, 3, 8, 6},
        {"128 x 128 x 64 (1048576 elements)", {128, 128, 64}, 1, 8, 8},
        {"128 x 128 x 96 (twelve shares)", {128, 128, 96}, 1, 8, 8},
        {"128 x 128 x 64 where the loops have three", {128, 128, 64}, 1, 3, 3},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.grid);
      auto const source = TypedImage<float>::create(c.size.x(), c.size.y(), c.size.z(), c.channels);
      auto const target = TypedImage<float>::create(c.size.x(), c.size.y(), c.size.z(), c.channels);
      source->fill(0.0f);
      Testing::LoopTeams teams;
      // The zero displacement leaves the sampling positions alone; the deformation only records
      // the team at each query. It refers to `teams`, which is declared first so that it lives
      // longer.
      Testing::FunctionDeformation const seen(
          [&teams](Eigen::Vector3d const&)
          {
            teams.see();
            return Eigen::Vector3d::Zero();
          });
      Testing::ScopedThreadCount const loops(c.loopsOwn);
      ASSERT_TRUE(ImageSampling::resample(*source, Eigen::Matrix4d::Identity(), *target, Eigen::Matrix4d::Identity(),
                                          ImageSampling::Options{}, &seen));
      // Smallest and largest agree only if the queries all saw the same team size.
      EXPECT_EQ(teams.smallest(), c.threads);
      EXPECT_EQ(teams.largest(), c.threads);
    }
  }
} // namespace ImageResamplingAlgorithmTestFile
