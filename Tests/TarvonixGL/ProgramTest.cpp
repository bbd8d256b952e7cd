// SPDX-License-Identifier: Apache-2.0
#include "GLTestFixture.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/MultiIncludable.h"
#include "TarvonixGL/Texture.h"

#include "TarvonixCore/Log.h"

#include <cstdint>

using namespace Tarvonix;
using namespace Tarvonix::GL;

namespace ProgramTestFile
{
  namespace
  {
    class TextInclude : public AbstractInclude
    {
    public:
      TextInclude(std::string text, std::string defineName)
        : AbstractInclude({}, std::move(defineName))
        , m_text(std::move(text))
      {
      }
      std::optional<std::string> source() const override { return m_text; }

      std::string m_text;
    };

    class Includable : public AbstractInclude, public MultiIncludable<Includable>
    {
    public:
      Includable()
        : AbstractInclude("GLTest/Part.glh")
      {
      }
      int setIncludeArguments(Program&, std::string const&) const override { return 0; }
    };

    /// Runs a program over a 1-row R32F target of `width` texels and returns the texels.
    std::vector<float> run(ImageProgram& program, int width)
    {
      Texture target(width, 1, GL_R32F);
      target.clear(Eigen::Vector4f::Constant(-99.0f));
      EXPECT_TRUE(program.compute(target));
      return target.downloadAs<float>();
    }
  } // namespace

  class ProgramTest : public GL::Testing::GLTest
  {
  protected:
    void SetUp() override
    {
      GL::Testing::GLTest::SetUp();
      if (IsSkipped() || HasFatalFailure())
        return;
      addShaders({
          {"Uniforms.frag", R"(
uniform float f;
uniform double d;
uniform int i;
uniform uint u;
uniform bool b;
uniform vec3 v3;
uniform ivec2 iv2;
uniform mat4 m4;
uniform dmat3 dm3;
uniform mat2x3 m23;
uniform float fa[3];
uniform int ia[2];
uniform vec3 va[2];
uniform mat4 ma[2];
uniform float partial[3];
layout(location = 0) out vec4 o;
void main()
{
  float r[16] = float[16](f, float(d), float((d - 0.1LF) * 1.0e12LF), float(i), float(u), b ? 1.0 : 0.0, v3.y,
                          float(iv2.y), m4[2][1], float(dm3[0][2]), m23[1][2], fa[2], float(ia[1]), va[1].z,
                          ma[1][3][2], partial[0] + 10.0 * partial[1]);
  o = vec4(r[int(gl_FragCoord.x)]);
}
)"},
          {"Value.frag", "layout(location = 0) out vec4 o;\nvoid main() { o = vec4(VALUE); }\n"},
          {"Included.frag", R"(
layout(location = 0) out vec4 o;
void main()
{
#ifdef INCLUDE_PART
  o = vec4(partValue());
#else
  o = vec4(-1.0);
#endif
}
)"},
          {"Part.glh", "float partValue() { return 7.0; }\n"},
          {"Samplers.frag", R"(
uniform sampler2D texs[3];
uniform sampler2D single;
layout(location = 0) out vec4 o;
void main()
{
  o = vec4(texelFetch(texs[0], ivec2(0), 0).r + 10.0 * texelFetch(texs[1], ivec2(0), 0).r
           + 100.0 * texelFetch(texs[2], ivec2(0), 0).r + 1000.0 * texelFetch(single, ivec2(0), 0).r);
}
)"},
          {"Broken.frag", "layout(location = 0) out vec4 o;\nvoid main() { o = undeclaredThing; }\n"},
          {"Pass.vert", "void main() { gl_Position = vec4(0.0); }\n"},
          {"NeedsInput.frag", "in vec3 notWritten;\nout vec4 o;\nvoid main() { o = vec4(notWritten, 1.0); }\n"},
      });
    }
  };

  TEST_F(ProgramTest, ArgumentsAreConvertedToTheTypesTheShaderDeclares)
  {
    ImageProgram program("GLTest/Uniforms.frag");
    ASSERT_TRUE(program.isValid());

    Eigen::Matrix4d m4;
    Eigen::Matrix3f dm3;
    Eigen::Matrix<double, 3, 2> m23;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
      {
        m4(r, c) = r * 4 + c;
        if (r < 3 && c < 3)
          dm3(r, c) = static_cast<float>(10 * r + c) + 0.5f;
        if (r < 3 && c < 2)
          m23(r, c) = r + 10 * c;
      }
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    second(2, 3) = 42.0;

    Log::ScopedCapture capture;
    program.setArgument("f", 0.1);
    program.setArgument("d", 0.1);
    program.setArgument("i", -7);
    program.setArgument("u", 4000000000u);
    program.setArgument("b", true);
    program.setArgument("v3", Eigen::Vector3d(1.5, -2.5, 3.25));
    program.setArgument("iv2", Eigen::Vector2i(3, -4));
    program.setArgument("m4", m4);
    program.setArgument("dm3", dm3);
    program.setArgument("m23", m23);
    program.setArgument("fa", std::vector<float>{1.0f, 2.0f, 3.0f});
    program.setArgument("ia", std::vector<int>{5, 6});
    program.setArgument("va",
                        std::vector<Eigen::Vector3f>{Eigen::Vector3f::Zero(), Eigen::Vector3f(0.0f, 0.0f, -8.5f)});
    program.setArgument("ma", std::vector<Eigen::Matrix4d>{Eigen::Matrix4d::Zero(), second});
    program.setArgument("partial[1]", 8.0f);
    program.setArgument("notInTheShader", Eigen::Matrix4f::Identity());
    EXPECT_TRUE(capture.sink().records().empty()) << "a missing uniform is no error";

    std::vector<float> const expected = {0.1f, 0.1f,  0.0f,  -7.0f, 4.0e9f, 1.0f,  -2.5f, -4.0f,
                                         6.0f, 20.5f, 12.0f, 3.0f,  6.0f,   -8.5f, 42.0f, 80.0f};
    EXPECT_EQ(run(program, 16), expected);

    program.setArgument("v3", 1.0f);
    EXPECT_TRUE(capture.sink().containsText("1 values do not fit uniform 'v3'"));
  }

  TEST_F(ProgramTest, ArgumentsSurviveARebuild)
  {
    ImageProgram program("GLTest/Uniforms.frag");
    program.setArgument("i", 12);
    program.setArgument("fa", std::vector<double>{0.0, 0.0, 2.5});
    program.enable();
    program.setDefines("#define SOMETHING_NEW\n");
    EXPECT_TRUE(program.needsRebuild());
    auto const values = run(program, 16);
    EXPECT_EQ(values[3], 12.0f);
    EXPECT_EQ(values[11], 2.5f);
    EXPECT_NE(program.compiledSource(GL_FRAGMENT_SHADER).find("#define SOMETHING_NEW"), std::string::npos);
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(static_cast<GLuint>(current), program.handle()) << "the rebuilt binary stays current";
    program.disable();
  }

  TEST_F(ProgramTest, CompilationModesDecideWhenNewDefinitionsTakeEffect)
  {
    ImageProgram program("GLTest/Value.frag", "#define VALUE 1.0\n");
    EXPECT_FALSE(program.needsRebuild());

    program.setDefines("#define VALUE 2.0\n", false);
    EXPECT_FALSE(program.needsRebuild());
    EXPECT_EQ(run(program, 1), std::vector<float>{1.0f}) << "a manual change waits for a rebuild";
    program.rebuild();
    EXPECT_EQ(run(program, 1), std::vector<float>{2.0f});

    program.setDefines("#define VALUE 3.0\n", true);
    EXPECT_TRUE(program.needsRebuild());
    EXPECT_EQ(run(program, 1), std::vector<float>{3.0f}) << "effective from the next run";
    EXPECT_FALSE(program.needsRebuild());

    ImageProgram lazy("GLTest/Value.frag", "#define VALUE 4.0\n", false, ImageProgram::TexCoordMode::Target,
                      Program::Compilation::Manual);
    EXPECT_TRUE(lazy.compiledSource(GL_FRAGMENT_SHADER).empty()) << "nothing compiled before the first use";
    EXPECT_EQ(run(lazy, 1), std::vector<float>{4.0f});
  }

  TEST_F(ProgramTest, IncludeDefinitionsAreAddedRefreshedAndRemoved)
  {
    ImageProgram program("GLTest/Included.frag");
    EXPECT_EQ(run(program, 1), std::vector<float>{-1.0f});

    TextInclude part("float partValue() { return 4.0; }", "INCLUDE_PART");
    program.addAbstractIncludeDefinition(part);
    EXPECT_TRUE(program.hasAbstractIncludeDefinition("INCLUDE_PART"));
    EXPECT_EQ(run(program, 1), std::vector<float>{4.0f});

    program.addAbstractIncludeDefinition(&part);
    EXPECT_FALSE(program.needsRebuild()) << "the same text again needs no rebuild";
    part.m_text = "float partValue() { return 5.0; }";
    program.addAbstractIncludeDefinition(part);
    EXPECT_TRUE(program.needsRebuild());
    EXPECT_EQ(run(program, 1), std::vector<float>{5.0f});

    program.removeAbstractIncludeDefinition("INCLUDE_SOMETHING_ELSE");
    EXPECT_FALSE(program.needsRebuild());
    program.removeAbstractIncludeDefinition(part, Program::Compilation::Now);
    EXPECT_FALSE(program.needsRebuild());
    EXPECT_EQ(run(program, 1), std::vector<float>{-1.0f});

    // An include from a resource, through a multi include of an includable.
    auto includable = std::make_unique<Includable>();
    std::shared_ptr<MultiAbstractInclude> multi = includable->createMultiInclude("PART");
    program.addAbstractIncludeDefinition(multi);
    EXPECT_EQ(program.abstractIncludeDefinitions(), std::vector<std::string>{"INCLUDE_PART"});
    EXPECT_EQ(run(program, 1), std::vector<float>{7.0f});

    includable.reset();
    Log::ScopedCapture capture;
    program.removeAbstractIncludeDefinition(multi);
    program.addAbstractIncludeDefinition(multi);
    EXPECT_FALSE(program.hasAbstractIncludeDefinition("INCLUDE_PART")) << "a detached include is not added";
    EXPECT_TRUE(capture.sink().containsText("no longer exists"));
  }

  TEST_F(ProgramTest, SamplerArraysAndSingleSamplersGetUnitsOfTheirOwn)
  {
    std::vector<Texture> textures;
    for (float const value : {1.0f, 2.0f, 3.0f, 4.0f})
    {
      textures.emplace_back(1, 1, GL_R32F);
      textures.back().upload(&value);
    }
    ImageProgram program("GLTest/Samplers.frag");
    program.setArgument("texs", std::vector<Texture*>{&textures[0], &textures[1], &textures[2]});
    program.setArgument("single", &textures[3]);
    EXPECT_EQ(program.numImages(), 4);
    program.setArgument("single", &textures[3]);
    EXPECT_EQ(program.numImages(), 4) << "a name keeps its unit";
    EXPECT_EQ(run(program, 1), std::vector<float>{4321.0f});

    program.unbindImages();
    EXPECT_EQ(program.numImages(), 0);
    for (int unit = 0; unit < 4; ++unit)
    {
      glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
      GLint bound = -1;
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
      EXPECT_EQ(bound, 0) << "unit " << unit;
    }
    glActiveTexture(GL_TEXTURE0);
  }

  TEST_F(ProgramTest, CompileAndLinkErrorsAreLoggedWithTheInfoLogAndLeaveAnInvalidProgram)
  {
    Log::ScopedCapture capture;
    ImageProgram broken("GLTest/Broken.frag");
    EXPECT_FALSE(broken.isValid());
    EXPECT_EQ(broken.handle(), 0u);
    EXPECT_TRUE(capture.sink().containsText("Compiling the fragment shader 'GLTest/Broken.frag' failed"));
    EXPECT_TRUE(capture.sink().containsText("undeclaredThing")) << "the compiler's own message is passed on";
    broken.enable();
    GLint current = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, 0);
    broken.setArgument("anything", 1.0f);
    broken.disable();

    auto unlinkable = Program::createVertexFragment("GLTest/Pass.vert", "GLTest/NeedsInput.frag");
    EXPECT_FALSE(unlinkable->isValid());
    EXPECT_TRUE(capture.sink().containsText("Linking program 'GLTest/Pass.vert+GLTest/NeedsInput.frag' failed"));

    auto missing = Program::createVertexGeometryFragment("GLTest/Pass.vert", "GLTest/Nope.geom", "GLTest/Value.frag");
    EXPECT_FALSE(missing->isValid());
    EXPECT_TRUE(capture.sink().containsText("Shader resource 'GLTest/Nope.geom' not found"));
  }
} // namespace ProgramTestFile
