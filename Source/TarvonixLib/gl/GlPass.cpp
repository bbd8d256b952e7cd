// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gl/GlPass.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/StateGuard.h"
#include "TarvonixGL/TextureFormat.h"

namespace Tarvonix::GlPass
{
  namespace
  {
    // Holds the GLSL and the GL state handling that full-image passes share. makeProgram() puts
    // prelude() in front of a pass's own text, so one text serves 2-D and 3-D textures, and run()
    // draws the program into a target. The shared GLSL uses sliceIndex without declaring it, so it
    // compiles only in a program that supplies it.
    constexpr std::string_view g_common = R"(ivec3 passPixel()
{
  return ivec3(ivec2(gl_FragCoord.xy), sliceIndex);
}
vec4 passFetch(SAMPLER s, ivec3 p)
{
  return FETCH;
}
vec4 passLinear(SAMPLER s, vec3 p, ivec3 n)
{
  ivec3 last = n - ivec3(1);
  vec3 q = clamp(p, vec3(0.0), vec3(last));
  ivec3 lo = ivec3(floor(q));
  ivec3 hi = min(lo + ivec3(1), last);
  vec3 f = q - vec3(lo);
  vec4 c00 = mix(passFetch(s, ivec3(lo.x, lo.y, lo.z)), passFetch(s, ivec3(hi.x, lo.y, lo.z)), f.x);
  vec4 c10 = mix(passFetch(s, ivec3(lo.x, hi.y, lo.z)), passFetch(s, ivec3(hi.x, hi.y, lo.z)), f.x);
  vec4 c01 = mix(passFetch(s, ivec3(lo.x, lo.y, hi.z)), passFetch(s, ivec3(hi.x, lo.y, hi.z)), f.x);
  vec4 c11 = mix(passFetch(s, ivec3(lo.x, hi.y, hi.z)), passFetch(s, ivec3(hi.x, hi.y, hi.z)), f.x);
  return mix(mix(c00, c10, f.y), mix(c01, c11, f.y), f.z);
}
vec4 passNearest(SAMPLER s, vec3 p, ivec3 n)
{
  return passFetch(s, clamp(ivec3(floor(p + vec3(0.5))), ivec3(0), n - ivec3(1)));
}
)";
  } // namespace

  std::string prelude(bool is3D)
  {
    // FETCH refers to s and p by name, so it works only where both are in scope, as in passFetch.
    std::string text = is3D ? "#define SAMPLER sampler3D\n#define FETCH texelFetch(s, p, 0)\n"
                            : "#define SAMPLER sampler2D\n#define FETCH texelFetch(s, p.xy, 0)\n";
    // In passLinear with n = 4, p = 2.25 blends texels 2 and 3 with weight 0.25, and p = 3 uses
    // texel 3 twice, as the upper neighbour is clamped.
    return text + std::string(g_common);
  }

  std::unique_ptr<GL::ImageProgram> makeProgram(std::string_view label, std::string const& text, bool is3D)
  {
    auto program = std::make_unique<GL::ImageProgram>(
        GL::Program::Stage::inlineText(GL_FRAGMENT_SHADER, std::string(label), prelude(is3D) + text), std::string(),
        is3D, GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
    if (!program->isValid())
      return nullptr;
    return program;
  }

  bool run(GL::ImageProgram& program, GL::Texture& target)
  {
    // Must be created before the state changes below, to record the caller's values.
    GL::StateGuard const guard(GL::StateGuard::Blending | GL::StateGuard::ColorMask);
    glDisable(GL_BLEND);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Kept in a variable so that the cleanup also runs after a failure.
    bool const ok = program.compute(target);
    program.unbindImages();
    program.disable();
    return ok;
  }

  GL::Texture floatTexture(Eigen::Vector3i const& size, int channels)
  {
    auto const target = size.z() > 1 ? GL::Texture::Target::Texture3D : GL::Texture::Target::Texture2D;
    return GL::Texture(target, size, GL::TextureFormat::defaultInternalFormat(GL_FLOAT, channels));
  }

  bool isFloatTexture(GL::Texture const& texture, Eigen::Vector3i const& size, int channels)
  {
    // Compared separately because a 3-D texture with one slice can have the same size as a 2-D
    // one.
    bool const layered = size.z() > 1;
    return texture.isValid() && texture.size() == size && texture.isLayered() == layered &&
           texture.internalFormat() == GL::TextureFormat::defaultInternalFormat(GL_FLOAT, channels);
  }
} // namespace Tarvonix::GlPass
