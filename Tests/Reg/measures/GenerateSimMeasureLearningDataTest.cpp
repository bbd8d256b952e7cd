// SPDX-License-Identifier: Apache-2.0
#include "MeasureTestSupport.h"

#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  using FeatureRendering = RegGLTest;
} // namespace

TEST(GenerateSimMeasureLearningData, FeatureOnlyModeHasFourKeysAndTwoOrThreeChannels)
{
  GenerateSimMeasureLearningDataAlgorithm generator;
  Properties written;
  generator.configuration(&written);
  std::vector<std::string> keys;
  for (auto const* parameter : generator.parameters())
    keys.push_back(parameter->key());
  EXPECT_EQ(keys, (std::vector<std::string>{"maskZeroPixels", "gradientOut", "gradientScaling", "valueScaling"}));
  for (std::string const& key : keys)
    EXPECT_TRUE(written.hasParam(key)) << key;
  EXPECT_EQ(generator.valueOutputChannels(), 2);
  Properties gradient;
  gradient.setParam("gradientOut", true);
  generator.configure(&gradient);
  EXPECT_EQ(generator.valueOutputChannels(), 3);
  generator.compute(); // no image sets: nothing to do
  EXPECT_TRUE(generator.takeOutput().empty());
}

TEST_F(FeatureRendering, RendersReferenceAndMovingIntensityAndMasksZeroReferencePixels)
{
  // The moving image is the reference shifted by one pixel along x: transformMov maps texture x to x + 1 / width.
  int const w = 16, h = 8, d = 3;
  auto reference = makeImage<float>(w, h, d, [](int x, int y, int z) { return x == 0 ? 0.0 : 0.1 * x + y + 2 * z; });
  auto moving = makeImage<float>(w, h, d, [](int x, int y, int z) { return 0.1 * (x + 1) + y + 2 * z; });
  GenerateSimMeasureLearningDataAlgorithm generator;
  Properties withGradient;
  withGradient.setParam("gradientOut", true);
  withGradient.setParam("gradientScaling", 2.0);
  generator.configure(&withGradient);
  GlImage output(PixelType::Float, w, h, d, 3, 0, nullptr);
  Eigen::Matrix4d shiftBack = Eigen::Matrix4d::Identity();
  shiftBack(0, 3) = -1.0 / w;
  generator.processVolume(reference->gl(), moving->gl(), &output, shiftBack, nullptr, nullptr,
                          Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
  std::unique_ptr<MemImage> const values = output.toMemImage();
  ASSERT_TRUE(values);
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
      {
        SCOPED_TRACE(testing::Message() << x << " " << y << " " << z);
        double const ref = reference->mem()->valueDouble(x, y, z);
        if (ref == 0.0)
        {
          for (int c = 0; c < 3; ++c)
            EXPECT_EQ(values->valueDouble(x, y, z, c), 0.0);
          continue;
        }
        EXPECT_NEAR(values->valueDouble(x, y, z, 0), ref, 1e-5);
        // Moving pixel x - 1 holds 0.1 x + ...: the same as the reference.
        EXPECT_NEAR(values->valueDouble(x, y, z, 1), ref, 1e-4);
        if (x > 1 && x < w - 2 && y > 0 && y < h - 1 && z > 0 && z < d - 1)
        {
          // Central differences of one texel: per-texel steps 0.1, 1 and 2, times the gradient scaling.
          EXPECT_NEAR(values->valueDouble(x, y, z, 2), 2.0 * std::sqrt(0.01 + 1.0 + 4.0), 1e-3);
        }
      }

  // Nothing happens without an output.
  generator.processVolume(reference->gl(), moving->gl(), nullptr, shiftBack, nullptr, nullptr,
                          Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
}
