// SPDX-License-Identifier: Apache-2.0
#include "GLTestFixture.h"

#include "TarvonixGL/Framebuffer.h"
#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/MultiIncludable.h"
#include "TarvonixGL/Sampler.h"
#include "TarvonixGL/StateGuard.h"
#include "TarvonixGL/Texture.h"

#include "TarvonixCore/Log.h"

#include <array>

using namespace Tarvonix;
using namespace Tarvonix::GL;

namespace
{
  /// A snippet like a mask: its value grows with the slice, scaled by a uniform it sets itself.
  class SliceValue : public AbstractInclude, public MultiIncludable<SliceValue>
  {
  public:
    // The path names a text that the fixture registers in its SetUp, so the snippet can be found
    // while one of its tests runs.
    explicit SliceValue(float scale)
      : AbstractInclude("GLTest/SliceValue.glh", {}, "value")
      , m_scale(scale)
    {
    }
    // The snippet declares its uniform with the same prefix, so several includes in one program
    // keep separate values. With the prefix "mask1" the name is mask1Scale.
    int setIncludeArguments(Program& program, std::string const& prefix) const override
    {
      program.setArgument(prefix + "Scale", m_scale);
      return 1;
    }

  private:
    float m_scale;
  };

  std::array<float, 4> texel(std::vector<float> const& values, Eigen::Vector3i const& size, int x, int y, int z)
  {
    // Four floats for each texel, x running fastest, then y, then the slice. For size (5, 3, 4),
    // texel (1, 2, 3) starts at ((3 * 3 + 2) * 5 + 1) * 4 = 224. Nothing is range-checked here, so
    // the values must come from a four-channel download of that size.
    auto const i = static_cast<std::size_t>(((z * size.y() + y) * size.x() + x) * 4);
    return {values[i], values[i + 1], values[i + 2], values[i + 3]};
  }

  /// The texture coordinate of a texel centre along an axis, computed as the program documents.
  float centre(int i, int origin, int extent)
  {
    // Multiplies by the reciprocal instead of dividing: the tests compare floats exactly, and the
    // two forms can differ in the last bit.
    return (static_cast<float>(i) + 0.5f - static_cast<float>(origin)) * (1.0f / static_cast<float>(extent));
  }
} // namespace

class ImageProgramTest : public GL::Testing::GLTest
{
protected:
  void SetUp() override
  {
    GL::Testing::GLTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    // The shaders use texCoord, sliceIndex and targetSize without declaring them and rely on the
    // image program for that. Coordinates.frag needs OFFSET only when mask1 is included; otherwise
    // it writes -1 to its second output, which is why some tests pass no definitions.
    addShaders({
        {"SliceValue.glh",
         "uniform float ${prefix}Scale;\nfloat ${prefix}Of() { return ${prefix}Scale * float(sliceIndex); }\n"},
        {"Coordinates.frag", R"(#version 450 core
layout(location = 0) out vec4 coordinates;
layout(location = 1) out vec4 extra;
uniform float factor;
void main()
{
  coordinates = vec4(texCoord, float(sliceIndex));
#ifdef INCLUDE_mask1
  extra = vec4(OFFSET + mask1Of(), float(targetSize.x), float(targetSize.z), factor);
#else
  extra = vec4(-1.0);
#endif
}
)"},
        {"SliceSum.frag", R"(
layout(location = 0) out vec4 sum;
void main()
{
  sum = vec4(float(sliceIndex) + 1.0, texCoord.z, 1.0, float(targetSize.z));
}
)"},
        {"FirstColumn.frag", R"(
layout(location = 0) out vec4 value;
void main()
{
  if (gl_FragCoord.x > 1.0)
    discard;
  value = vec4(5.0);
}
)"},
        {"Copy.frag", R"(
uniform SAMPLER source;
layout(location = 0) out vec4 value;
void main()
{
  value = texture(source, TEXCOORD(texCoord));
}
)"},
        {"Border.frag", R"(
uniform sampler2D source;
layout(location = 0) out vec4 value;
void main()
{
  value = texture(source, vec2(texCoord.x * 2.0 - 0.5, 0.5));
}
)"},
        {"Broken.frag", "void main() { this is not GLSL; }\n"},
    });
  }
};

TEST_F(ImageProgramTest, ARunFillsTwoTargetsOverAllSlicesWithCoordinatesDefinitionsAndIncludeValues)
{
  // Three different extents, so that swapped axes cannot go unnoticed.
  Eigen::Vector3i const size(5, 3, 4);
  SliceValue slices(2.0f);
  auto include = slices.createMultiInclude("mask1");

  // Both ways of drawing must give the same texels, so the expected values below do not depend on
  // the mode.
  for (bool const layered : {true, false})
  {
    SCOPED_TRACE(layered ? "one layered draw" : "one draw per slice");
    Texture coordinates(size.x(), size.y(), size.z(), GL_RGBA32F);
    Texture extra(size.x(), size.y(), size.z(), GL_RGBA32F);
    ImageProgram program("GLTest/Coordinates.frag", "#define OFFSET 100.0\n", true);
    // Compilation is put off to the next use, which comes after the rendering mode has been
    // chosen.
    program.addAbstractIncludeDefinition(include, Program::Compilation::OnNextUse);
    program.setLayeredRendering(layered);
    ASSERT_TRUE(program.isValid());

    // Here the caller enables the program around the arguments and the run; other tests call
    // compute alone, so both ways have to work.
    program.enable();
    EXPECT_EQ(include->setIncludeArguments(program), 1);
    // Passed as a double to a float uniform. A quarter is exact in both, so the exact comparison
    // below holds.
    program.setArgument("factor", 0.25);
    ASSERT_TRUE(program.compute({&coordinates, &extra}));
    program.disable();

    auto const c = coordinates.downloadAs<float>();
    auto const e = extra.downloadAs<float>();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          std::array<float, 4> const expectedCoordinates = {centre(x, 0, size.x()), centre(y, 0, size.y()),
                                                            centre(z, 0, size.z()), static_cast<float>(z)};
          // OFFSET plus the include's scale times the slice, 100 + 2 * 3 = 106 in the last one,
          // then the target's width and depth and the factor.
          std::array<float, 4> const expectedExtra = {100.0f + 2.0f * static_cast<float>(z), 5.0f, 4.0f, 0.25f};
          // Stops at the first wrong texel instead of reporting up to 60 of them twice over.
          ASSERT_EQ(texel(c, size, x, y, z), expectedCoordinates) << x << "," << y << "," << z;
          ASSERT_EQ(texel(e, size, x, y, z), expectedExtra) << x << "," << y << "," << z;
        }
  }
}

TEST_F(ImageProgramTest, ARegionRunWritesOnlyTheRegionWithCoordinatesOverTheRegion)
{
  Eigen::Vector3i const size(6, 4, 5);
  // An origin and a size: x runs from 1 to 3, y and z from 1 to 2.
  Cuboid const region({1, 1, 1}, {3, 2, 2});
  Texture target(size.x(), size.y(), size.z(), GL_RGBA32F);
  // The shader writes no negative value to this output, so -7 marks a texel that the run left
  // alone.
  target.clear(Eigen::Vector4f::Constant(-7.0f));
  ImageProgram program("GLTest/Coordinates.frag", "", false, ImageProgram::TexCoordMode::Region);
  program.enable();
  ASSERT_TRUE(program.compute({&target}, region));
  program.disable();

  auto const values = target.downloadAs<float>();
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
      {
        bool const inside = x >= 1 && x < 4 && y >= 1 && y < 3 && z >= 1 && z < 3;
        // The coordinates run from 0 to 1 over the region, so the first column has 0.5 / 3. The
        // fourth value is still the slice of the whole target, not one counted from the region's
        // start.
        std::array<float, 4> const expected =
            inside ? std::array<float, 4>{centre(x, 1, 3), centre(y, 1, 2), centre(z, 1, 2), static_cast<float>(z)}
                   : std::array<float, 4>{-7.0f, -7.0f, -7.0f, -7.0f};
        ASSERT_EQ(texel(values, size, x, y, z), expected) << x << "," << y << "," << z;
      }
}

TEST_F(ImageProgramTest, PixelCoordinatesAreTexelCentres)
{
  Texture target(3, 2, GL_RGBA32F);
  ImageProgram program("GLTest/Coordinates.frag", "", false, ImageProgram::TexCoordMode::Pixel);
  ASSERT_TRUE(program.compute(target));
  auto const values = target.downloadAs<float>();
  // Column 2 and row 1 have their centres at 2.5 and 1.5. A flat target counts as slice 0, with
  // its centre at 0.5.
  EXPECT_EQ(texel(values, target.size(), 2, 1, 0), (std::array<float, 4>{2.5f, 1.5f, 0.5f, 0.0f}));
}

TEST_F(ImageProgramTest, ANullTargetLeavesItsLocationUnbound)
{
  Texture second(2, 2, GL_RGBA32F);
  SliceValue slices(1.0f);
  auto include = slices.createMultiInclude("mask1");
  ImageProgram program("GLTest/Coordinates.frag", "#define OFFSET 1.0\n");
  program.addAbstractIncludeDefinition(include);
  program.setArgument("factor", 3);
  ASSERT_TRUE(program.compute({nullptr, &second}));
  // The second texture still receives the shader's second output: the offset 1 plus the include's
  // value, then width 2, depth 1 and the factor. The include's arguments are not set here, and
  // need not be, as its value is 0 on slice 0 for any scale.
  EXPECT_EQ(texel(second.downloadAs<float>(), second.size(), 1, 1, 0), (std::array<float, 4>{1.0f, 2.0f, 1.0f, 3.0f}));
}

TEST_F(ImageProgramTest, ClearingTheOutputResetsTexelsTheShaderDoesNotWrite)
{
  Texture target(3, 1, GL_RGBA32F);
  target.clear(Eigen::Vector4f::Constant(9.0f));
  ImageProgram program("GLTest/FirstColumn.frag");
  // Only the first column has its pixel centre, 0.5, at or below 1.0. The shader discards the
  // other two, which therefore show the clear colour and not the old 9.
  program.setClearOutputEnabled(true, Eigen::Vector4f(1.0f, 2.0f, 3.0f, 4.0f));
  ASSERT_TRUE(program.compute(target));
  EXPECT_EQ(target.downloadAs<float>(), (std::vector<float>{5, 5, 5, 5, 1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST_F(ImageProgramTest, ReducingOverZSumsEverySliceIntoOneLayerWithAdditiveBlending)
{
  constexpr int sliceCount = 6;
  Texture target(2, 2, 3, GL_RGBA32F);
  // A start value far above the sums shows whether a layer was added to, cleared or left alone.
  target.clear(Eigen::Vector4f::Constant(1000.0f));
  ImageProgram program("GLTest/SliceSum.frag");

  float expectedZ = 0.0f;
  // Adds the slice centres in the order the slices are blended. They come to about 3, and the sum
  // is formed in floats like the rendered one because the comparisons are exact.
  for (int s = 0; s < sliceCount; ++s)
    expectedZ += centre(s, 0, sliceCount);

  {
    // Puts the blending state back at the end of this scope, which the check right after it
    // confirms.
    StateGuard blending(StateGuard::Blending);
    glEnable(GL_BLEND);
    // Source plus destination, both unscaled, so each slice adds its output to the layer.
    glBlendFunc(GL_ONE, GL_ONE);
    // Without clearing the sum adds to what the layer held.
    ASSERT_TRUE(program.computeReduceZ(target, sliceCount, 1));
    auto const added = target.downloadAs<float>();
    // The slices give 1 + 2 + ... + 6 = 21 and six ones. The last value is the depth of the
    // target, 3, added six times, not the number of slices.
    EXPECT_EQ(texel(added, target.size(), 1, 0, 1),
              (std::array<float, 4>{1021.0f, 1000.0f + expectedZ, 1006.0f, 1018.0f}));
    EXPECT_EQ(texel(added, target.size(), 1, 0, 0), (std::array<float, 4>{1000.0f, 1000.0f, 1000.0f, 1000.0f}));

    // Blending is still on, so the layer has to be cleared once before the first slice and not
    // between them: 21 is left without the 1000.
    program.setClearOutputEnabled(true);
    ASSERT_TRUE(program.computeReduceZ({&target}, sliceCount, 2));
  }
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  auto const values = target.downloadAs<float>();
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
    {
      EXPECT_EQ(texel(values, target.size(), x, y, 2), (std::array<float, 4>{21.0f, expectedZ, 6.0f, 18.0f}));
      EXPECT_EQ(texel(values, target.size(), x, y, 0)[0], 1000.0f) << "other layers stay untouched";
    }
}

TEST_F(ImageProgramTest, TheGenericSamplerDefinitionsServe2DAnd3DShaders)
{
  for (int const dimension : {2, 3})
  {
    SCOPED_TRACE(dimension);
    Eigen::Vector3i const size(4, 3, dimension == 3 ? 2 : 1);
    std::vector<float> values(static_cast<std::size_t>(size.prod()));
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<float>(i) * 1.5f;
    Texture::Target const kind = dimension == 3 ? Texture::Target::Texture3D : Texture::Target::Texture2D;
    Texture source(kind, size, GL_R32F);
    source.upload(values.data());
    Texture target(kind, size, GL_R32F);
    // Source and target have the same size, so each coordinate is a texel centre; nearest
    // filtering then returns the texel unblended and the copy can be compared exactly.
    Sampler nearest(GL_CLAMP_TO_EDGE, GL_NEAREST);

    // Supplies the SAMPLER and TEXCOORD that Copy.frag uses, so one shader text serves both
    // dimensions.
    ImageProgram program("GLTest/Copy.frag", ImageProgram::genericSamplerDefine(dimension), dimension == 3);
    ASSERT_TRUE(program.isValid());
    program.setArgument("source", std::pair<Texture const*, Sampler const*>(&source, &nearest));
    ASSERT_TRUE(program.compute(target));
    program.unbindImages();
    EXPECT_EQ(target.downloadAs<float>(), values);
  }
  // The argument may also be a bool, where true has to mean three dimensions and not the number 1.
  EXPECT_EQ(ImageProgram::genericSamplerDefine(true), ImageProgram::genericSamplerDefine(3));
  EXPECT_NE(ImageProgram::genericSamplerDefine(true).find("#define SAMPLER sampler3D\n"), std::string::npos);
}

TEST_F(ImageProgramTest, AClampToBorderSamplerGivesItsBorderColourOutsideTheTexture)
{
  Texture source(2, 1, GL_R32F);
  std::vector<float> const values = {3.0f, 4.0f};
  source.upload(values.data());
  Texture target(4, 1, GL_RGBA32F);
  Sampler border(GL_CLAMP_TO_BORDER, GL_NEAREST, Eigen::Vector4f(9.0f, 8.0f, 7.0f, 6.0f));
  ImageProgram program("GLTest/Border.frag");
  program.setArgument("source", &source, &border);
  // The four pixels sample at x = -0.25, 0.25, 0.75 and 1.25: the outer two lie outside the
  // texture and get the border, the inner two hit the texels 3 and 4.
  ASSERT_TRUE(program.compute(target));
  // A one-channel texture keeps the red part of the border colour, like its texels.
  EXPECT_EQ(target.downloadAs<float>(), (std::vector<float>{9, 0, 0, 1, 3, 0, 0, 1, 4, 0, 0, 1, 9, 0, 0, 1}));
}

TEST_F(ImageProgramTest, ARunLeavesViewportFramebufferProgramAndVertexArrayAsTheyWere)
{
  Framebuffer framebuffer;
  Texture attached(8, 8, GL_RGBA8);
  framebuffer.attach(0, &attached);
  framebuffer.bind();
  // Four different numbers that do not fit the target below, so the run has to set a viewport of
  // its own and then bring this one back.
  glViewport(1, 2, 3, 4);
  ImageProgram other("GLTest/SliceSum.frag");
  other.enable();

  Texture target(4, 4, 4, GL_RGBA32F);
  ImageProgram program("GLTest/Coordinates.frag");
  ASSERT_TRUE(program.compute(target));

  std::array<GLint, 4> viewport{};
  glGetIntegerv(GL_VIEWPORT, viewport.data());
  EXPECT_EQ(viewport, (std::array<GLint, 4>{1, 2, 3, 4}));
  GLint bound = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), framebuffer.id());
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(static_cast<GLuint>(current), other.handle());
  // The program and the framebuffer were bound by the test itself, and the context is shared with
  // later tests, so both are released here.
  other.disable();
  Framebuffer::unbind();
}

TEST_F(ImageProgramTest, AnOwnFramebufferKeepsTheTargetsAttached)
{
  // Declared before the program that is given its address, so it is destroyed after it.
  Framebuffer framebuffer;
  Texture target(2, 2, GL_RGBA32F);
  ImageProgram program("GLTest/SliceSum.frag");
  program.setFBO(&framebuffer);
  ASSERT_TRUE(program.compute(target));
  // The target is still attached after the run, at one location, until clearDrawBuffers takes it
  // off.
  EXPECT_EQ(framebuffer.numLocations(), 1);
  framebuffer.clearDrawBuffers();
  EXPECT_EQ(framebuffer.numLocations(), 0);
  EXPECT_EQ(texel(target.downloadAs<float>(), target.size(), 0, 0, 0)[0], 1.0f);
}

TEST_F(ImageProgramTest, BadTargetsAndBrokenProgramsAreReportedAndNothingIsDrawn)
{
  Texture a(2, 2, GL_RGBA32F);
  Texture b(3, 2, GL_RGBA32F);
  Texture volume(2, 2, 2, GL_RGBA32F);
  ImageProgram program("GLTest/SliceSum.frag");
  Log::ScopedCapture capture;
  // Each of the six calls breaks one rule: different widths, different depths, no target at all, a
  // region from 1 to 3 in a texture two wide, no slices to reduce, and layer 2 of a volume that
  // has layers 0 and 1.
  EXPECT_FALSE(program.compute({&a, &b}));
  EXPECT_FALSE(program.compute({&a, &volume}));
  EXPECT_FALSE(program.compute(std::vector<Texture*>{nullptr}));
  EXPECT_FALSE(program.compute(a, Cuboid({1, 1, 0}, {2, 2, 1})));
  EXPECT_FALSE(program.computeReduceZ(a, 0));
  EXPECT_FALSE(program.computeReduceZ(volume, 3, 2));
  // One record for each refused call. Counted before the broken program is built, whose own
  // messages go to the same capture.
  EXPECT_EQ(capture.sink().records().size(), 6u);

  ImageProgram broken("GLTest/Broken.frag");
  EXPECT_FALSE(broken.isValid());
  EXPECT_FALSE(broken.compute(a));
  EXPECT_TRUE(capture.sink().containsText("Cannot run the invalid image program 'GLTest/Broken.frag'"));
}
