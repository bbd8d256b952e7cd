// SPDX-License-Identifier: Apache-2.0
#include "../GlTestSupport.h"

#include "Support/RequiredParts.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlMask.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Tarvonix;
using Tarvonix::Testing::fetchDefines;

namespace
{
  /// An image whose channel-0 values cycle through `values`.
  std::unique_ptr<MemImage> imageOf(PixelType type, int slices, std::vector<double> const& values)
  {
    // The index moves on by 5 per voxel and by one more per row, wrapped to the list. With two
    // values, the first row alternates between them; with five values, 5 * i drops out and each
    // row holds the single value at y % 5.
    auto image = MemImage::create(ImageDescriptor(type, 9, 7, slices, 1));
    std::size_t i = 0;
    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x)
          image->setValueDouble(values[(i++ * 5 + static_cast<std::size_t>(y)) % values.size()], x, y, z);
    return image;
  }

  // Sets a voxel to 0, outside, where x * 3 + y * 5 + z leaves 1 when divided by 4, and to 1
  // elsewhere. The voxel (0, 0, 0) is inside and (0, 0, 1) is not, so the pattern moves from slice
  // to slice and a lookup in the wrong slice gives wrong answers.
  std::shared_ptr<ExplicitMask> patternMask(int slices)
  {
    auto pixels = TypedImage<unsigned char>::create(9, 7, slices);
    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x)
          pixels->setValue((x * 3 + y * 5 + z) % 4 == 1 ? 0 : 1, x, y, z);
    return std::make_shared<ExplicitMask>(std::move(pixels));
  }

  /// A mask with a CPU side only.
  class EverythingMask : public Mask
  {
  public:
    // Ignores both position and value, so each voxel counts as inside. glMask() is not overridden,
    // which is what the test of a null GPU side relies on.
    float maskValue(Eigen::Vector3i const&, float) const override { return 1.0f; }
  };
} // namespace

// Gives the tests a small fragment shader that writes the answers of up to two masks into separate
// channels, and a function that runs it and reads the channels back.
class GlMaskTest : public Testing::LibGLTest
{
protected:
  void SetUp() override
  {
    Testing::LibGLTest::SetUp();
    // A skip or fatal failure in the base SetUp() returns from that function only, so this one has
    // to notice it and stop as well.
    if (IsSkipped() || HasFatalFailure())
      return;
    // The result starts as 1 in each channel, so without a mask a pixel counts as inside. The mask
    // functions are used only under their include guard, which lets the same source compile with
    // no mask, one or two. Channel x holds the inside answer of mask1, y its value, and z the
    // inside answer of mask2.
    addShaders({{"MaskProbe.frag", R"(layout(location = 0) out vec4 result;
uniform SAMPLER image;
void main()
{
  float value = FETCH(image);
  result = vec4(1.0);
#ifdef INCLUDE_mask1
  result.x = mask1IsInside(texCoord, value) ? 1.0 : 0.0;
  result.y = mask1Value(texCoord, value);
#endif
#ifdef INCLUDE_mask2
  result.z = mask2IsInside(texCoord, value) ? 1.0 : 0.0;
#endif
}
)"}});
  }

  /// Runs the probe over `image` with the masks as "mask1" and "mask2" (either may be null) and returns the 4
  /// channels of every pixel.
  static std::vector<float> probe(GlImage const& image, Mask* mask1, Mask* mask2)
  {
    GL::ImageProgram program("GLTest/MaskProbe.frag", fetchDefines(image), image.isLayered());
    // Keeps the includes at hand, because their arguments are set in a second pass once the
    // program is enabled.
    std::vector<std::shared_ptr<GL::MultiAbstractInclude>> includes;
    for (auto const& [mask, prefix] : {std::pair{mask1, "mask1"}, std::pair{mask2, "mask2"}})
    {
      // A null mask adds no include, so its guard stays undefined and its channels keep the
      // initial 1.
      if (!mask)
        continue;
      includes.push_back(mask->glMask()->createMultiInclude(prefix));
      program.addAbstractIncludeDefinition(includes.back());
    }
    // The program is enabled before the arguments of the includes and the image are set, and stays
    // so until the target has been computed.
    program.enable();
    for (auto const& include : includes)
      EXPECT_GT(include->setIncludeArguments(program), 0);
    program.setArgument("image", &image);
    // The target has the size of the image and four float channels, so the answers for pixel
    // number n start at element 4 * n of the returned vector.
    GlImage target(PixelType::Float, image.width(), image.height(), image.slices(), 4);
    EXPECT_TRUE(program.compute(target));
    program.disable();
    program.unbindImages(true);
    return target.texture().downloadAs<float>();
  }
};

// Runs the shader over an image and compares each pixel with maskValue() of the same mask on the
// CPU, which serves as the reference.
TEST_F(GlMaskTest, TheIncludeAnswersInsideOrOutsideAsTheCpuMaskDoesForEveryKindOfMask)
{
  struct Case
  {
    char const* what;
    PixelType type;
    int slices;
    // Handed to imageOf(), which spreads these values over the pixels.
    std::vector<double> values;
    // May be null, in which case each pixel is expected inside.
    std::shared_ptr<Mask> mask;
  };
  // In each intensity case the list contains the very value given to the mask. The 8-bit, 16-bit
  // and int32 lists also hold a direct neighbour, such as 65534 beside 65535, so a comparison that
  // is off by one step after normalisation is caught. 4000000000 lies beyond the signed 32-bit
  // range.
  Case const cases[] = {
      {"explicit 2-D", PixelType::Float, 1, {0.5, -3.0}, patternMask(1)},
      {"explicit 3-D", PixelType::UnsignedByte, 4, {7, 0}, patternMask(4)},
      {"uint8 zero border",
       PixelType::UnsignedByte,
       1,
       {0, 1, 2, 255, 0},
       std::make_shared<IntensityMask>(PixelType::UnsignedByte, 0.0)},
      {"int8 lowest",
       PixelType::Byte,
       2,
       {-127, -126, 0, 127},
       std::make_shared<IntensityMask>(PixelType::Byte, -127.0)},
      {"uint16 highest",
       PixelType::UnsignedShort,
       3,
       {65535, 65534, 0},
       std::make_shared<IntensityMask>(PixelType::UnsignedShort, 65535.0)},
      {"int16 negative",
       PixelType::Short,
       3,
       {-5, -4, -6, 1000},
       std::make_shared<IntensityMask>(PixelType::Short, -5.0)},
      {"int32 integer texture",
       PixelType::Int,
       1,
       {100000, 100001, -7},
       std::make_shared<IntensityMask>(PixelType::Int, 100000.0)},
      {"uint32 integer texture",
       PixelType::UnsignedInt,
       2,
       {4000000000.0, 3, 0},
       std::make_shared<IntensityMask>(PixelType::UnsignedInt, 3.0)},
      {"float", PixelType::Float, 2, {0.25, 0.5, -1.0}, std::make_shared<IntensityMask>(PixelType::Float, 0.25)},
      {"double", PixelType::Double, 1, {1.5, 2.5, 0.1}, std::make_shared<IntensityMask>(PixelType::Double, 0.1)},
      {"half", PixelType::HalfFloat, 2, {0.5, 0.75, 2.0}, std::make_shared<IntensityMask>(PixelType::HalfFloat, 0.75)},
      {"no mask", PixelType::Float, 2, {1.0, 0.0}, nullptr},
  };
  for (auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto const pixels = imageOf(c.type, c.slices, c.values);
    GlImage image(*pixels);
    auto const result = probe(image, c.mask.get(), nullptr);
    // Guards the indexing below, which relies on four channels per pixel.
    ASSERT_EQ(result.size(), pixels->descriptor().numberOfPixels() * 4);
    int inside = 0;
    for (int z = 0; z < c.slices; ++z)
      for (int y = 0; y < pixels->height(); ++y)
        for (int x = 0; x < pixels->width(); ++x)
        {
          // The CPU mask gets the value as a float, like the shader, so that a double such as 0.1
          // is rounded on both sides.
          float const value = static_cast<float>(pixels->valueDouble(x, y, z));
          bool const expected = !c.mask || c.mask->maskValue({x, y, z}, value) != 0.0f;
          std::size_t const i = pixels->elementIndex(x, y, z, 0) * 4;
          EXPECT_EQ(result[i] != 0.0f, expected) << "pixel " << x << ", " << y << ", " << z << " of value " << value;
          EXPECT_EQ(result[i + 1] != 0.0f, expected) << "the mask value agrees";
          // Counts the expected inside pixels, so that the case itself can be checked after the
          // loops.
          inside += expected ? 1 : 0;
        }
    if (c.mask)
    {
      // If nothing were excluded, a shader that answers "inside" for each pixel would pass
      // unnoticed.
      EXPECT_LT(inside, static_cast<int>(pixels->descriptor().numberOfPixels())) << "the case excludes some pixels";
    }
  }
}

// An explicit and an intensity mask are compiled into one shader, each with its own prefix, and
// each must still give its own answer. A clash of names or arguments would mix up the channels.
TEST_F(GlMaskTest, TwoMasksUnderTheirOwnPrefixesLiveInOneProgram)
{
  auto const pixels = imageOf(PixelType::UnsignedByte, 3, {0, 4, 9});
  GlImage image(*pixels);
  auto const explicitMask = patternMask(3);
  IntensityMask intensityMask(PixelType::UnsignedByte, 4.0);
  auto const result = probe(image, explicitMask.get(), &intensityMask);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x)
      {
        float const value = static_cast<float>(pixels->valueDouble(x, y, z));
        std::size_t const i = pixels->elementIndex(x, y, z, 0) * 4;
        EXPECT_EQ(result[i] != 0.0f, explicitMask->maskValue({x, y, z}, value) != 0.0f);
        // Offset 2 is the z channel, where the shader writes the answer of mask2.
        EXPECT_EQ(result[i + 2] != 0.0f, intensityMask.maskValue({x, y, z}, value) != 0.0f);
      }
}

TEST_F(GlMaskTest, ExplicitMaskImagesMadeOnTheGpuMatchTheCpuOnes)
{
  auto const pixels = imageOf(PixelType::Short, 3, {-5, 12, 0, -5, 7});
  SharedImage shared(std::shared_ptr<Image>(pixels->clone()));
  GlImage const* image = shared.gl();
  ASSERT_NE(image, nullptr);
  auto const explicitMask = patternMask(3);
  IntensityMask const intensityMask(PixelType::Short, -5.0);
  // The explicit mask comes first on purpose of coverage: the missing OpenGL 4.3 check below
  // leaves the whole test, and by then both explicit combinations have run.
  for (Mask const* mask : std::initializer_list<Mask const*>{explicitMask.get(), &intensityMask})
    for (bool const integer : {false, true})
    {
      SCOPED_TRACE(::testing::Message() << (mask == &intensityMask ? "intensity mask" : "explicit mask")
                                        << (integer ? ", integer format" : ", normalised format"));
      if (mask == &intensityMask && !GL::ContextManager::get().hasGL43())
        return Testing::reportMissingPart("rendering a mask on the GPU needs OpenGL 4.3");
      auto const gpu = mask->glMask()->createExplicitMaskGl(*image, integer);
      ASSERT_NE(gpu, nullptr);
      EXPECT_EQ(gpu->format().isInteger(), integer);
      EXPECT_EQ(gpu->type(), PixelType::UnsignedByte);
      // The CPU mask is made from the shared image that also supplied the GPU texture, so both
      // masks start from the same pixels.
      auto const cpu = mask->createExplicitMask(shared);
      ASSERT_NE(cpu, nullptr);
      auto const downloaded = gpu->toMemImage();
      ASSERT_NE(downloaded, nullptr);
      // Stored values are compared, so a normalised texture must give back 1 and not 1/255.
      for (std::size_t i = 0; i < pixels->descriptor().numberOfPixels(); ++i)
        EXPECT_EQ(downloaded->valueDouble(i), cpu->maskImageTyped()->valueDouble(i)) << "pixel " << i;
    }
}

// Covers both ways to attach a mask: the mask's own include under the common guard, and a separate
// include under a prefix of the caller's choice.
TEST_F(GlMaskTest, MaskIncludesAreFoundByTheirGuardsAndDetachedWhenTheMaskDies)
{
  EXPECT_EQ(GlMask::defineName(), "INCLUDE_MASK");
  EXPECT_EQ(GlMask::multiIncludeDefine("maskRef"), "INCLUDE_maskRef");
  EXPECT_EQ(EverythingMask().glMask(), nullptr) << "a mask without a GPU side says so";

  GL::ImageProgram program("GLTest/MaskProbe.frag", fetchDefines(GlImage(PixelType::Float, 2, 2, 1, 1)), false,
                           GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Manual);
  auto mask = std::make_unique<IntensityMask>(PixelType::Float, 0.0);
  // The mask's GPU side is passed by reference here, whereas the prefixed include below is a
  // shared object that can outlive the mask.
  program.addAbstractIncludeDefinition(*mask->glMask());
  EXPECT_TRUE(program.hasAbstractIncludeDefinition(GlMask::defineName()));
  auto const include = mask->glMask()->createMultiInclude("maskRef");
  program.addAbstractIncludeDefinition(include);
  EXPECT_TRUE(program.hasAbstractIncludeDefinition(GlMask::multiIncludeDefine("maskRef")));
  EXPECT_TRUE(program.isValid());
  // Both definitions are removed by their guard names while the mask still exists, so the program
  // refers to neither when the mask is destroyed.
  program.removeAbstractIncludeDefinition(GlMask::defineName());
  program.removeAbstractIncludeDefinition(GlMask::multiIncludeDefine("maskRef"));
  EXPECT_TRUE(program.abstractIncludeDefinitions().empty());

  // The include is still held by this test but has lost its mask. It must report itself invalid
  // and set no arguments instead of reaching for the destroyed mask.
  mask.reset();
  EXPECT_FALSE(include->isValid());
  EXPECT_EQ(include->setIncludeArguments(program), 0);
}
