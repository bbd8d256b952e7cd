// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include "TarvonixGL/GLTestFixture.h"
#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/Texture.h"

#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  // Gathers the uniform declarations of an expression into a new string. A constant that no naming
  // pass has reached adds nothing, so name the expression first.
  std::string uniforms(internal::GlExprInterface const& expression)
  {
    std::string text;
    expression.getUniformDefinitionList(text, {}, "");
    return text;
  }
} // namespace

// evalString(false) leaves the names as they are, while evalString(true) runs a naming pass before
// it builds the text.
TEST(ConstantNaming, ConstantsAreUninitialisedUntilANamingPassNamesThemPerClass)
{
  Scalar<double> const lone(1.0);
  EXPECT_EQ(lone.evalString(false), "uninitialized");
  EXPECT_EQ(uniforms(lone), "");

  // Equal values do not share a name: both constants of 2.0 get their own number. Numbers are
  // given from left to right, and the int constant starts again at 0 because its class has its own
  // counter.
  auto const expression = Scalar<double>(2.0) + Scalar<double>(2.0) * Scalar<int>(4);
  EXPECT_EQ(expression.evalString(true), "(scalard0)+((scalard1)*(scalari0))");
  EXPECT_TRUE(expression.left().ownsUniform());
  EXPECT_TRUE(expression.right().left().ownsUniform());
  EXPECT_EQ(uniforms(expression), "uniform float scalard0;\nuniform float scalard1;\nuniform int scalari0;\n");
}

TEST(ConstantNaming, PerChannelConstantsShareOneCounterSeparateFromScalars)
{
  // Fixed and run-time sizes draw from the same counter, so the four per-channel constants are
  // numbered 0 to 3 in reading order, while the plain scalar between them starts at 0.
  auto const expression = ChannelWiseScalar<double, 4>(Eigen::Vector4d::Ones()) * Scalar<double>(3.0) +
                          ChannelWiseScalar<double, -1>(Eigen::VectorXd::Ones(1)) +
                          ChannelWiseScalar<double, -1>(Eigen::VectorXd::Ones(3)) +
                          ChannelWiseScalar<double, 3>(Eigen::Vector3d::Ones());
  // Single values meeting four channels are widened to four components.
  EXPECT_EQ(expression.evalString(true), "((((channelWiseScalard0)*(vec4(scalard0)))+(vec4(channelWiseScalard1)))+("
                                         "channelWiseScalard2))+(channelWiseScalard3)");
  // The declared type follows the number of values held and not the template argument: the
  // run-time sized constants become float for one value and vec3 for three.
  EXPECT_EQ(uniforms(expression), "uniform vec4 channelWiseScalard0;\n"
                                  "uniform float scalard0;\n"
                                  "uniform float channelWiseScalard1;\n"
                                  "uniform vec3 channelWiseScalard2;\n"
                                  "uniform vec3 channelWiseScalard3;\n");
}

TEST(ConstantNaming, APrefixGoesInFrontOfTheNameAndIsReplacedForArguments)
{
  Scalar<double> const s(1.0);
  internal::tagAndAssignNamesHelper(s, "p");
  EXPECT_EQ(s.glName(), "pscalard0");
  EXPECT_EQ(s.namePrefix(), "p");
  // The prefix became part of the stored name during tagging, so the declaration has it although
  // the helper passes an empty prefix here.
  EXPECT_EQ(uniforms(s), "uniform float pscalard0;\n");

  internal::ConstantGlName prefixed;
  internal::GlExprInterface::TagMap names;
  internal::GlExprInterface::TypeCounters counters;
  double const value = 0.0;
  // The address identifies the constant within the pass, so each constant needs a variable of its
  // own.
  prefixed.tag(names, counters, "p", &value, typeid(Scalar<double>), "scalar", "d");
  EXPECT_EQ(prefixed.argumentName("q"), "qscalard0");
  EXPECT_EQ(prefixed.argumentName("p"), "pscalard0");
  internal::ConstantGlName plain;
  double const other = 0.0;
  // The counter is shared with the prefixed constant above, so this one gets number 1. The blanks
  // around the type letter do not reach the name.
  plain.tag(names, counters, "", &other, typeid(Scalar<double>), "scalar", " d ");
  EXPECT_EQ(plain.name(), "scalard1");
  EXPECT_EQ(plain.argumentName("q"), "qscalard1");
}

TEST(ConstantNaming, AConstantFoundAgainInTheSamePassKeepsItsNameButDeclaresNothing)
{
  ChannelWiseScalar<double, 3> const c(Eigen::Vector3d::Ones());
  // These two maps are the state of one naming pass; handing the same pair to both calls is what
  // makes the second call a repeat.
  internal::GlExprInterface::TagMap names;
  internal::GlExprInterface::TypeCounters counters;
  c.tagAndAssignNames(names, counters, "");
  ASSERT_TRUE(c.ownsUniform());
  c.tagAndAssignNames(names, counters, "");
  EXPECT_EQ(c.glName(), "channelWiseScalard0");
  // Ownership moves off the constant on the repeat visit, so its uniform is not declared twice in
  // one shader.
  EXPECT_FALSE(c.ownsUniform());
  EXPECT_EQ(uniforms(c), "");
  // The counter is kept under the run-time sized class, even for a constant of fixed size 3.
  EXPECT_EQ(counters[typeid(ChannelWiseScalar<double, -1>)], 1);
}

class ConstantUniforms : public GL::Testing::GLTest
{
};

TEST_F(ConstantUniforms, TheDeclaredUniformsCompileAndReceiveTheConstantsValues)
{
  for (std::string const prefix : {"", "p"})
  {
    SCOPED_TRACE(prefix);
    // The sum 1.5 + 2 = 3.5 times (1, 10, 100), plus 0.25, gives 3.75, 35.25 and 350.25. These are
    // exact in float, so the texels can be compared for equality.
    auto const expression =
        (Scalar<double>(1.5) + Scalar<int>(2)) * ChannelWiseScalar<double, 3>(Eigen::Vector3d(1.0, 10.0, 100.0)) +
        ChannelWiseScalar<double, -1>(Eigen::VectorXd::Constant(1, 0.25));
    // Naming has to come before the declarations and the shader text, and the same prefix goes to
    // all three steps that take one; otherwise the uniforms set later would not match those
    // declared.
    internal::tagAndAssignNamesHelper(expression, prefix);
    std::string shader;
    expression.getUniformDefinitionList(shader, {}, prefix);
    // evalString(false) keeps the prefixed names just given. Pixel centres lie at 0.5, 1.5 and
    // 2.5, so the cast to int picks component 0, 1 and 2 of the vector, one per texel of the 3 x 1
    // target.
    shader += "layout(location = 0) out vec4 o;\nvoid main()\n{\n  vec3 e = " + expression.evalString(false) +
              ";\n  o = vec4(e[int(gl_FragCoord.x)]);\n}\n";
    addShaders({{"Constants.frag", shader}});
    GL::ImageProgram program("GLTest/Constants.frag");
    ASSERT_TRUE(program.isValid()) << shader;
    EXPECT_TRUE(expression.setArguments(program, {}, prefix));

    GL::Texture target(3, 1, GL_R32F);
    ASSERT_TRUE(program.compute(target));
    std::vector<float> const texels = target.downloadAs<float>();
    EXPECT_EQ(texels, (std::vector<float>{3.75f, 35.25f, 350.25f}));
  }
}
