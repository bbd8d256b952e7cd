// SPDX-License-Identifier: Apache-2.0
#include "GLTestFixture.h"

#include "TarvonixGL/Framebuffer.h"
#include "TarvonixGL/Program.h"
#include "TarvonixGL/StateGuard.h"
#include "TarvonixGL/Texture.h"
#include "TarvonixGL/VertexBuffer.h"

#include <array>
#include <functional>

using namespace Tarvonix;
using namespace Tarvonix::GL;

namespace
{
  GLint integer(GLenum name)
  {
    GLint value = 0;
    glGetIntegerv(name, &value);
    return value;
  }
} // namespace

class StateGuardTest : public GL::Testing::GLTest
{
protected:
  void SetUp() override
  {
    GL::Testing::GLTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    addShaders({
        {"Point.vert", "layout(location = 0) in vec3 position;\nvoid main() { gl_Position = vec4(position, 1.0); }\n"},
        {"White.frag", "layout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n"},
    });
  }
};

TEST_F(StateGuardTest, EachPartIsRestoredOnlyWhenItsFlagIsGiven)
{
  Framebuffer framebuffer;
  Texture texture(4, 4, GL_RGBA8);
  framebuffer.attach(0, &texture);
  auto program = Program::createVertexFragment("GLTest/Point.vert", "GLTest/White.frag");
  ASSERT_TRUE(program->isValid());
  GLuint vertexArray = 0;
  glCreateVertexArrays(1, &vertexArray);

  /// A part of the state: a flag, a way to change it to a second value, and its reading.
  struct Part
  {
    char const* name;
    unsigned flag;
    std::function<void(bool)> set;
    std::function<GLint()> read;
  };
  std::vector<Part> const parts = {
      {"viewport", StateGuard::Viewport, [](bool b) { glViewport(0, 0, b ? 7 : 3, 3); },
       []
       {
         std::array<GLint, 4> v{};
         glGetIntegerv(GL_VIEWPORT, v.data());
         return v[2];
       }},
      {"framebuffer", StateGuard::Framebuffer, [&](bool b) { b ? framebuffer.bind() : Framebuffer::unbind(); },
       [] { return integer(GL_DRAW_FRAMEBUFFER_BINDING); }},
      {"blending", StateGuard::Blending,
       [](bool b)
       {
         b ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
         glBlendFunc(b ? GL_ONE : GL_SRC_ALPHA, b ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA);
       },
       [] { return static_cast<GLint>(glIsEnabled(GL_BLEND)) * 100000 + integer(GL_BLEND_DST_RGB); }},
      {"program", StateGuard::Program, [&](bool b) { b ? program->enable() : program->disable(); },
       [] { return integer(GL_CURRENT_PROGRAM); }},
      {"colour mask", StateGuard::ColorMask,
       [](bool b) { glColorMask(GL_TRUE, b ? GL_FALSE : GL_TRUE, GL_TRUE, GL_TRUE); },
       []
       {
         std::array<GLboolean, 4> m{};
         glGetBooleanv(GL_COLOR_WRITEMASK, m.data());
         return static_cast<GLint>(m[1]);
       }},
      {"depth test", StateGuard::DepthStencil, [](bool b) { b ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST); },
       [] { return static_cast<GLint>(glIsEnabled(GL_DEPTH_TEST)); }},
      {"face culling", StateGuard::Rasterizer, [](bool b) { b ? glEnable(GL_CULL_FACE) : glDisable(GL_CULL_FACE); },
       [] { return static_cast<GLint>(glIsEnabled(GL_CULL_FACE)); }},
      {"vertex array", StateGuard::VertexArray, [&](bool b) { glBindVertexArray(b ? vertexArray : 0); },
       [] { return integer(GL_VERTEX_ARRAY_BINDING); }},
      {"pixel store", StateGuard::PixelStore, [](bool b) { glPixelStorei(GL_UNPACK_ALIGNMENT, b ? 8 : 4); },
       [] { return integer(GL_UNPACK_ALIGNMENT); }},
  };

  unsigned all = 0;
  for (auto const& part : parts)
  {
    SCOPED_TRACE(part.name);
    all |= part.flag;
    part.set(false);
    auto const before = part.read();
    {
      StateGuard guard(part.flag);
      part.set(true);
      ASSERT_NE(part.read(), before);
    }
    EXPECT_EQ(part.read(), before) << "restored";
    {
      StateGuard guard(StateGuard::All & ~part.flag);
      part.set(true);
    }
    EXPECT_NE(part.read(), before) << "left alone without its flag";
    part.set(false);
  }
  EXPECT_EQ(all, static_cast<unsigned>(StateGuard::All));
  glDeleteVertexArrays(1, &vertexArray);
}

TEST_F(StateGuardTest, AMovedGuardRestoresOnceWhenItsLastOwnerEnds)
{
  glViewport(0, 0, 5, 5);
  {
    StateGuard outer(0u);
    {
      StateGuard inner(StateGuard::Viewport);
      glViewport(0, 0, 9, 9);
      outer = std::move(inner);
      EXPECT_EQ(inner.flags(), 0u);
    }
    std::array<GLint, 4> v{};
    glGetIntegerv(GL_VIEWPORT, v.data());
    EXPECT_EQ(v[2], 9) << "the moved-from guard restores nothing";
  }
  std::array<GLint, 4> v{};
  glGetIntegerv(GL_VIEWPORT, v.data());
  EXPECT_EQ(v[2], 5);
}

TEST_F(StateGuardTest, AGuardedBindRestoresThePreviousFramebuffer)
{
  Framebuffer outer;
  Framebuffer inner;
  Texture texture(2, 2, GL_R8);
  outer.attach(0, &texture);
  outer.bind();
  {
    auto const guard = inner.guardedBind();
    EXPECT_EQ(static_cast<GLuint>(integer(GL_DRAW_FRAMEBUFFER_BINDING)), inner.id());
  }
  EXPECT_EQ(static_cast<GLuint>(integer(GL_DRAW_FRAMEBUFFER_BINDING)), outer.id());
  Framebuffer::unbind();

  std::string reason;
  EXPECT_FALSE(inner.isComplete(&reason));
  EXPECT_EQ(reason, "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT");
  EXPECT_TRUE(outer.isComplete());
}

TEST_F(StateGuardTest, AVertexBufferDrawsPointsAndLinesFromRangesOfItsVertices)
{
  constexpr int n = 4;
  auto const ndc = [](int i) { return (i + 0.5) / n * 2.0 - 1.0; };
  VertexBuffer buffer(VertexBuffer::Usage::StaticDraw);
  ASSERT_TRUE(buffer.setData(std::vector<Eigen::Vector3d>{
      {ndc(1), ndc(2), 0.0}, {ndc(3), ndc(0), 0.0}, {-1.0, ndc(3), 0.0}, {1.0, ndc(3), 0.0}}));
  EXPECT_EQ(buffer.vertexCount(), 4u);

  Texture target(n, n, GL_R8);
  target.clear();
  Framebuffer framebuffer;
  framebuffer.attach(0, &target);
  auto program = Program::createVertexFragment("GLTest/Point.vert", "GLTest/White.frag");
  {
    StateGuard guard;
    framebuffer.bind();
    glViewport(0, 0, n, n);
    program->enable();
    buffer.draw(GL_POINTS, 0, 2);
    buffer.draw(GL_LINES, 2);
    program->disable();
    EXPECT_EQ(integer(GL_VERTEX_ARRAY_BINDING), 0) << "drawing leaves the vertex array binding alone";
  }
  auto const pixels = target.downloadAs<std::uint8_t>();
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
    {
      bool const lit = (x == 1 && y == 2) || (x == 3 && y == 0) || y == 3;
      EXPECT_EQ(pixels[static_cast<std::size_t>(y * n + x)], lit ? 255 : 0) << x << "," << y;
    }
}
