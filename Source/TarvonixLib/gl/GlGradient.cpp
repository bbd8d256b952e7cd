// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gl/GlGradient.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlPass.h"
#include "TarvonixLib/gl/GlUtils.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  namespace
  {
    // Computes the per-axis intensity gradient of a texture in a fragment pass over the texels of
    // the output. compute() checks both images, builds the 2-D or 3-D program on first use, passes
    // the input's shift, scale and spacing as uniforms and leaves the drawing to GlPass::run. The
    // built programs stay in Resources for later calls, and the destructor has to release them
    // with a GL context available.
    constexpr std::string_view g_category = "GlGradient";

    // Central differences inside, one-sided ones at the first and last voxel of an axis.
    constexpr std::string_view g_shader = R"(layout(location = 0) out vec4 gradientResult;
uniform SAMPLER gradientInput;
uniform vec2 gradientShiftScale;
uniform vec3 gradientSpacing;
float gradientValue(ivec3 p)
{
  return passFetch(gradientInput, p).r / gradientShiftScale.y - gradientShiftScale.x;
}
void main()
{
  ivec3 p = passPixel();
  vec4 g = vec4(0.0);
  for (int a = 0; a < 3; ++a)
  {
    if (targetSize[a] < 2)
      continue;
    ivec3 e = ivec3(0);
    e[a] = 1;
    ivec3 lo = p - e;
    ivec3 hi = p + e;
    float h = 2.0 * gradientSpacing[a];
    if (p[a] == 0)
    {
      lo = p;
      h = gradientSpacing[a];
    }
    if (p[a] == targetSize[a] - 1)
    {
      hi = p;
      h = gradientSpacing[a];
    }
    g[a] = (gradientValue(hi) - gradientValue(lo)) / h;
  }
  gradientResult = g;
}
)";
  } // namespace

  struct GlGradient::Resources
  {
    // Slot 0 holds the sampler2D variant, slot 1 the sampler3D one. A failed build leaves its slot
    // null, so the next call tries again.
    std::unique_ptr<GL::ImageProgram> programs[2];

    GL::ImageProgram* program(bool is3D)
    {
      auto& program = programs[is3D ? 1 : 0];
      if (!program)
        program = GlPass::makeProgram("GlGradient.frag", std::string(g_shader), is3D);
      return program.get();
    }
  };

  GlGradient::GlGradient(GL::Framebuffer* framebuffer)
    : m_framebuffer(framebuffer)
  {
  }

  GlGradient::~GlGradient()
  {
    // With a context current, the member's own destruction after this body is enough; without one,
    // the programs must be released inside the helper call.
    if (m_resources && !GL::ContextManager::hasCurrentContext())
      GlUtils::withOpenGL([this] { m_resources.reset(); });
  }

  bool GlGradient::compute(GlImage const& input, GlImage& output)
  {
    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_category, "No GL context is current");
      return false;
    }
    if (!input.isValid() || !output.isValid() || input.size() != output.size() ||
        input.isLayered() != output.isLayered())
    {
      Log::write(Log::Error, g_category, "Input and output must be valid textures of the same size");
      return false;
    }
    // The shader samples through sampler2D or sampler3D, which cannot read integer textures.
    if (input.format().kind != GL::TextureFormat::Kind::Float || output.format().kind != GL::TextureFormat::Kind::Float)
    {
      Log::write(Log::Error, g_category, "Integer textures are not supported");
      return false;
    }
    if (!m_resources)
      m_resources = std::make_unique<Resources>();
    GL::ImageProgram* const program = m_resources->program(input.isLayered());
    if (!program)
      return false;
    program->setFBO(m_framebuffer);
    auto const [shift, scale] = GlUtils::shiftScaleOriginalToNormalized(input);
    program->setArgument("gradientInput", static_cast<GL::Texture const*>(&input));
    // The shader computes I = texel / scale - shift: with shift 2 and scale 0.5, a texel of 3
    // gives 3 / 0.5 - 2 = 4. The shift cancels in the differences, the scale does not.
    program->setArgument("gradientShiftScale", Eigen::Vector2f(static_cast<float>(shift), static_cast<float>(scale)));
    program->setArgument("gradientSpacing", input.descriptor().spacing.cast<float>().eval());
    if (!GlPass::run(*program, output))
    {
      Log::write(Log::Error, g_category, "The gradient pass failed");
      return false;
    }
    return true;
  }
} // namespace Tarvonix
