// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/GlLinePipeline.h"

#include "TarvonixGL/GlView.h"
#include "TarvonixGL/Program.h"

namespace Tarvonix
{
  namespace
  {
    // Draws coloured lines as screen-space quads with a three-stage shader program. The vertex
    // stage transforms world positions, the geometry stage widens each segment to four corners,
    // and the fragment stage writes the interpolated colour. enable() has to come first for each
    // use, since it loads the camera and resets the width that setLineWidth() may then change.
    constexpr char const* kVertex = R"(#version 330 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 colour;
uniform mat4 projectionView;
out vec4 vertexColour;
void main()
{
  gl_Position = projectionView * vec4(position, 1.0);
  vertexColour = colour;
}
)";

    // Each segment becomes a quad lineWidth pixels wide around it, in window space.
    constexpr char const* kGeometry = R"(#version 330 core
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
in vec4 vertexColour[];
out vec4 fragmentColour;
uniform float lineWidth;
uniform vec2 viewportSize;
void main()
{
  vec4 a = gl_in[0].gl_Position;
  vec4 b = gl_in[1].gl_Position;
  vec2 pixels = (b.xy / b.w - a.xy / a.w) * 0.5 * viewportSize;
  if (length(pixels) < 1e-6)
    return;
  vec2 side = normalize(vec2(-pixels.y, pixels.x)) * lineWidth / viewportSize;
  fragmentColour = vertexColour[0];
  gl_Position = a + vec4(side * a.w, 0.0, 0.0);
  EmitVertex();
  gl_Position = a - vec4(side * a.w, 0.0, 0.0);
  EmitVertex();
  fragmentColour = vertexColour[1];
  gl_Position = b + vec4(side * b.w, 0.0, 0.0);
  EmitVertex();
  gl_Position = b - vec4(side * b.w, 0.0, 0.0);
  EmitVertex();
  EndPrimitive();
}
)";

    constexpr char const* kFragment = R"(#version 330 core
in vec4 fragmentColour;
layout(location = 0) out vec4 result;
void main()
{
  result = fragmentColour;
}
)";
  } // namespace

  GlLinePipeline::GlLinePipeline()
    : m_program(std::make_unique<GL::Program>(std::vector<GL::Program::Stage>{
          GL::Program::Stage::inlineText(GL_VERTEX_SHADER, "GlLinePipeline.vert", kVertex, true),
          GL::Program::Stage::inlineText(GL_GEOMETRY_SHADER, "GlLinePipeline.geom", kGeometry, true),
          GL::Program::Stage::inlineText(GL_FRAGMENT_SHADER, "GlLinePipeline.frag", kFragment, true)}))
  {
  }

  GlLinePipeline::~GlLinePipeline() = default;

  bool GlLinePipeline::isValid() const
  {
    return m_program->isValid();
  }

  void GlLinePipeline::enable(GlViewState const& state)
  {
    m_program->enable();
    // The matrices are multiplied in double and only the product is narrowed, so large
    // translations that cancel out do not cost float precision.
    m_program->setArgument("projectionView", Eigen::Matrix4f((state.projection * state.view).cast<float>()));
    m_program->setArgument("viewportSize", Eigen::Vector2f(state.viewportSize.cast<float>()));
    // Uniform values persist in a program, so without this reset the width of the previous user
    // would carry over.
    m_program->setArgument("lineWidth", 1.0f);
  }

  // The geometry stage moves each corner by pixels / viewportSize in normalised device
  // coordinates, which span 2 across the viewport. A width of 2 in a 100-pixel viewport gives
  // 0.02, or one pixel to either side.
  void GlLinePipeline::setLineWidth(float pixels)
  {
    m_program->setArgument("lineWidth", pixels);
  }

  void GlLinePipeline::disable()
  {
    m_program->disable();
  }
} // namespace Tarvonix
