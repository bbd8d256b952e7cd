// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/ImageProgram.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/Framebuffer.h"
#include "TarvonixGL/InstanceManager.h"
#include "TarvonixGL/StateGuard.h"
#include "TarvonixGL/Texture.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <utility>

namespace Tarvonix::GL
{
  namespace
  {
    // Runs a fragment shader over each texel of a region of one or more target textures. The
    // constructor pairs the caller's fragment stage with a generated vertex stage, and
    // stagePrelude() supplies the declarations the two share. The compute methods all end in
    // run(), which checks the targets, derives the texture coordinate mapping, clears if asked,
    // and draws one triangle per slice. The framebuffer and vertex array come from a scratch
    // object kept per context, because such objects are not shared between contexts.
    constexpr std::string_view g_imageProgramCategory = "GL.ImageProgram";

    /// The layer extension the vertex shader may use, or null when the context has none.
    char const* layerExtension()
    {
      auto& contexts = ContextManager::get();
      if (contexts.hasExtension("GL_ARB_shader_viewport_layer_array"))
        return "GL_ARB_shader_viewport_layer_array";
      if (contexts.hasExtension("GL_AMD_vertex_shader_layer"))
        return "GL_AMD_vertex_shader_layer";
      return nullptr;
    }

    /// One full-screen triangle per instance; instance i covers slice firstSlice + i and,
    /// when the extension exists, writes layer firstLayer + i * layerStep.
    std::string vertexShader(char const* extension)
    {
      std::string text = extension ? "#version 410 core\n" : "#version 330 core\n";
      if (extension)
        text += fmt::format("#extension {} : require\n", extension);
      // Vertices 0, 1 and 2 land on (-1, -1), (3, -1) and (-1, 3), a triangle that contains the
      // whole clip square, so no vertex buffer is needed and no diagonal seam arises.
      text += R"(uniform int imageProgramFirstSlice;
uniform int imageProgramFirstLayer;
uniform int imageProgramLayerStep;
flat out int sliceIndex;
void main()
{
  vec2 corner = vec2(gl_VertexID == 1 ? 4.0 : 0.0, gl_VertexID == 2 ? 4.0 : 0.0);
  gl_Position = vec4(corner - 1.0, 0.0, 1.0);
  sliceIndex = imageProgramFirstSlice + gl_InstanceID;
)";
      if (extension)
        text += "  gl_Layer = imageProgramFirstLayer + gl_InstanceID * imageProgramLayerStep;\n";
      text += "}\n";
      return text;
    }

    /// Container objects an image program needs in each context: a framebuffer and the empty
    /// vertex array the core profile requires for attribute-less draws.
    class ImageProgramScratch final : public InstanceManager<ImageProgramScratch>
    {
    public:
      ImageProgramScratch() { glCreateVertexArrays(1, &m_vertexArray); }
      ~ImageProgramScratch() override
      {
        // Deleting needs a current context. The framebuffer member is destroyed after this body
        // and checks its own context.
        if (m_vertexArray && ContextManager::hasCurrentContext())
          glDeleteVertexArrays(1, &m_vertexArray);
      }
      ImageProgramScratch(ImageProgramScratch const&) = delete;
      ImageProgramScratch& operator=(ImageProgramScratch const&) = delete;

      Framebuffer& framebuffer() { return m_framebuffer; }
      GLuint vertexArray() const { return m_vertexArray; }

    private:
      Framebuffer m_framebuffer;
      GLuint m_vertexArray = 0;
    };
  } // namespace

  ImageProgram::ImageProgram(std::string const& fragmentShader, std::string const& defines, bool is3D,
                             TexCoordMode texCoordMode, Compilation compilation)
    : ImageProgram(Stage::resource(GL_FRAGMENT_SHADER, fragmentShader), defines, is3D, texCoordMode, compilation)
  {
  }

  // The same extension query decides the vertex shader text and m_layeredSupported, so the flag is
  // set exactly when the shader writes gl_Layer.
  ImageProgram::ImageProgram(Stage fragmentStage, std::string const& defines, bool is3D, TexCoordMode texCoordMode,
                             Compilation compilation)
    : Program({Stage::inlineText(GL_VERTEX_SHADER, "ImageProgram.vert", vertexShader(layerExtension()), true),
               std::move(fragmentStage)},
              defines, Compilation::OnNextUse)
    , m_is3D(is3D)
    , m_texCoordMode(texCoordMode)
    , m_layeredSupported(layerExtension() != nullptr)
  {
    // The base cannot build: the fragment prelude comes from this class.
    if (compilation == Compilation::Now)
      rebuild();
  }

  ImageProgram::~ImageProgram() = default;

  // Lets one fragment source serve both 2-D and 3-D inputs: it declares samplers as SAMPLER and
  // reads them at TEXCOORD(c), which takes as many components as the sampler needs.
  std::string ImageProgram::genericSamplerDefine(bool is3D)
  {
    if (is3D)
      return "#define SAMPLER sampler3D\n#define ISAMPLER isampler3D\n#define USAMPLER usampler3D\n"
             "#define IMAGE_3D\n#define TEXCOORD(c) (c).xyz\n";
    return "#define SAMPLER sampler2D\n#define ISAMPLER isampler2D\n#define USAMPLER usampler2D\n"
           "#define IMAGE_2D\n#define TEXCOORD(c) (c).xy\n";
  }

  std::string ImageProgram::genericSamplerDefine(int dimension)
  {
    return genericSamplerDefine(dimension == 3);
  }

  void ImageProgram::setClearOutputEnabled(bool enabled, Eigen::Vector4f const& colour)
  {
    m_clearOutput = enabled;
    m_clearColour = colour;
  }

  void ImageProgram::setLayeredRendering(bool enabled)
  {
    m_layered = enabled;
  }

  std::string ImageProgram::stagePrelude(GLenum stageType) const
  {
    if (stageType != GL_FRAGMENT_SHADER)
      return {};
    std::string text = "#define IMAGE_PROGRAM 1\n";
    if (m_is3D)
      text += "#define IMAGE_PROGRAM_3D 1\n";
    // gl_FragCoord.xy already lies on pixel centres; adding 0.5 to the slice index does the same
    // for z. These names must match the vertex stage's output and the lookups in onBuilt().
    text += R"(flat in int sliceIndex;
uniform vec3 imageProgramOrigin;
uniform vec3 imageProgramScale;
uniform ivec3 targetSize;
vec3 imageProgramTexCoord()
{
  return (vec3(gl_FragCoord.xy, float(sliceIndex) + 0.5) - imageProgramOrigin) * imageProgramScale;
}
#define texCoord imageProgramTexCoord()
)";
    return text;
  }

  // Locations belong to one linked program, so they have to be fetched again after a rebuild.
  // Uniforms the linker dropped give -1, which the glProgramUniform calls silently ignore.
  void ImageProgram::onBuilt()
  {
    m_originLocation = uniformLocation("imageProgramOrigin");
    m_scaleLocation = uniformLocation("imageProgramScale");
    m_targetSizeLocation = uniformLocation("targetSize");
    m_firstSliceLocation = uniformLocation("imageProgramFirstSlice");
    m_firstLayerLocation = uniformLocation("imageProgramFirstLayer");
    m_layerStepLocation = uniformLocation("imageProgramLayerStep");
  }

  bool ImageProgram::compute(std::vector<Texture*> const& targets, Cuboid const& region)
  {
    return run(targets, region, false, 0, 0);
  }

  bool ImageProgram::compute(Texture& target, Cuboid const& region)
  {
    return run({&target}, region, false, 0, 0);
  }

  // Draws sliceCount instances over the same target layer, each with its own sliceIndex. Blending
  // is left as the caller set it: the slices add up only with additive blending on, otherwise
  // later instances overwrite earlier ones.
  bool ImageProgram::computeReduceZ(std::vector<Texture*> const& targets, int sliceCount, int targetLayer,
                                    Cuboid const& region)
  {
    return run(targets, region, true, sliceCount, targetLayer);
  }

  bool ImageProgram::computeReduceZ(Texture& target, int sliceCount, int targetLayer, Cuboid const& region)
  {
    return run({&target}, region, true, sliceCount, targetLayer);
  }

  bool ImageProgram::run(std::vector<Texture*> const& targets, Cuboid const& region, bool reduce, int sliceCount,
                         int targetLayer)
  {
    if (!ensureBuilt())
    {
      Log::write(Log::Error, g_imageProgramCategory, "Cannot run the invalid image program '{}'", name());
      return false;
    }
    // Null entries are allowed and leave their output location empty; the first real target sets
    // the size and kind the others must match.
    auto const firstIt = std::find_if(targets.begin(), targets.end(), [](Texture* t) { return t != nullptr; });
    if (firstIt == targets.end())
    {
      Log::write(Log::Error, g_imageProgramCategory, "Image program '{}' has no target to render into", name());
      return false;
    }
    Texture const& first = **firstIt;
    Eigen::Vector3i const size = first.size();
    for (auto const* t : targets)
    {
      if (t && (!t->isValid() || t->size() != size || t->isLayered() != first.isLayered()))
      {
        Log::write(Log::Error, g_imageProgramCategory,
                   "Image program '{}': the targets must be valid textures of one size and kind", name());
        return false;
      }
    }

    Cuboid area = region.isEmpty() ? Cuboid(Eigen::Vector3i::Zero(), size) : region;
    if (reduce)
    {
      if (sliceCount < 1 || targetLayer < 0 || targetLayer >= size.z())
      {
        Log::write(Log::Error, g_imageProgramCategory, "Image program '{}': cannot sum {} slices into layer {} of {}",
                   name(), sliceCount, targetLayer, size.z());
        return false;
      }
      // Only x and y of the region count here. For 64 x 64 x 8 targets, an empty region and layer
      // 3, the area is offset (0, 0, 3) and size (64, 64, 1).
      area.offset.z() = targetLayer;
      area.size.z() = 1;
    }
    // An empty area passes fitsInto(), so it is tested separately; it can still occur here when
    // the targets themselves have a zero dimension.
    if (!area.fitsInto(size) || area.isEmpty())
    {
      Log::write(Log::Error, g_imageProgramCategory,
                 "Image program '{}': the region lies outside the {} x {} x {} targets", name(), size.x(), size.y(),
                 size.z());
      return false;
    }

    auto* scratch = InstanceManagerBase::lookup<ImageProgramScratch>();
    // A framebuffer set on the program replaces only the scratch framebuffer; the vertex array is
    // taken from the scratch object either way.
    auto& framebuffer = m_framebuffer ? *m_framebuffer : scratch->framebuffer();

    // Texture coordinates: (texel centre - origin) * scale, see the class comment.
    Eigen::Vector3f origin = Eigen::Vector3f::Zero();
    Eigen::Vector3f extent = size.cast<float>();
    if (m_texCoordMode == TexCoordMode::Region)
    {
      // With offset 4 and size 2 in a target 10 wide, the pixels centred on 4.5 and 5.5 get 0.25
      // and 0.75; measured over the whole target they would get 0.45 and 0.55.
      origin = area.offset.cast<float>();
      extent = area.size.cast<float>();
    }
    if (reduce)
    {
      // In a reduction z runs over the slices being combined, not the target's layers: slice 0 of
      // 4 gets 0.5 / 4 = 0.125.
      origin.z() = 0.0f;
      extent.z() = static_cast<float>(sliceCount);
    }
    Eigen::Vector3f scale = Eigen::Vector3f::Ones();
    // Pixel mode keeps a scale of 1 and an origin of 0 in x and y, so coordinates stay in texels,
    // such as 4.5.
    if (m_texCoordMode != TexCoordMode::Pixel)
      scale = extent.cwiseInverse();

    if (m_clearOutput)
    {
      // Clearing is limited to the area, so texels outside the region, and the other layers in a
      // reduction, keep their contents.
      for (auto* t : targets)
      {
        if (t)
          t->clear(m_clearColour, area);
      }
    }

    StateGuard guard(StateGuard::Viewport | StateGuard::Framebuffer | StateGuard::Program | StateGuard::VertexArray);
    auto const program = handle();
    glUseProgram(program);
    glProgramUniform3fv(program, m_originLocation, 1, origin.data());
    glProgramUniform3fv(program, m_scaleLocation, 1, scale.data());
    glProgramUniform3iv(program, m_targetSizeLocation, 1, size.data());
    framebuffer.bind();
    // The viewport confines the triangle to the region, while gl_FragCoord still counts from the
    // target's corner; that is why Region mode has to subtract an origin.
    glViewport(area.offset.x(), area.offset.y(), area.size.x(), area.size.y());
    glDisable(GL_SCISSOR_TEST);
    glBindVertexArray(scratch->vertexArray());

    // Attaches either one layer or, with -1, whole textures, then draws one triangle per instance.
    // A layerStep of 0 keeps gl_Layer at firstLayer for all instances.
    auto const draw = [&](int attachLayer, int firstSlice, int firstLayer, int layerStep, int instances)
    {
      if (!framebuffer.attach(targets, attachLayer))
        return false;
      std::string reason;
      if (!framebuffer.isComplete(&reason))
      {
        Log::write(Log::Error, g_imageProgramCategory, "Image program '{}': cannot render into the targets ({})",
                   name(), reason);
        return false;
      }
      glProgramUniform1i(program, m_firstSliceLocation, firstSlice);
      glProgramUniform1i(program, m_firstLayerLocation, firstLayer);
      glProgramUniform1i(program, m_layerStepLocation, layerStep);
      glDrawArraysInstanced(GL_TRIANGLES, 0, 3, instances);
      return true;
    };

    // A reduction draws many instances into one layer and a 2-D target needs a single instance.
    // Layered rendering covers all slices in one draw, each instance picking its own layer;
    // otherwise each slice is attached and drawn in turn.
    bool ok = true;
    if (reduce)
      ok = draw(targetLayer, 0, 0, 0, sliceCount);
    else if (!first.isLayered())
      ok = draw(-1, 0, 0, 0, 1);
    else if (layeredRendering())
      ok = draw(-1, area.offset.z(), area.offset.z(), 1, area.size.z());
    else
    {
      // The absolute z serves as both layer and slice index, so offset 2 and size 3 draw slices 2,
      // 3 and 4. The first failure ends the loop.
      for (int z = area.offset.z(); ok && z < area.offset.z() + area.size.z(); ++z)
        ok = draw(z, z, 0, 0, 1);
    }

    // The scratch framebuffer must not keep textures alive that their owners delete.
    if (!m_framebuffer)
      framebuffer.clearDrawBuffers();
    // checkError() stands first so that GL errors are still looked for when a draw has already
    // failed.
    return !checkError("running an image program") && ok;
  }
} // namespace Tarvonix::GL
