// SPDX-License-Identifier: Apache-2.0
#include "../ProcessingTestSupport.h"
#include "../TestDeformation.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/processing/BasicImageProcessing.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/Pose.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Tarvonix;
using Testing::imageOf;
using Testing::setOf;
using Testing::valuesOf;

namespace
{
  using V = std::vector<double>;
} // namespace

TEST(BasicImageProcessing, NormalisationMapsEachFrameOntoZeroToOneAsFloat)
{
  auto set = setOf(imageOf(PixelType::UnsignedByte, {3, 1, 1}, {10, 20, 30}));
  auto second = imageOf(PixelType::Short, {3, 1, 1}, {-4, 0, 4});
  second->setShiftAndScale(1.0, 2.0); // the mapping does not depend on how values are stored
  set->add(std::move(second));
  set->setName("us");
  Eigen::Matrix4d const pose = Pose::eulerToMat({1.0, 2.0, 3.0}, {0.0, 0.0, 45.0});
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
    EXPECT_EQ(image->descriptor().shift, 0.0);
    EXPECT_EQ(image->descriptor().scale, 1.0);
    EXPECT_EQ(valuesOf(*image), (V{0, 0.5, 1}));
    EXPECT_TRUE(result->matrix(i).isApprox(pose));
  }
  EXPECT_EQ(result->mask(0), mask.get());
  EXPECT_EQ(result->deformation(0), deformation.get());
  EXPECT_EQ(valuesOf(*set->mem(0)), (V{10, 20, 30})) << "the input is untouched";
}

TEST(BasicImageProcessing, NormalisationInPlaceReplacesThePixelsOfTheFrames)
{
  auto set = setOf(imageOf(PixelType::UnsignedShort, {4, 1, 1}, {7, 7, 7, 7}));
  set->add(std::shared_ptr<Image>(imageOf(PixelType::Float, {2, 1, 1}, {-1, 3})));
  std::shared_ptr<SharedImage> const frame = set->getShared(0);
  BasicImageProcessing algorithm(set.get());
  algorithm.setCreateNew(false);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_TRUE(algorithm.takeOutput().empty());
  EXPECT_EQ(set->getShared(0), frame);
  EXPECT_EQ(frame->mem()->type(), PixelType::Float);
  EXPECT_EQ(valuesOf(*frame->mem()), (V{0, 0, 0, 0})) << "a constant frame becomes 0";
  EXPECT_EQ(valuesOf(*set->mem(1)), (V{0, 1}));
}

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
    maskPixels->setValue(1, 0, 0);
    set->setMask(std::make_shared<ExplicitMask>(std::move(maskPixels)), 0);

    Properties parameters;
    parameters.setParam("createNew", true);
    parameters.setParam("mode", 2);
    parameters.setParam("flip", c.axis);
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

TEST(BasicImageProcessing, UnsupportedOperationsAndAxesAreReported)
{
  auto set = setOf(imageOf(PixelType::Float, {2, 1, 1}, {1, 2}));
  struct Case
  {
    char const* name;
    int mode;
    int flip;
  };
  for (Case const& c : {Case{"operation 17", 17, 0}, Case{"flip axis 3", 2, 3}})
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
  EXPECT_EQ(valuesOf(*set->mem()), (V{1, 2}));
}
