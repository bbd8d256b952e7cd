// SPDX-License-Identifier: Apache-2.0
#include "../GlTestSupport.h"
#include "../ProcessingTestSupport.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/processing/MorphologicalOperationsAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Tarvonix;
using Testing::imageOf;
using Testing::setOf;
using Testing::valuesOf;

namespace MorphologicalOperationsAlgorithmTestFile
{
  namespace
  {
    using V = std::vector<double>;

    /// A w × h × s byte image that is 1 inside the box [lo, hi] (inclusive) and 0 elsewhere.
    std::unique_ptr<MemImage> box(Eigen::Vector3i const& size, Eigen::Vector3i const& lo, Eigen::Vector3i const& hi)
    {
      // Voxels outside the loops keep the value from imageOf, which the tests rely on being 0. If
      // lo exceeds hi on one axis, nothing is written and the image stays all zero. The bounds are
      // not clipped, so they must lie inside the image.
      auto image = imageOf(PixelType::UnsignedByte, size, {});
      for (int z = lo[2]; z <= hi[2]; ++z)
        for (int y = lo[1]; y <= hi[1]; ++y)
          for (int x = lo[0]; x <= hi[0]; ++x)
            image->setValueDouble(1, x, y, z);
      return image;
    }

    // Runs one operation from input into a separate image and returns that image. The clone
    // supplies an output of matching size and type. A failure is recorded with EXPECT_TRUE because
    // the fatal ASSERT macros cannot be used in a function that returns a value.
    std::unique_ptr<MemImage> processed(MemImage const& input, int mode, int size)
    {
      MorphologicalOperationsAlgorithm algorithm;
      algorithm.setOpMode(mode);
      algorithm.setOpSize(size);
      std::unique_ptr<MemImage> output = input.clone();
      EXPECT_TRUE(algorithm.processImage(input, *output));
      return output;
    }
  } // namespace

  TEST(MorphologicalOperationsAlgorithm, ErosionAndDilationUseABoxOfTheGivenRadius)
  {
    struct Case
    {
      char const* name;
      Eigen::Vector3i size;
      Eigen::Vector3i lo, hi;
      int mode;
      int radius;
      Eigen::Vector3i expectedLo, expectedHi; // expectedLo > expectedHi: all zero
    };
    using M = MorphologicalOperationsAlgorithm;
    // A radius r covers 2r + 1 voxels per axis, so eroding 1..3 by 1 leaves 2..2. Outside the
    // image counts as 0 for erosion, which is why the full row 0..3 shrinks to 1..2. Axes of
    // extent 1 are exempt: otherwise the single-slice masks here would vanish completely.
    Case const cases[] = {
        {"a 3 x 3 mask eroded by 1 keeps its centre",
         {5, 5, 1},
         {1, 1, 0},
         {3, 3, 0},
         M::Erosion,
         1,
         {2, 2, 0},
         {2, 2, 0}},
        {"a 3 x 3 mask eroded by 2 vanishes", {5, 5, 1}, {1, 1, 0}, {3, 3, 0}, M::Erosion, 2, {1, 1, 1}, {0, 0, 0}},
        {"a voxel dilated by 1 becomes a 3 x 3 square",
         {5, 5, 1},
         {2, 2, 0},
         {2, 2, 0},
         M::Dilation,
         1,
         {1, 1, 0},
         {3, 3, 0}},
        {"a voxel dilated by 2 fills the image", {5, 5, 1}, {2, 2, 0}, {2, 2, 0}, M::Dilation, 2, {0, 0, 0}, {4, 4, 0}},
        {"a cube eroded by 1 keeps its centre", {5, 5, 5}, {1, 1, 1}, {3, 3, 3}, M::Erosion, 1, {2, 2, 2}, {2, 2, 2}},
        {"a voxel dilated near the border is cut off",
         {5, 5, 5},
         {0, 4, 2},
         {0, 4, 2},
         M::Dilation,
         1,
         {0, 3, 1},
         {1, 4, 3}},
        {"a mask touching the border shrinks from it",
         {4, 1, 1},
         {0, 0, 0},
         {3, 0, 0},
         M::Erosion,
         1,
         {1, 0, 0},
         {2, 0, 0}},
        {"size 0 copies", {5, 5, 1}, {1, 1, 0}, {3, 3, 0}, M::Erosion, 0, {1, 1, 0}, {3, 3, 0}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto const input = box(c.size, c.lo, c.hi);
      // The x components alone mark an all-zero expectation; the box built for it has lo above hi,
      // so its loops write nothing.
      auto const expected = c.expectedLo[0] > c.expectedHi[0] ? box(c.size, {1, 1, 1}, {0, 0, 0})
                                                              : box(c.size, c.expectedLo, c.expectedHi);
      EXPECT_EQ(valuesOf(*processed(*input, c.mode, c.radius)), valuesOf(*expected));
    }
  }

  TEST(MorphologicalOperationsAlgorithm, GreyValuesTakeTheNeighbourhoodMaximumOrMinimum)
  {
    auto const labels = imageOf(PixelType::Short, {5, 1, 1}, {0, 3, 0, 0, 7});
    // The windows are cut off at the ends: index 2 sees 3, 0, 0 and becomes 3, while index 3 sees
    // 0, 0, 7 and becomes 7.
    EXPECT_EQ(valuesOf(*processed(*labels, MorphologicalOperationsAlgorithm::Dilation, 1)), (V{3, 3, 3, 7, 7}));
    auto const ramp = imageOf(PixelType::Float, {5, 1, 1}, {5, 4, 3, 2, 1});
    // Both ends become 0 because the missing neighbour counts as 0; index 1 takes the minimum of
    // 5, 4 and 3.
    EXPECT_EQ(valuesOf(*processed(*ramp, MorphologicalOperationsAlgorithm::Erosion, 1)), (V{0, 3, 2, 1, 0}));
    // Values are interleaved, giving the pixels (0, 9), (5, 0), (0, 0). Channel 0 dilates from 0,
    // 5, 0 to 5, 5, 5 and channel 1 from 9, 0, 0 to 9, 9, 0.
    auto const twoChannels =
        imageOf(PixelType::UnsignedByte, {3, 1, 1}, {0, 9, 5, 0, 0, 0}, Eigen::Vector3d::Ones(), 2);
    EXPECT_EQ(valuesOf(*processed(*twoChannels, MorphologicalOperationsAlgorithm::Dilation, 1)), (V{5, 9, 5, 9, 5, 0}))
        << "channels are separate";
  }

  TEST(MorphologicalOperationsAlgorithm, ProcessingInPlaceGivesTheSameResult)
  {
    auto image = box({5, 5, 1}, {1, 1, 0}, {3, 3, 0});
    MorphologicalOperationsAlgorithm algorithm;
    algorithm.setOpMode(MorphologicalOperationsAlgorithm::Erosion);
    // Input and output are the same object, so results must not be read back as input. If the 0
    // written at (1, 1) were seen when (2, 2) is computed, the centre would be lost too. The size
    // is not set, so the expected single voxel also fixes the default at 1.
    ASSERT_TRUE(algorithm.processImage(*image, *image));
    EXPECT_EQ(valuesOf(*image), valuesOf(*box({5, 5, 1}, {2, 2, 0}, {2, 2, 0})));
  }

  TEST(MorphologicalOperationsAlgorithm, TheAlgorithmWorksOnEveryFrameInPlaceOrIntoANewSet)
  {
    auto set = setOf(box({5, 5, 1}, {1, 1, 0}, {3, 3, 0}));
    // The second frame is completely filled, so the two frames have different results and a frame
    // that is skipped or processed twice shows up.
    set->add(std::shared_ptr<Image>(box({5, 5, 1}, {0, 0, 0}, {4, 4, 0})));
    set->setModality(Data::LabelMap);
    Properties parameters;
    // Settings arrive through named properties here instead of setters; the shrunken boxes below
    // show that mode 1 is erosion.
    parameters.setParam("opMode", 1);
    parameters.setParam("opSize", 1);
    AlgorithmUtils::ExecutionResult run =
        AlgorithmUtils::execute<MorphologicalOperationsAlgorithm>(DataList{set.get()}, &parameters);
    ASSERT_EQ(run.status, Algorithm::Success);
    std::unique_ptr<SharedImageSet> eroded = run.output.extractFirstImage();
    ASSERT_TRUE(eroded);
    ASSERT_EQ(eroded->size(), 2);
    // The modality set on the input has to be carried over to the new set.
    EXPECT_EQ(eroded->modality(), Data::LabelMap);
    EXPECT_EQ(valuesOf(*eroded->mem(0)), valuesOf(*box({5, 5, 1}, {2, 2, 0}, {2, 2, 0})));
    EXPECT_EQ(valuesOf(*eroded->mem(1)), valuesOf(*box({5, 5, 1}, {1, 1, 0}, {3, 3, 0})));
    EXPECT_EQ(valuesOf(*set->mem(0)), valuesOf(*box({5, 5, 1}, {1, 1, 0}, {3, 3, 0}))) << "input untouched";

    MorphologicalOperationsAlgorithm inPlace(set.get());
    inPlace.setOpMode(MorphologicalOperationsAlgorithm::Dilation);
    // A radius of 5 exceeds the largest index distance in a 5 x 5 image, so the 3 x 3 block
    // spreads to all 25 voxels.
    inPlace.setOpSize(5);
    inPlace.setInPlace(true);
    inPlace.compute();
    EXPECT_EQ(inPlace.status(), Algorithm::Success);
    // In-place results are written to the input set itself, so there is no output to take.
    EXPECT_TRUE(inPlace.takeOutput().empty());
    // The parentheses matter: V(25, 1.0) is 25 ones, whereas braces would give the two values 25
    // and 1.
    EXPECT_EQ(valuesOf(*set->mem(0)), V(25, 1.0));
  }

  TEST(MorphologicalOperationsAlgorithm, InvalidSettingsAndMismatchedOutputsAreReported)
  {
    auto const input = box({3, 3, 1}, {1, 1, 0}, {1, 1, 0});
    // Capturing has to start before the first failing call, because the records are counted at the
    // end.
    Log::ScopedCapture capture;
    MorphologicalOperationsAlgorithm algorithm;
    algorithm.setOpMode(4);
    auto output = input->clone();
    EXPECT_FALSE(algorithm.processImage(*input, *output));
    // Each bad setting is corrected before the next one is tried, so every failure has a single
    // cause.
    algorithm.setOpMode(MorphologicalOperationsAlgorithm::Erosion);
    algorithm.setOpSize(-1);
    EXPECT_FALSE(algorithm.processImage(*input, *output));
    algorithm.setOpSize(1);
    TypedImage<unsigned char> small(2, 2, 1);
    EXPECT_FALSE(algorithm.processImage(*input, small));
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput) << "no input set";
    // One record each for the unknown mode, the negative size, the output of the wrong size and
    // the absent input set.
    EXPECT_EQ(capture.sink().records().size(), 4u);
  }

  // GoogleTest requires all tests of a suite to share one fixture class, so the TEST_F cases need
  // a suite name different from that of the plain TEST cases.
  class MorphologicalOperationsGlTest : public Testing::LibGLTest
  {
  };

  TEST_F(MorphologicalOperationsGlTest, GpuMasksAreErodedIntoAnotherGpuImage)
  {
    auto const mask = box({5, 5, 1}, {1, 1, 0}, {3, 3, 0});
    GlImage const input(*mask);
    // The output is created from the descriptor alone, without the mask's pixels, so the expected
    // values have to come from the erosion.
    GlImage output(mask->descriptor());
    MorphologicalOperationsAlgorithm algorithm;
    algorithm.setOpMode(MorphologicalOperationsAlgorithm::Erosion);
    algorithm.setOpSize(1);
    ASSERT_TRUE(algorithm.processImage(input, output));
    std::unique_ptr<MemImage> const result = output.toMemImage();
    ASSERT_TRUE(result);
    EXPECT_EQ(valuesOf(*result), valuesOf(*box({5, 5, 1}, {2, 2, 0}, {2, 2, 0})));
  }

  TEST(MorphologicalOperationsAlgorithm, ImagesLargeEnoughForSeveralThreadsGiveTheSameBoxes)
  {
    Eigen::Vector3i const size(96, 80, 12);
    // The box spans x 10..60, y 20..70 and z 2..9. Radius 2 erodes x to 12..58 and dilates it to
    // 8..62, while dilated z becomes 0..11, exactly the 12 slices, so nothing is cut off.
    auto const input = box(size, {10, 20, 2}, {60, 70, 9});
    EXPECT_EQ(valuesOf(*processed(*input, MorphologicalOperationsAlgorithm::Erosion, 2)),
              valuesOf(*box(size, {12, 22, 4}, {58, 68, 7})));
    EXPECT_EQ(valuesOf(*processed(*input, MorphologicalOperationsAlgorithm::Dilation, 2)),
              valuesOf(*box(size, {8, 18, 0}, {62, 72, 11})));
  }

  TEST_F(MorphologicalOperationsGlTest, AZeroMaskRenderedOnTheGpuShrinksByTheErosionSize)
  {
    // The image is 0 around a 3 x 3 block of intensities; its zero mask eroded by 1 keeps the block's centre.
    auto pixels = box({5, 5, 1}, {1, 1, 0}, {3, 3, 0});
    // One voxel gets a different intensity from the other ones in the block, so the mask has to
    // treat 1 and 200 alike as non-zero.
    pixels->setValueDouble(200, 2, 2, 0);
    SharedImage image(std::move(pixels));
    IntensityMask const zeroMask(PixelType::UnsignedByte, 0.0);
    // This is a plain pointer obtained from image, which stays in scope for as long as the pointer
    // is used.
    GlImage const* gpuImage = image.gl();
    ASSERT_TRUE(gpuImage);
    std::unique_ptr<GlImage> const mask = zeroMask.createExplicitMaskGl(*gpuImage, false);
    ASSERT_TRUE(mask);
    GlImage eroded(mask->descriptor());
    MorphologicalOperationsAlgorithm algorithm;
    algorithm.setOpMode(MorphologicalOperationsAlgorithm::Erosion);
    algorithm.setOpSize(1);
    ASSERT_TRUE(algorithm.processImage(*mask, eroded));
    std::unique_ptr<MemImage> const result = eroded.toMemImage();
    ASSERT_TRUE(result);
    // The centre is expected to be 1 rather than 200, because the erosion works on the mask and
    // not on the intensities.
    EXPECT_EQ(valuesOf(*result), valuesOf(*box({5, 5, 1}, {2, 2, 0}, {2, 2, 0})));
  }
} // namespace MorphologicalOperationsAlgorithmTestFile
