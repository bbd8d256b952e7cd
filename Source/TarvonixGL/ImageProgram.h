// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/Cuboid.h"
#include "TarvonixGL/Program.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tarvonix::GL
{
  class Framebuffer;
  class Texture;

  /// A program that runs a fragment shader once per texel of a region of one or several target
  /// textures (a full-screen pass), over every slice of 3-D targets.
  ///
  /// GLSL contract of the fragment shader (the program inserts the declarations; do not
  /// declare these names yourself):
  /// - `texCoord` (vec3): the texel being computed, by texture-coordinate mode:
  ///   `Target`: texel centres normalised over the whole target, ((i + 0.5) / width, ...);
  ///   `Region`: normalised over the region, ((i - offset + 0.5) / regionWidth, ...);
  ///   `Pixel`: texel centres in texels, (i + 0.5, j + 0.5, slice + 0.5).
  ///   The z component follows `sliceIndex` over the target's slices (0.5 for 2-D targets; over
  ///   the summed slices in `computeReduceZ`). It is computed exactly as
  ///   (vec3(gl_FragCoord.xy, sliceIndex + 0.5) - origin) * scale, with scale = 1 / extent.
  /// - `sliceIndex` (flat int): the target slice being written by `compute`, the summed slice
  ///   in `computeReduceZ`; 0 for 2-D targets.
  /// - `targetSize` (ivec3): width, height and slices of the targets.
  /// - the macros `IMAGE_PROGRAM` and, for programs built as 3-D, `IMAGE_PROGRAM_3D`.
  /// - output location i (`layout(location = i) out ...`) writes target i.
  /// Names starting with "imageProgram" are reserved.
  ///
  /// `genericSamplerDefine` gives definitions for shaders written once for 2-D and 3-D images.
  ///
  /// Threads: like `Program`; runs use container objects of the current context (or the
  /// framebuffer set with `setFBO`, which must belong to it).
  class TARVONIX_GL_EXPORT ImageProgram : public Program
  {
  public:
    using Cuboid = GL::Cuboid;

    enum class TexCoordMode
    {
      Target = 0,
      Region = 1,
      Pixel = 2,
    };

    /// `fragmentShader`: resource name; `defines`: definitions text; `is3D`: defines
    /// IMAGE_PROGRAM_3D for shaders that need to know (every run covers all slices either way).
    ImageProgram(std::string const& fragmentShader, std::string const& defines = {}, bool is3D = false,
                 TexCoordMode texCoordMode = TexCoordMode::Target, Compilation compilation = Compilation::Now);
    /// The same with the fragment stage given as a stage (e.g. an inline text generated at run time).
    ImageProgram(Stage fragmentStage, std::string const& defines, bool is3D = false,
                 TexCoordMode texCoordMode = TexCoordMode::Target, Compilation compilation = Compilation::Now);
    ~ImageProgram() override;

    /// "#define SAMPLER sampler3D", "#define ISAMPLER isampler3D", "#define USAMPLER usampler3D",
    /// "#define IMAGE_3D" and "#define TEXCOORD(c) (c).xyz" (each on its own line) for 3-D; the
    /// 2-D forms (sampler2D, IMAGE_2D, (c).xy) otherwise.
    static std::string genericSamplerDefine(bool is3D);
    /// The same by dimension: 3 gives the 3-D form, anything else the 2-D one.
    static std::string genericSamplerDefine(int dimension);

    bool is3D() const { return m_is3D; }
    TexCoordMode texCoordMode() const { return m_texCoordMode; }

    /// Clears the region of every target to `colour` before each run.
    void setClearOutputEnabled(bool enabled, Eigen::Vector4f const& colour = Eigen::Vector4f::Zero());
    bool isClearOutputEnabled() const { return m_clearOutput; }
    Eigen::Vector4f const& clearColour() const { return m_clearColour; }

    /// Renders through this framebuffer instead of the per-context one the program uses by
    /// default (null: back to the default). The targets stay attached after a run.
    void setFBO(Framebuffer* framebuffer) { m_framebuffer = framebuffer; }
    Framebuffer* fbo() const { return m_framebuffer; }

    /// Whether all slices of 3-D targets are drawn in one instanced draw that selects the slice
    /// with gl_Layer from the vertex shader (needs GL_ARB_shader_viewport_layer_array or
    /// GL_AMD_vertex_shader_layer). On by default when supported; off, or unsupported, one draw
    /// per slice is made. Results are the same.
    void setLayeredRendering(bool enabled);
    bool layeredRendering() const { return m_layered && m_layeredSupported; }

    /// Runs the shader over `region` of the targets (whole targets when empty; its z range
    /// selects slices). A null entry leaves that output location unbound. All targets have the
    /// same size and are either all 2-D or all layered. Renders with the program current and the
    /// caller's blending and colour mask; viewport, framebuffer, program and vertex array are
    /// restored afterwards. Returns false (logged) on an invalid program or bad targets.
    bool compute(std::vector<Texture*> const& targets, Cuboid const& region = {});
    bool compute(Texture& target, Cuboid const& region = {});

    /// Runs the shader `sliceCount` times into one slice (`targetLayer`) of the targets, with
    /// `sliceIndex` and texCoord.z running over the slices: with additive blending enabled by
    /// the caller (glBlendFunc(GL_ONE, GL_ONE)) the slices are summed. Output clearing, when
    /// enabled, happens once before the first slice. The region's x and y select the area of
    /// the targets; its z is ignored.
    bool computeReduceZ(std::vector<Texture*> const& targets, int sliceCount, int targetLayer = 0,
                        Cuboid const& region = {});
    bool computeReduceZ(Texture& target, int sliceCount, int targetLayer = 0, Cuboid const& region = {});

  protected:
    std::string stagePrelude(GLenum stageType) const override;
    void onBuilt() override;

  private:
    struct Pass;
    bool run(std::vector<Texture*> const& targets, Cuboid const& region, bool reduce, int sliceCount, int targetLayer);

    bool m_is3D = false;
    TexCoordMode m_texCoordMode = TexCoordMode::Target;
    bool m_clearOutput = false;
    Eigen::Vector4f m_clearColour = Eigen::Vector4f::Zero();
    Framebuffer* m_framebuffer = nullptr;
    bool m_layered = true;
    bool m_layeredSupported = false;

    GLint m_originLocation = -1;
    GLint m_scaleLocation = -1;
    GLint m_targetSizeLocation = -1;
    GLint m_firstSliceLocation = -1;
    GLint m_firstLayerLocation = -1;
    GLint m_layerStepLocation = -1;
  };
} // namespace Tarvonix::GL
