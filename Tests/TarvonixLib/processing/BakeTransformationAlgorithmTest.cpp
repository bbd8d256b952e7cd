// SPDX-License-Identifier: Apache-2.0
#include "../ProcessingTestSupport.h"
#include "../TestDeformation.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/processing/BakeTransformationAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace BakeTransformationAlgorithmTestFile
{
  namespace
  {
    using V = std::vector<double>;

    // Checks the algorithm that resamples an image so that its rotation disappears from the pose
    // and goes into the pixels. Each test gives a small image a pose, runs it through the helper
    // or the parameter-driven runner, and compares size, spacing, pose and pixels of the result.
    // The output grid is aligned with the world axes and large enough to hold the turned image, so
    // its corners can fall outside the input; wrapping mode and border values decide what they
    // contain. A deformation on the input is resolved in the same pass.
    std::unique_ptr<SharedImageSet> baked(SharedImageSet& set, GLenum wrapping = GL_CLAMP_TO_BORDER,
                                          std::optional<std::pair<double, double>> border = std::nullopt)
    {
      BakeTransformationAlgorithm algorithm(&set);
      algorithm.setSamplerWrapping(wrapping);
      algorithm.setBorderValues(border);
      return computedSet(algorithm);
    }

    // Homogeneous rotation about z, counterclockwise for positive angles. At 90 degrees the cosine
    // is a tiny non-zero number rather than 0, so comparisons of turned geometry need a tolerance.
    Eigen::Matrix4d rotationZ(double degrees)
    {
      double const a = degrees * std::numbers::pi / 180.0;
      Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
      m.topLeftCorner<2, 2>() << std::cos(a), -std::sin(a), std::sin(a), std::cos(a);
      return m;
    }
  } // namespace

  // With no rotation there is nothing to resample, so size, spacing and pixels must survive
  // exactly and the translation stays in the pose. The pose is set as image-to-world but matrix()
  // returns the opposite direction, which is why the expected offsets have their signs reversed.
  TEST(BakeTransformationAlgorithm, AlignedImagesKeepTheirPixelsAndAPureTranslation)
  {
    auto set = setOf(imageOf(PixelType::Short, {3, 2, 1}, {0, 1, 2, 3, 4, 5}, {0.5, 2.0, 3.0}));
    set->setMatrixToWorld(Testing::translation({10, -4, 1}));
    auto const result = baked(*set);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mem()->descriptor().size(), Eigen::Vector3i(3, 2, 1));
    EXPECT_EQ(result->mem()->spacing(), Eigen::Vector3d(0.5, 2.0, 3.0));
    EXPECT_EQ(valuesOf(*result->mem()), (V{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(result->matrix().isApprox(Testing::translation({-10, 4, -1})));
  }

  TEST(BakeTransformationAlgorithm, AQuarterTurnPermutesAxesSpacingsAndPixels)
  {
    // Short pixels: the turned voxel centres meet the old ones up to rounding in the cosines, which rounding to
    // integers removes.
    auto set = setOf(imageOf(PixelType::Short, {3, 2, 1}, {0, 1, 2, 3, 4, 5}, {1.0, 2.0, 1.0}));
    set->setMatrixToWorld(rotationZ(90.0)); // image x runs along world y, image y along world -x
    auto const result = baked(*set);
    ASSERT_TRUE(result);
    MemImage const& image = *result->mem();
    // Image x now runs along world y, so the 3 × 2 grid becomes 2 × 3 and the spacings 1 and 2
    // trade places with it.
    EXPECT_EQ(image.descriptor().size(), Eigen::Vector3i(2, 3, 1));
    EXPECT_TRUE(image.spacing().isApprox(Eigen::Vector3d(2.0, 1.0, 1.0)));
    Eigen::Matrix3d const axes = result->matrix().topLeftCorner<3, 3>();
    EXPECT_TRUE(axes.isIdentity(1e-12)) << "world-aligned";
    // World x is the negated image y, so the lowest output column comes from image row 1 and the
    // next from row 0. The first output row is image column 0 read that way, 3 then 0, followed by
    // 4, 1 and 5, 2.
    EXPECT_EQ(valuesOf(image), (V{3, 0, 4, 1, 5, 2}));
  }

  TEST(BakeTransformationAlgorithm, TheWrappingDecidesWhatTheCornersOfARotatedImageHold)
  {
    // Two channels of 16 pixels each need 32 ones. The constant content makes any other value in
    // the result come from the border handling.
    auto set = setOf(imageOf(PixelType::Float, {4, 4, 1}, V(32, 1.0), Eigen::Vector3d::Ones(), 2));
    set->setMatrixToWorld(rotationZ(45.0));
    struct Case
    {
      char const* name;
      GLenum wrapping;
      std::optional<std::pair<double, double>> border;
      V corner;
    };
    Case const cases[] = {
        {"clamp to edge continues the image", GL_CLAMP_TO_EDGE, std::nullopt, {1, 1}},
        {"clamp to border is 0 by default", GL_CLAMP_TO_BORDER, std::nullopt, {0, 0}},
        {"clamp to border with a pair of values", GL_CLAMP_TO_BORDER, std::pair(7.0, 9.0), {7, 9}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto const result = baked(*set, c.wrapping, c.border);
      ASSERT_TRUE(result);
      MemImage const& image = *result->mem();
      // The diagonal of a 4 × 4 square is 4 · √2 ≈ 5.66, which takes 6 pixels of size 1 to cover.
      EXPECT_EQ(image.descriptor().size(), Eigen::Vector3i(6, 6, 1)) << "the box of the turned square";
      // The centre of the corner pixel is at (-2.5, -2.5), about 3.54 from the middle along an
      // axis of the turned square, whose half width is 2. It therefore shows the border handling
      // alone, and the pair of border values is read one per channel.
      EXPECT_EQ((V{image.valueDouble(0, 0, 0, 0), image.valueDouble(0, 0, 0, 1)}), c.corner);
      // Pixel (2, 2) is centred about 0.71 from the middle, well inside the square, so no wrapping
      // mode may change it.
      EXPECT_EQ((V{image.valueDouble(2, 2, 0, 0), image.valueDouble(2, 2, 0, 1)}), (V{1, 1})) << "inside";
    }
  }

  // The pose is the identity, so only the displacement acts: each voxel takes its right neighbour,
  // the last one reads outside and gets the default border 0, and the result no longer carries a
  // deformation.
  TEST(BakeTransformationAlgorithm, DeformationsAreBakedToo)
  {
    auto set = setOf(imageOf(PixelType::Float, {4, 1, 1}, {5, 10, 20, 30}));
    set->setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(1, 0, 0)));
    auto const result = baked(*set);
    ASSERT_TRUE(result);
    EXPECT_EQ(valuesOf(*result->mem()), (V{10, 20, 30, 0}));
    EXPECT_EQ(result->deformation(), nullptr);
  }

  TEST(BakeTransformationAlgorithm, SettingsComeFromTheParameterTreeAndUnknownWrappingsAreReported)
  {
    auto set = setOf(imageOf(PixelType::UnsignedByte, {2, 2, 1}, {1, 1, 1, 1}));
    set->setMatrixToWorld(rotationZ(45.0));
    Properties parameters;
    // OpenGL constants are stored as int in the parameter tree, hence the cast.
    parameters.setParam("samplerWrapping", static_cast<int>(GL_CLAMP_TO_BORDER));
    parameters.setParam("borderValues", Eigen::Vector2d(3, 0));
    AlgorithmUtils::ExecutionResult run =
        AlgorithmUtils::execute<BakeTransformationAlgorithm>(DataList{set.get()}, &parameters);
    ASSERT_EQ(run.status, Algorithm::Success);
    std::unique_ptr<SharedImageSet> result = run.output.extractFirstImage();
    ASSERT_TRUE(result);
    // The turned 2 × 2 square needs a 3 × 3 box, whose corner centre is about 1.41 from the middle
    // against a half width of 1. It lies outside, so it shows the first border value.
    EXPECT_EQ(result->mem()->valueDouble(0, 0, 0), 3.0);

    // Capturing begins after the successful run, so the count below covers the messages of the
    // failing one alone.
    Log::ScopedCapture capture;
    parameters.setParam("samplerWrapping", static_cast<int>(GL_REPEAT));
    run = AlgorithmUtils::execute<BakeTransformationAlgorithm>(DataList{set.get()}, &parameters);
    // Repeat is a valid OpenGL mode but not one this algorithm accepts. It must stop with a status
    // and no output instead of falling back to another mode.
    EXPECT_EQ(run.status, Algorithm::InvalidInput);
    EXPECT_TRUE(run.output.empty());
    EXPECT_EQ(capture.sink().records().size(), 2u) << "the algorithm's report and the runner's";
    EXPECT_TRUE(capture.sink().contains(Log::Error, "AlgorithmUtils",
                                        "Execution of algorithm failed, returned status code: 2"));
  }
} // namespace BakeTransformationAlgorithmTestFile
