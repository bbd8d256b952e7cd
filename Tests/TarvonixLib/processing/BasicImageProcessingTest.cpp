// SPDX-License-Identifier: Apache-2.0
#include "../ProcessingTestSupport.h"
#include "../TestDeformation.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/processing/BasicImageProcessing.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Tarvonix;
using Testing::imageOf;
using Testing::setOf;
using Testing::valuesOf;

namespace BasicImageProcessingTestFile
{
  namespace
  {
    using V = std::vector<double>;
  } // namespace

  // Covers an algorithm that applies one of several simple operations, picked by a mode, to the
  // frames of an image set: normalising, flipping, converting to float, mapping a range and
  // resizing. Settings are made first, through setters or a parameter tree, then compute runs and
  // the status is read. Depending on the create-new setting, the result is either a separate set
  // taken from the output or new pixels inside the input's own frames, with an empty output. The
  // tests check both routes, the attributes that travel along, and the refusal of invalid
  // settings.
  TEST(BasicImageProcessing, NormalisationMapsEachFrameOntoZeroToOneAsFloat)
  {
    auto set = setOf(imageOf(PixelType::UnsignedByte, {3, 1, 1}, {10, 20, 30}));
    // The second frame has another type and a negative minimum. Frame 0 maps as (v - 10) / 20 and
    // this one uses its own minimum and maximum, so both reach 0, 0.5, 1; one range shared by the
    // set would not give that.
    auto second = imageOf(PixelType::Short, {3, 1, 1}, {-4, 0, 4});
    second->setShiftAndScale(1.0, 2.0); // the mapping does not depend on how values are stored
    set->add(std::move(second));
    set->setName("us");
    Eigen::Matrix4d const pose = Pose::eulerToMat({1.0, 2.0, 3.0}, {0.0, 0.0, 45.0});
    // Set after both frames are in, since the pose is expected on each of them below.
    set->setMatrix(pose);
    auto mask = std::make_shared<IntensityMask>(PixelType::UnsignedByte, 0.0);
    auto deformation = std::make_shared<TestDeformation>(Eigen::Vector3d(1, 0, 0));
    set->setMask(mask, 0);
    set->setDeformation(deformation, 0);

    BasicImageProcessing algorithm(set.get());
    algorithm.setMode(BasicImageProcessing::Normalize);
    algorithm.setCreateNew(true);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    std::unique_ptr<SharedImageSet> result = algorithm.takeOutput().extractFirstImage();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2);
    EXPECT_EQ(result->name(), "us");
    for (int i = 0; i < 2; ++i)
    {
      SCOPED_TRACE(i);
      MemImage const* image = result->mem(i);
      EXPECT_EQ(image->type(), PixelType::Float);
      // The float pixels hold the normalised values directly, so shift and scale have to be
      // neutral; carrying over the 1 and 2 of the second frame would distort them when read back.
      EXPECT_EQ(image->descriptor().shift, 0.0);
      EXPECT_EQ(image->descriptor().scale, 1.0);
      EXPECT_EQ(valuesOf(*image), (V{0, 0.5, 1}));
      EXPECT_TRUE(result->matrix(i).isApprox(pose));
    }
    // Pointer equality: mask and deformation are shared between input and result, not copied, so a
    // later change to either object shows in both sets.
    EXPECT_EQ(result->mask(0), mask.get());
    EXPECT_EQ(result->deformation(0), deformation.get());
    EXPECT_EQ(valuesOf(*set->mem(0)), (V{10, 20, 30})) << "the input is untouched";
  }

  // No mode is set, so this also fixes normalising as the default. The frames differ in type and
  // size to show that each is handled by itself.
  TEST(BasicImageProcessing, NormalisationInPlaceReplacesThePixelsOfTheFrames)
  {
    auto set = setOf(imageOf(PixelType::UnsignedShort, {4, 1, 1}, {7, 7, 7, 7}));
    set->add(std::shared_ptr<Image>(imageOf(PixelType::Float, {2, 1, 1}, {-1, 3})));
    // Held on to so that the test can tell a replaced frame from a frame with replaced pixels.
    // Others may hold the same shared image, and they have to see the new pixels.
    std::shared_ptr<SharedImage> const frame = set->getShared(0);
    BasicImageProcessing algorithm(set.get());
    algorithm.setCreateNew(false);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_TRUE(algorithm.takeOutput().empty());
    EXPECT_EQ(set->getShared(0), frame);
    EXPECT_EQ(frame->mem()->type(), PixelType::Float);
    // Minimum and maximum are both 7, so dividing by the range would divide by zero; such a frame
    // has to give zeros instead.
    EXPECT_EQ(valuesOf(*frame->mem()), (V{0, 0, 0, 0})) << "a constant frame becomes 0";
    // The range runs from -1 to 3, so the two pixels become 0 and 1.
    EXPECT_EQ(valuesOf(*set->mem(1)), (V{0, 1}));
  }

  // Axis 0 reverses each row, 0 1 2 to 2 1 0; axis 1 swaps the two rows. The pose stays as it was,
  // because the mirroring happens in the pixels alone.
  TEST(BasicImageProcessing, FlippingMirrorsAlongTheChosenAxisAndKeepsThePose)
  {
    struct Case
    {
      int axis;
      V pixels;
      V mask;
    };
    for (Case const& c :
         {Case{0, {2, 1, 0, 5, 4, 3}, {0, 0, 1, 0, 0, 0}}, Case{1, {3, 4, 5, 0, 1, 2}, {0, 0, 0, 1, 0, 0}}})
    {
      SCOPED_TRACE(c.axis);
      auto set = setOf(imageOf(PixelType::Short, {3, 2, 1}, {0, 1, 2, 3, 4, 5}));
      Eigen::Matrix4d const pose = Pose::eulerToMat({5.0, 0.0, 0.0}, {0.0, 30.0, 0.0});
      set->setMatrix(pose);
      auto maskPixels = std::make_unique<TypedImage<unsigned char>>(3, 2, 1);
      // One marked corner is enough to follow the mask: flipping along x takes it from index 0 to
      // 2, and along y to index 3, the start of the second row. A mask left unflipped would cover
      // the wrong pixels.
      maskPixels->setValue(1, 0, 0);
      set->setMask(std::make_shared<ExplicitMask>(std::move(maskPixels)), 0);

      Properties parameters;
      parameters.setParam("createNew", true);
      parameters.setParam("mode", 2);
      parameters.setParam("flip", c.axis);
      // This goes through the runner, so it also checks that mode, axis and create-new are read
      // from the parameter tree under these names.
      AlgorithmUtils::ExecutionResult run =
          AlgorithmUtils::execute<BasicImageProcessing>(DataList{set.get()}, &parameters);
      ASSERT_EQ(run.status, Algorithm::Success);
      std::unique_ptr<SharedImageSet> mirrored = run.output.extractFirstImage();
      ASSERT_TRUE(mirrored);
      EXPECT_EQ(mirrored->mem()->type(), PixelType::Short);
      EXPECT_EQ(valuesOf(*mirrored->mem()), c.pixels);
      EXPECT_TRUE(mirrored->matrix().isApprox(pose));
      auto const* mask = dynamic_cast<ExplicitMask const*>(mirrored->mask());
      ASSERT_TRUE(mask);
      EXPECT_EQ(valuesOf(*mask->maskImage().mem()), c.mask);
    }
  }

  // An unknown mode and an axis beyond the three of an image each end in InvalidInput with no
  // output. compute is called directly here, so a single message is expected, the algorithm's own.
  TEST(BasicImageProcessing, UnsupportedOperationsAndAxesAreReported)
  {
    auto set = setOf(imageOf(PixelType::Float, {2, 1, 1}, {1, 2}));
    struct Case
    {
      char const* name;
      int mode;
      int flip;
    };
    for (Case const& c : {Case{"operation 13", 13, 0}, Case{"flip axis 3", 2, 3}})
    {
      SCOPED_TRACE(c.name);
      Log::ScopedCapture capture;
      BasicImageProcessing algorithm(set.get());
      algorithm.setMode(c.mode);
      algorithm.setFlipAxis(c.flip);
      algorithm.compute();
      EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
      EXPECT_TRUE(algorithm.takeOutput().empty());
      EXPECT_EQ(capture.sink().records().size(), 1u);
    }
    // Checked after both failures: a refused operation must leave the input's pixels alone.
    EXPECT_EQ(valuesOf(*set->mem()), (V{1, 2}));
  }

  // Range mapping is (v - a) / (b - a) on the original values, not the stored ones. For [5, 20]
  // the value 10 gives 5 / 15 = 1/3; for [0, 10] the value 20 gives 2, outside [0, 1], and is
  // kept.
  TEST(BasicImageProcessing, FloatConversionAndRangeMappingWorkOnOriginalValuesInPlace)
  {
    struct Case
    {
      char const* name;
      int mode;
      double a;
      double b;
      V expected;
    };
    // Stored 10, 20, 40 with shift 0 and scale 2 are the values 5, 10, 20.
    Case const cases[] = {
        {"float conversion", BasicImageProcessing::ConvertToFloat, 0.0, 1.0, {5, 10, 20}},
        {"[5, 20] onto [0, 1]", BasicImageProcessing::MapRange, 5.0, 20.0, {0, 1.0 / 3.0, 1}},
        {"[0, 10] onto [0, 1], nothing clamped", BasicImageProcessing::MapRange, 0.0, 10.0, {0.5, 1, 2}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto image = imageOf(PixelType::UnsignedShort, {3, 1, 1}, {10, 20, 40});
      // Set before the image goes into the set; without it the stored numbers would equal the
      // values and the test could not tell which of the two the algorithm uses.
      image->setShiftAndScale(0.0, 2.0);
      auto set = setOf(std::move(image));
      BasicImageProcessing algorithm(set.get());
      algorithm.setCreateNew(false);
      algorithm.setMode(c.mode);
      algorithm.setRange(c.a, c.b);
      algorithm.compute();
      ASSERT_EQ(algorithm.status(), Algorithm::Success);
      EXPECT_EQ(set->mem()->type(), PixelType::Float);
      V const values = valuesOf(*set->mem());
      ASSERT_EQ(values.size(), c.expected.size());
      for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(values[i], c.expected[i], 1e-6);
    }

    auto set = setOf(imageOf(PixelType::Float, {2, 1, 1}, {1, 2}));
    BasicImageProcessing empty(set.get());
    empty.setMode(BasicImageProcessing::MapRange);
    // A range of zero width would make b - a the divisor 0, so it is refused with one message.
    empty.setRange(3.0, 3.0);
    Log::ScopedCapture capture;
    empty.compute();
    EXPECT_EQ(empty.status(), Algorithm::InvalidInput);
    EXPECT_EQ(capture.sink().records().size(), 1u);
  }

  // The image stays centred on its pose in both cases, which is why the pose must not change. With
  // the flag, 8 mm over 4 pixels gives 2 mm spacing; without it the spacing stays 1 mm and the
  // outer pixels are cut off.
  TEST(BasicImageProcessing, ResizingKeepsThePhysicalExtentWithTheFlagAndTheSpacingWithout)
  {
    // A ramp along x over 8 pixels of 1 mm; resized to 4 pixels it keeps its values where the new centres fall.
    auto image = imageOf(PixelType::Float, {8, 2, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7});
    auto set = setOf(std::move(image));
    Eigen::Matrix4d const pose = Pose::eulerToMat({1.0, 2.0, 3.0}, {0.0, 0.0, 30.0});
    set->setMatrix(pose);
    struct Case
    {
      int flag;
      Eigen::Vector3d spacing;
      V firstRow;
    };
    // The old centres lie at -3.5 to 3.5 mm. With 2 mm spacing the new ones are at -3, -1, 1, 3
    // and fall between two old pixels, giving 0.5, 2.5, 4.5, 6.5. With 1 mm they are at -1.5 to
    // 1.5 and hit the old pixels 2 to 5 exactly.
    for (Case const& c : {Case{1, {2.0, 1.0, 1.0}, {0.5, 2.5, 4.5, 6.5}}, Case{0, {1.0, 1.0, 1.0}, {2, 3, 4, 5}}})
    {
      SCOPED_TRACE(c.flag);
      BasicImageProcessing algorithm(set.get());
      algorithm.setMode(BasicImageProcessing::Resize);
      algorithm.setSize(4, 2);
      algorithm.setFlag(c.flag);
      algorithm.compute();
      ASSERT_EQ(algorithm.status(), Algorithm::Success);
      std::unique_ptr<SharedImageSet> result = algorithm.takeOutput().extractFirstImage();
      ASSERT_TRUE(result);
      ImageDescriptor const& d = result->get()->descriptor();
      EXPECT_EQ(d.size(), Eigen::Vector3i(4, 2, 1));
      EXPECT_TRUE(d.spacing.isApprox(c.spacing));
      EXPECT_TRUE(result->matrix().isApprox(pose));
      for (int x = 0; x < 4; ++x)
        EXPECT_NEAR(result->mem()->valueDouble(x, 0, 0), c.firstRow[static_cast<std::size_t>(x)], 1e-5);
    }
  }
} // namespace BasicImageProcessingTestFile
