// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gl/GlMask.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/Program.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  namespace
  {
    // Supplies the GLSL that mask includes have in common and can render a mask into an explicit
    // image. A derived mask's text defines the Value function; includeCodeSubstitution() puts the
    // shared text in front, and setTypeArguments() fills the uniforms that text declares.
    // createExplicitMaskGl() builds a compute program around the include, runs it over the image
    // and hands back the result only if each step succeeded.
    constexpr std::string_view g_glMaskCategory = "GlMask";

    // Value is declared here but defined by the mask's text that follows, so IsInside can call it.
    // Rounding removes the error of normalised reads: with scale 255 and shift 0, a stored 3 is
    // sampled as about 0.01176 and comes back as floor(3.5) = 3, so equality tests work.
    constexpr std::string_view g_commonText = R"(uniform bool ${prefix}MaskInteger;
uniform float ${prefix}MaskTypeShift;
uniform float ${prefix}MaskTypeScale;
float ${prefix}StoredValue(float value)
{
  float stored = value * ${prefix}MaskTypeScale + ${prefix}MaskTypeShift;
  return ${prefix}MaskInteger ? floor(stored + 0.5) : stored;
}
float ${prefix}Value(vec3 coord, float value);
bool ${prefix}IsInside(vec3 coord, float value)
{
  return ${prefix}Value(coord, value) != 0.0;
}
)";

    /// Evaluates the include "mask" for every pixel of `maskedImage` and stores 1 or 0 into `explicitMask`.
    constexpr std::string_view g_explicitMaskShader =
        R"(layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
uniform MASKED_SAMPLER maskedImage;
layout(RESULT_FORMAT) uniform writeonly RESULT_IMAGE explicitMask;
uniform ivec3 imageSize3;
void main()
{
  ivec3 p = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(p, imageSize3)))
    return;
  vec3 coord = (vec3(p) + 0.5) / vec3(imageSize3);
  float value = float(texelFetch(maskedImage, COORD(p), 0).r);
  uint inside = maskIsInside(coord, value) ? 1u : 0u;
  imageStore(explicitMask, COORD(p), RESULT_VALUE(inside));
}
)";

    std::string explicitMaskDefines(GlImage const& image, bool integerFormat)
    {
      bool const is3D = image.isLayered();
      // GLSL sampler types must match the texture's kind: usampler for unsigned integers, isampler
      // for signed ones and no prefix for textures read as floats.
      std::string prefix = "u";
      if (image.format().kind == GL::TextureFormat::Kind::Float)
        prefix.clear();
      else if (image.format().kind == GL::TextureFormat::Kind::SignedInteger)
        prefix = "i";
      std::string defines = "#define MASKED_SAMPLER " + prefix + (is3D ? "sampler3D\n" : "sampler2D\n");
      defines += is3D ? "#define COORD(p) (p)\n" : "#define COORD(p) (p).xy\n";
      // Both variants store the same byte: r8ui takes 1 directly, while r8 multiplies by 255 on
      // storing, so the shader writes 1 / 255 there.
      if (integerFormat)
        defines += std::string("#define RESULT_FORMAT r8ui\n#define RESULT_IMAGE ") +
                   (is3D ? "uimage3D\n" : "uimage2D\n") + "#define RESULT_VALUE(v) uvec4(v)\n";
      else
        defines += std::string("#define RESULT_FORMAT r8\n#define RESULT_IMAGE ") + (is3D ? "image3D\n" : "image2D\n") +
                   "#define RESULT_VALUE(v) vec4(float(v) / 255.0)\n";
      return defines;
    }
  } // namespace

  GlMask::GlMask(std::string includeName)
    : GL::AbstractInclude(std::move(includeName), defineName(), "mask")
  {
  }

  GlMask::~GlMask() = default;

  std::string const& GlMask::defineName()
  {
    // A function-local static is initialised on first use, so the name is ready even for masks
    // constructed during static initialisation.
    static std::string const name = "INCLUDE_MASK";
    return name;
  }

  GL::AbstractInclude::Substitution GlMask::includeCodeSubstitution() const
  {
    // Captures nothing, so the returned function does not depend on this mask staying alive.
    return [](std::string const& text) { return std::string(g_commonText) + text; };
  }

  int GlMask::setTypeArguments(GL::Program& program, std::string const& prefix, bool integer, double shift,
                               double scale)
  {
    program.setArgument(prefix + "MaskInteger", integer);
    program.setArgument(prefix + "MaskTypeShift", shift);
    program.setArgument(prefix + "MaskTypeScale", scale);
    // The count of uniforms set, for a mask's setIncludeArguments() to add to its own.
    return 3;
  }

  std::unique_ptr<GlImage> GlMask::createExplicitMaskGl(GlImage const& image, bool integerFormat) const
  {
    if (!image.isValid())
    {
      Log::write(Log::Error, g_glMaskCategory, "Cannot create an explicit mask for an invalid image");
      return nullptr;
    }
    // Assigned only at the end of the callback, so each early return below leaves it null.
    std::unique_ptr<GlImage> result;
    bool const ran = GlUtils::withOpenGL(
        [&]
        {
          if (!GL::ContextManager::get().hasGL43())
          {
            Log::write(Log::Error, g_glMaskCategory, "Creating an explicit mask on the GPU needs OpenGL 4.3");
            return;
          }
          // Compilation is held back until the include is added, since the shader calls
          // maskIsInside, which comes from the include; rebuild() then compiles it.
          GL::Program program(
              {GL::Program::Stage::inlineText(GL_COMPUTE_SHADER, "GlMask.comp", std::string(g_explicitMaskShader))},
              explicitMaskDefines(image, integerFormat), GL::Program::Compilation::Manual);
          program.addAbstractIncludeDefinition(*this, GL::Program::Compilation::Manual);
          if (!program.rebuild())
            return;
          auto mask = std::make_unique<GlImage>(PixelType::UnsignedByte, image.width(), image.height(), image.slices(),
                                                1, integerFormat ? GL_R8UI : GL_R8);
          if (!mask->isValid())
            return;
          mask->setSpacing(image.spacing(), image.isSpacingMetric());
          program.setArgument("maskedImage", &image.texture());
          program.setImageArgument("explicitMask", &mask->texture(), GL_WRITE_ONLY);
          program.setArgument("imageSize3", Eigen::Vector3i(image.width(), image.height(), image.slices()));
          setIncludeArguments(program, prefix());
          // Rounds up to whole groups of 8: a width of 100 gives 13 groups, or 104 invocations,
          // and the shader returns early for the 4 beyond the edge. Slices need no rounding
          // because the local size in z is 1.
          auto const groups = [](int n) { return static_cast<unsigned>((n + 7) / 8); };
          bool const dispatched = program.dispatchCompute(groups(image.width()), groups(image.height()),
                                                          static_cast<unsigned>(image.slices()));
          // Done before the result is checked, so the images are unbound after a failed dispatch
          // too.
          program.unbindImages(true);
          if (!dispatched)
            return;
          // Image stores are not ordered with later accesses by themselves; this makes them
          // visible to texture fetches, pixel transfers and image accesses that follow.
          GL::memoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT |
                            GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
          result = std::move(mask);
        });
    if (ran && !result)
      Log::write(Log::Error, g_glMaskCategory, "Failed to create an explicit mask on the GPU");
    return result;
  }
} // namespace Tarvonix
