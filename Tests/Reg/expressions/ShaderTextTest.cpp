// SPDX-License-Identifier: Apache-2.0
// The GLSL text that expressions give the GPU evaluation: values, uniform declarations and read functions.
#include "ExpressionTestSupport.h"

#include "TarvonixLib/ImageMath/GlExprRenderer.h"

#include <string>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  // The strings are owned here because the actual text is a temporary returned by `evalString`;
  // `what` names the row when a comparison fails.
  struct TextCase
  {
    char const* what;
    std::string actual;
    std::string expected;
  };

  // The names in the declarations are numbered by `evalString(true)`, so the tests call that on
  // the same expression object first, even where they discard its result.
  std::string uniformsOf(internal::GlExprInterface const& expression)
  {
    std::string text;
    expression.getUniformDefinitionList(text, {}, std::string());
    return text;
  }

  std::string variablesOf(internal::GlExprInterface const& expression)
  {
    std::string text;
    expression.getVariableDefinitionList(text, {}, std::string());
    return text;
  }

  class ShaderText : public ::testing::Test
  {
  protected:
    // The two images differ in both respects that shape the text: three channels and two slices
    // give vec3 reads from a 3-D sampler, one channel and one slice give float reads from a 2-D
    // sampler.
    std::shared_ptr<SharedImage> volume = makeFilled<float>(4, 3, 2, 3, 1.0);
    std::shared_ptr<SharedImage> plane = makeFilled<float>(4, 3, 1, 1, 1.0);
    // The leaves must be declared after the images, because members are initialised in the order
    // of their declaration and these dereference the pointers.
    Array<SharedImage> a{*volume};
    Array<SharedImage> p{*plane};
  };
} // namespace

TEST_F(ShaderText, EveryNodeKindGivesItsValueAtTheEvaluatedVoxel)
{
  Scalar<double> const s(2.0);
  ChannelWiseScalar<double, 3> const w(Eigen::Vector3d(1.0, 2.0, 3.0));
  auto const coordinates = makeCoordinates(*volume, CoordinateType::World);
  // The one-slice plane is the operand and the grid of the volume is the target, so positions of
  // the volume are mapped into the plane before it is read.
  auto const resampled =
      internal::ResampleTpl<Array<SharedImage>, false>(p, plane->descriptorWorld(), volume->descriptorWorld());
  // Numbering starts at 0 in each row although the leaves are shared. A scalar is widened to vec3
  // beside a three-channel image and stays bare beside one channel. GLSL compares vectors only
  // with `greaterThan`, so a single channel is widened to vec2 and `.x` taken. In the guarded
  // division abs(sign(d)) is 0 for d = 0, which gives 0 / (0 + 1) = 0; for d = -2 it is 1 and the
  // division is the plain one.
  TextCase const cases[] = {
      {"image leaf", a.evalString(true), "image0Read(imageMathPos)"},
      {"scalar times image", (a * s).evalString(true), "(image0Read(imageMathPos))*(vec3(scalard0))"},
      {"image of one channel plus scalar", (p + s).evalString(true), "(image0Read(imageMathPos))+(scalard0)"},
      {"channel-wise scalar", (a * w).evalString(true), "(image0Read(imageMathPos))*(channelWiseScalard0)"},
      {"unary node", sqrt(a).evalString(true), "sqrt(image0Read(imageMathPos))"},
      {"comparison of one channel", (p > s).evalString(true),
       "float((greaterThan((vec2(image0Read(imageMathPos))), (vec2(scalard0)))).x)"},
      {"comparison of three channels", (a <= s).evalString(true),
       "vec3(lessThanEqual((image0Read(imageMathPos)), (vec3(scalard0))))"},
      {"minimum of a scalar and an image", min(s, a).evalString(true),
       "min((vec3(scalard0)), (image0Read(imageMathPos)))"},
      {"division guarded per channel", divideIfNotZero(a, a).evalString(true),
       "((image0Read(imageMathPos)) * abs(sign(image0Read(imageMathPos))))/((image0Read(imageMathPos)) + (1.0 - "
       "abs(sign(image0Read(imageMathPos)))))"},
      {"coordinates", coordinates.evalString(true), "coordinates0At(imageMathPos)"},
      {"combination", combineChannels(coordinates, 1.0).evalString(true),
       "vec4(coordinates0At(imageMathPos), scalard0)"},
      {"swizzle", internal::swizzle(a, {2, 0}).evalString(true), "(image0Read(imageMathPos)).zx"},
      {"broadcast", internal::broadcast(p, 4).evalString(true), "(image0Read(imageMathPos)).xxxx"},
      {"channel sum", internal::channelSum(a).evalString(true),
       "(((image0Read(imageMathPos)).x)+((image0Read(imageMathPos)).y))+((image0Read(imageMathPos)).z)"},
      {"resampling", resampled.evalString(true), "image0Read(resample0Map(imageMathPos))"},
      {"device-strategy cap", internal::capDeviceStrategy(resampled, DeviceStrategy::Gpu).evalString(true),
       "image0Read(resample0Map(imageMathPos))"},
      {"cast", castTo<double>(a).evalString(true), "(image0Read(imageMathPos))"},
  };
  for (TextCase const& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST_F(ShaderText, ImageLeavesDeclareTheirSamplerMapAndBorderAndReadThroughAFunction)
{
  (void)a.evalString(true);
  EXPECT_EQ(uniformsOf(a), "uniform sampler3D image0;\nuniform vec2 image0Map;\nuniform vec4 image0Border;\n");
  // A position is rounded to the nearest voxel and then clamped: 3.6 in a width of 4 gives
  // floor(4.1) = 4 and is read at 3. The stored value is divided by the map's second part before
  // the first is subtracted, and `.xyz` cuts it to the three channels.
  EXPECT_EQ(variablesOf(a), "vec3 image0Read(vec3 p)\n{\n  ivec3 size = textureSize(image0, 0);\n"
                            "  ivec3 q = ivec3(floor(p + 0.5));\n  q = clamp(q, ivec3(0), size - 1);\n"
                            "  vec4 v = texelFetch(image0, q, 0);\n  return (v / image0Map.y - image0Map.x).xyz;\n}\n");
  // A one-slice image is a 2-D texture.
  (void)p.evalString(true);
  EXPECT_EQ(uniformsOf(p), "uniform sampler2D image0;\nuniform vec2 image0Map;\nuniform vec4 image0Border;\n");
}

TEST_F(ShaderText, BorderWrappedLeavesGiveTheBorderColourOutsideTheImageAndLinearLeavesSample)
{
  Array<SharedImage> const border(*plane, false, MagFilter::Nearest, Wrap::ClampToBorder);
  (void)border.evalString(true);
  // The test on q must see the position before any clamping, or it could never find one outside.
  // The border colour is cut to `.x` because the plane has one channel.
  EXPECT_NE(variablesOf(border).find("if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, size)))\n"
                                     "    return image0Border.x;\n"),
            std::string::npos);
  Array<SharedImage> const linear(*plane, false, MagFilter::Linear);
  (void)linear.evalString(true);
  // Linear reading has to go through `texture`, since `texelFetch` takes whole texels and does no
  // filtering. Two coordinates are enough for a one-slice image.
  EXPECT_NE(variablesOf(linear).find("vec4 v = texture(image0, t.xy);"), std::string::npos);
}

TEST_F(ShaderText, LeavesReadingOneImageTheSameWayShareOneNameAndOtherwiseNot)
{
  // This leaf reads the same image as `a` but with the second argument set, so it must not share a
  // name with it.
  Array<SharedImage> const stored(*volume, true);
  EXPECT_EQ((a + a).evalString(true), "(image0Read(imageMathPos))+(image0Read(imageMathPos))");
  EXPECT_EQ((a + stored).evalString(true), "(image0Read(imageMathPos))+(image1Read(imageMathPos))");
  // The sum is kept in a variable because the naming and the declarations have to come from the
  // same object.
  auto const sum = a + a;
  (void)sum.evalString(true);
  // Only the first of two equal leaves declares the name.
  EXPECT_EQ(uniformsOf(sum), "uniform sampler3D image0;\nuniform vec2 image0Map;\nuniform vec4 image0Border;\n");
}

TEST_F(ShaderText, BlockViewsReadTheirBoxThroughOffsetAndAxisOrder)
{
  // The box of 2 x 3 x 1 voxels from (1, 0, 1) just fits the 4 x 3 x 2 volume. Voxel (0, 0, 0) of
  // the view is read at (1, 0, 1), and the axes keep their order.
  auto const block = a.block(Eigen::Vector3i(1, 0, 1), Eigen::Vector3i(2, 3, 1));
  (void)block.evalString(true);
  EXPECT_NE(variablesOf(block).find("  p = vec3(p[0], p[1], p[2]) + vec3(1, 0, 1);\n"), std::string::npos);
}

TEST_F(ShaderText, CoordinatesComputeTheirFrameFromUniforms)
{
  struct Case
  {
    CoordinateType type;
    char const* line;
  };
  // The added halves move from voxel indices to voxel centres. With a width of 4 the centred form
  // gives (0 - 2) + 0.5 = -1.5 for the first column and 1.5 for the last, times the spacing, so it
  // is symmetric about the middle.
  Case const cases[] = {
      {CoordinateType::World, "  vec3 c = (coordinates0Matrix * vec4(m, 1.0)).xyz;\n"},
      {CoordinateType::ImageCentred, "  vec3 c = ((p - coordinates0Size * 0.5) + 0.5) * coordinates0Spacing;\n"},
      {CoordinateType::Texture, "  vec3 c = (p + 0.5) * coordinates0Factors;\n"},
      {CoordinateType::PixelIndex, "  vec3 c = p;\n"},
  };
  for (Case const& c : cases)
  {
    auto const coordinates = makeCoordinates(*volume, c.type);
    (void)coordinates.evalString(true);
    std::string const functions = variablesOf(coordinates);
    EXPECT_NE(functions.find(c.line), std::string::npos) << functions;
    EXPECT_NE(functions.find("vec3 coordinates0At(vec3 p)"), std::string::npos);
    // The same five uniforms are declared for each of the four types, including those its own
    // formula does not use.
    EXPECT_EQ(uniformsOf(coordinates), "uniform mat4 coordinates0Matrix;\nuniform vec3 coordinates0Size;\n"
                                       "uniform vec3 coordinates0Spacing;\nuniform vec3 coordinates0Factors;\n"
                                       "uniform vec4 coordinates0Row;\n");
  }
}

TEST_F(ShaderText, ResamplingRoundsHalvesAwayFromZeroAndClampsToTheOperandGrid)
{
  auto const resampled =
      internal::ResampleTpl<Array<SharedImage>, false>(p, plane->descriptorWorld(), volume->descriptorWorld());
  (void)resampled.evalString(true);
  // Only the beginning is compared, because the declarations of the resampled operand follow those
  // of the mapping.
  EXPECT_TRUE(uniformsOf(resampled).starts_with("uniform mat4 resample0Matrix;\nuniform vec3 resample0Max;\n"));
  // Rounding works on the magnitude and puts the sign back: -2.5 becomes -3, where floor(q + 0.5)
  // would give -2. The clamp comes last, so that rounding cannot leave the operand's grid.
  EXPECT_TRUE(variablesOf(resampled).starts_with(
      "vec3 resample0Map(vec3 p)\n{\n  vec3 q = (resample0Matrix * vec4(p, 1.0)).xyz;\n"
      "  q = sign(q) * floor(abs(q) + 0.5);\n  return clamp(q, vec3(0.0), resample0Max);\n}\n"));
}

TEST_F(ShaderText, TheFragmentShaderDeclaresItsOperandsAndWritesTheValueAsAVectorOfFour)
{
  Scalar<double> const s(2.0);
  // Unlike in the other tests, no `evalString` call comes first; `fragmentText` takes the bare
  // expression and returns the complete text with the names already in it.
  std::string const text = internal::GlExprRenderer::fragmentText(p * s);
  EXPECT_TRUE(text.starts_with("layout(location = 0) out vec4 imageMathOut;\nuniform vec3 imageMathOutMap;\n"
                               "uniform ivec2 imageMathOutBits;\n"));
  EXPECT_NE(text.find("uniform sampler2D image0;\n"), std::string::npos);
  EXPECT_NE(text.find("uniform float scalard0;\n"), std::string::npos);
  EXPECT_NE(text.find("float image0Read(vec3 p)\n"), std::string::npos);
  // gl_FragCoord lies at pixel centres, so floor turns 2.5 into column 2, and the slice comes from
  // `sliceIndex`. The single channel is converted to float and fills all four components of the
  // vector before it is stored.
  EXPECT_NE(text.find("  vec3 imageMathPos = vec3(floor(gl_FragCoord.xy), float(sliceIndex));\n"
                      "  imageMathOut = imageMathStore(vec4(float((image0Read(imageMathPos))*(scalard0))));\n}\n"),
            std::string::npos)
      << text;
}
