// SPDX-License-Identifier: Apache-2.0
#include "../GlTestSupport.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"

#include "TarvonixGL/ImageProgram.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tarvonix;
using Tarvonix::Testing::fetchDefines;
using Tarvonix::Testing::randomPixels;

// Checks the conversions between original, stored and normalised pixel values, first as plain
// arithmetic and then through a shader that runs on the GPU. Stored values are (original + shift)
// * scale, and normalised values are what a shader reads from the texture. The fixture registers
// one shader that undoes both steps with a shift and a scale uniform. The shader tests upload
// pixels, pass the pair GlUtils computes, and compare the downloaded float target with the
// original values.
TEST(GlUtils, NormalisationFactorsFollowTheElementTypeAndTheTextureFormat)
{
  struct Case
  {
    PixelType type;
    GLenum format;
    double factor;
  };
  // Narrow integer types are divided by their largest value, so Byte uses 127. An integer texture
  // format such as GL_R8UI delivers values unscaled, hence factor 1. In other formats the element
  // type decides, not the format: UnsignedShort keeps 1 / 65535 even in GL_R8.
  Case const cases[] = {
      {PixelType::UnsignedByte, 0, 1.0 / 255},
      {PixelType::Byte, 0, 1.0 / 127},
      {PixelType::UnsignedShort, 0, 1.0 / 65535},
      {PixelType::Short, 0, 1.0 / 32767},
      {PixelType::Int, 0, 1.0},
      {PixelType::UnsignedInt, 0, 1.0},
      {PixelType::Float, 0, 1.0},
      {PixelType::Double, 0, 1.0},
      {PixelType::HalfFloat, 0, 1.0},
      {PixelType::UnsignedByte, GL_R8UI, 1.0},
      {PixelType::Short, GL_R16I, 1.0},
      {PixelType::Short, GL_R32F, 1.0 / 32767},
      {PixelType::UnsignedShort, GL_R8, 1.0 / 65535},
      {PixelType::Float, GL_R16F, 1.0},
  };
  for (auto const& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << pixelTypeName(c.type) << " in " << c.format);
    EXPECT_DOUBLE_EQ(GlUtils::storageToNormalizedFactor(c.type, c.format), c.factor);
  }

  // The shift is applied before the scale: (100 + 1024) * 2 = 2248.
  ImageDescriptor d(PixelType::UnsignedShort, 1, 1);
  d.shift = 1024.0;
  d.scale = 2.0;
  // original 100 → stored 2248 → normalised 2248 / 65535.
  EXPECT_DOUBLE_EQ(GlUtils::originalToNormalized(d, 100.0), 2248.0 / 65535.0);
  EXPECT_DOUBLE_EQ(GlUtils::normalizedToStorage(d, 2248.0 / 65535.0), 2248.0);
  EXPECT_DOUBLE_EQ(GlUtils::normalizedToOriginal(d, 2248.0 / 65535.0), 100.0);
  // The pair folds the normalisation into the scale, here 2 / 65535, while the shift stays in
  // original units.
  auto const [shift, scale] = GlUtils::shiftScaleOriginalToNormalized(d);
  EXPECT_EQ(shift, 1024.0);
  EXPECT_DOUBLE_EQ((100.0 + shift) * scale, 2248.0 / 65535.0);
  // Both spellings of the function must return the same pair.
  EXPECT_EQ(GlUtils::shiftScaleOrignalToNormalized(d), GlUtils::shiftScaleOriginalToNormalized(d));

  ImageDescriptor const bytes(PixelType::Byte, 1, 1);
  // -128 / 127 lies slightly below -1 and is clamped.
  EXPECT_EQ(GlUtils::storageToNormalized(bytes, -128.0), -1.0) << "as shaders read the lowest signed value";
}

class GlUtilsShaderTest : public Testing::LibGLTest
{
protected:
  void SetUp() override
  {
    Testing::LibGLTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before shaders are added.
    if (IsSkipped() || HasFatalFailure())
      return;
    // SAMPLER and FETCH are left to the defines each test passes for its image, so one source
    // serves several texture kinds. With shift -20 and scale 0.5, a stored 5 becomes 5 / 0.5 + 20
    // = 30.
    addShaders({{"Original.frag", R"(layout(location = 0) out vec4 result;
uniform SAMPLER image;
uniform float intensityShift;
uniform float intensityScale;
void main()
{
  result = vec4(FETCH(image) / intensityScale - intensityShift);
}
)"}});
  }
};

TEST_F(GlUtilsShaderTest, AShaderWithTheUniformPairReadsTheOriginalValuesOfEveryPixelType)
{
  unsigned seed = 40;
  for (PixelType type : kAllPixelTypes)
    for (bool const integerFormat : {false, true})
    {
      // The integer-format run applies only to integer types other than Int and UnsignedInt.
      if (integerFormat && (type == PixelType::Int || type == PixelType::UnsignedInt || !isIntegerPixelType(type)))
        continue;
      SCOPED_TRACE(::testing::Message() << pixelTypeName(type) << (integerFormat ? " in an integer format" : ""));
      // Short images get three slices, so the layered path is covered too.
      ImageDescriptor d(type, 11, 7, type == PixelType::Short ? 3 : 1, 1);
      d.shift = -20.0;
      d.scale = 0.5;
      // Shaders cannot tell the lowest signed normalised value from the one above it (see below).
      auto const pixels = randomPixels(d, seed++, !integerFormat);
      GlImage image(*pixels, static_cast<int>(GlImage::defaultInternalFormat(type, 1, integerFormat)));
      ASSERT_TRUE(image.isValid());

      GL::ImageProgram program("GLTest/Original.frag", fetchDefines(image), image.isLayered());
      // The image overload takes the texture format into account, the descriptor overload only the
      // element type. For Short in an integer format the scale must be 0.5; the descriptor alone
      // would give 0.5 / 32767.
      auto const [shift, scale] =
          integerFormat ? GlUtils::shiftScaleOriginalToNormalized(image) : GlUtils::shiftScaleOriginalToNormalized(d);
      program.setArgument("intensityShift", shift);
      program.setArgument("intensityScale", scale);
      program.setArgument("image", &image);
      GlImage target(PixelType::Float, d.width, d.height, d.slices, 1);
      ASSERT_TRUE(program.compute(target));
      program.unbindImages(true);
      auto const result = target.texture().downloadAs<float>();
      ASSERT_EQ(result.size(), d.numberOfPixels());
      for (std::size_t i = 0; i < result.size(); ++i)
      {
        double const stored = pixels->valueDouble(i);
        // Doubles reach the shader in single precision, so the expected value is rounded the same
        // way first.
        double const expected = d.storedToOriginal(type == PixelType::Double ? static_cast<float>(stored) : stored);
        // The shader reads, divides and subtracts in single precision: a few units of the largest term.
        double const tolerance = 4.0 * std::ldexp(std::abs(stored / d.scale) + std::abs(d.shift), -24);
        EXPECT_NEAR(result[i], expected, tolerance) << "pixel " << i << " stored as " << stored;
      }
    }
}

TEST_F(GlUtilsShaderTest, TheLowestSignedNormalisedValueReadsLikeTheOneAboveIt)
{
  auto pixels = MemImage::create(ImageDescriptor(PixelType::Short, 2, 1));
  pixels->setValueDouble(-32768.0, 0, 0, 0);
  pixels->setValueDouble(-32767.0, 1, 0, 0);
  GlImage image(*pixels);
  GL::ImageProgram program("GLTest/Original.frag", fetchDefines(image));
  program.setArgument("intensityShift", 0.0);
  // With shift 0 only the scale 1 / 32767 matters. Both pixels read as -1, the lower one by
  // clamping, and -1 divided by the scale is -32767.
  program.setArgument("intensityScale", GlUtils::shiftScaleOriginalToNormalized(image.descriptor()).second);
  program.setArgument("image", &image);
  GlImage target(PixelType::Float, 2, 1, 1, 1);
  ASSERT_TRUE(program.compute(target));
  auto const result = target.texture().downloadAs<float>();
  EXPECT_EQ(result[0], -32767.0f);
  EXPECT_EQ(result[1], -32767.0f);
}
