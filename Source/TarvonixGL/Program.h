// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/OpenGL.h"
#include "TarvonixGL/UniformValue.h"

#include "TarvonixCore/NotCopyable.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tarvonix::GL
{
  class AbstractInclude;
  class Sampler;
  class Texture;

  namespace Detail
  {
    template <typename T>
    constexpr bool isTextureList = false;
    template <typename P, typename A>
    constexpr bool isTextureList<std::vector<P, A>> = std::is_convertible_v<P, Texture const*>;
  } // namespace Detail

  /// A GL program linked from shader sources found by resource name, a definitions text and
  /// include snippets.
  ///
  /// Source of each user stage, as compiled:
  /// 1. the source's `#version` line (`#version 450 core` when it has none) and the
  ///    `#extension`/`#pragma` lines right after it;
  /// 2. `#define TARVONIX_VERTEX_SHADER` (..._GEOMETRY_..., ..._FRAGMENT_..., ..._COMPUTE_...);
  /// 3. the definitions text (e.g. "#define SIM_3D\n");
  /// 4. text of derived classes (see `ImageProgram`);
  /// 5. the include definitions in the order they were added, each as described for
  ///    `AbstractInclude` inside its guard `#ifndef NAME` / `#define NAME` / ... / `#endif`;
  /// 6. a `#line` directive and the rest of the source.
  /// `#include "name"` lines in sources and includes are replaced by that resource's text.
  ///
  /// Failures are not fatal: compile and link errors are logged (category "GL.Program") with the
  /// info log and the resource names, and `isValid()` turns false; callers decide what to do.
  ///
  /// Threads: every member that touches GL needs a current context of the share group (the
  /// program object is shared, so any context of the group will do), the destructor included.
  /// Not thread-safe.
  class TARVONIX_GL_EXPORT Program : private Utils::NotCopyable
  {
  public:
    /// When changes to the definitions or includes take effect. A program that was never built
    /// is built on first use whatever the mode.
    enum class Compilation
    {
      /// Record the change only; the current binary keeps running until a later change with
      /// another mode or `rebuild()`. Lets several changes share one rebuild.
      Manual = 0,
      /// Rebuild the next time the program is used (`enable`, `setArgument`, a run, `isValid`).
      OnNextUse = 1,
      /// Rebuild at once.
      Now = 2,
    };

    /// One shader stage: its type and a resource name, or an inline text with a label for
    /// messages. Inline texts marked `plain` get neither definitions nor includes.
    struct Stage
    {
      GLenum type = GL_FRAGMENT_SHADER;
      std::string name;
      std::string text;
      bool isInline = false;
      bool plain = false;

      static Stage resource(GLenum type, std::string name) { return {type, std::move(name), {}, false, false}; }
      static Stage inlineText(GLenum type, std::string label, std::string text, bool plain = false)
      {
        return {type, std::move(label), std::move(text), true, plain};
      }
    };

    Program(std::vector<Stage> stages, std::string defines = {}, Compilation compilation = Compilation::Now);
    virtual ~Program();

    /// A compute program (needs OpenGL 4.3: without it the program is invalid, with an error logged).
    static std::unique_ptr<Program> createCompute(std::string const& computeShader, std::string const& defines = {},
                                                  Compilation compilation = Compilation::Now);
    static std::unique_ptr<Program> createVertexFragment(std::string const& vertexShader,
                                                         std::string const& fragmentShader,
                                                         std::string const& defines = {},
                                                         Compilation compilation = Compilation::Now);
    static std::unique_ptr<Program> createVertexGeometryFragment(std::string const& vertexShader,
                                                                 std::string const& geometryShader,
                                                                 std::string const& fragmentShader,
                                                                 std::string const& defines = {},
                                                                 Compilation compilation = Compilation::Now);

    /// Whether the program linked; builds it first when a build is due.
    bool isValid();
    /// The GL program name (0 when invalid); builds it first when a build is due.
    GLuint handle();
    /// Builds now, whatever is pending.
    bool rebuild();
    /// Whether a rebuild is due at the next use.
    bool needsRebuild() const { return m_dirty; }
    /// Resource names of the stages, joined by '+', for messages.
    std::string const& name() const { return m_name; }
    /// The text last compiled for a stage type (empty when none), for diagnostics.
    std::string compiledSource(GLenum stageType) const;

    std::string const& defines() const { return m_defines; }
    /// Replaces the definitions text; with `rebuild` the program is rebuilt before its next use,
    /// otherwise the text waits for the next rebuild (`Compilation::Manual`).
    virtual void setDefines(std::string defines, bool rebuild = true);

    /// Adds an include, or refreshes it when one with the same define name is present. Text
    /// that did not change (the usual case when an include is re-added before every run) asks
    /// for no rebuild. A detached `MultiAbstractInclude` or an include whose text is missing is
    /// not added (logged).
    void addAbstractIncludeDefinition(AbstractInclude const& include, Compilation compilation = Compilation::OnNextUse);
    void addAbstractIncludeDefinition(AbstractInclude const* include, Compilation compilation = Compilation::OnNextUse);
    void addAbstractIncludeDefinition(std::shared_ptr<AbstractInclude const> const& include,
                                      Compilation compilation = Compilation::OnNextUse);
    /// Removes the include with this define name; nothing happens when there is none.
    void removeAbstractIncludeDefinition(std::string const& defineName,
                                         Compilation compilation = Compilation::OnNextUse);
    void removeAbstractIncludeDefinition(AbstractInclude const& include,
                                         Compilation compilation = Compilation::OnNextUse);
    void removeAbstractIncludeDefinition(AbstractInclude const* include,
                                         Compilation compilation = Compilation::OnNextUse);
    void removeAbstractIncludeDefinition(std::shared_ptr<AbstractInclude const> const& include,
                                         Compilation compilation = Compilation::OnNextUse);
    bool hasAbstractIncludeDefinition(std::string const& defineName) const;
    /// Define names of the includes, in the order they are emitted.
    std::vector<std::string> abstractIncludeDefinitions() const;

    /// Makes the program current (`glUseProgram`), building it when due; an invalid program
    /// leaves no program current. A rebuild while enabled makes the new binary current.
    void enable();
    /// Makes no program current.
    void disable();
    bool isEnabled() const { return m_enabled; }

    /// Sets the uniform `name` (also "name[i]" for one element onwards). The value is converted
    /// to the type the shader declares: a double reaches a `float` uniform as float and a
    /// `double` one unchanged, matrices fill `matNxM`/`dmatNxM`, lists fill uniform arrays
    /// (Eigen vectors and matrices in column-major order). Textures (`Texture const*`) go to
    /// sampler uniforms through a texture unit and to image uniforms through an image unit (see
    /// `setTextureArgument`). A uniform the program does not have (optimised out, or behind a
    /// define that is off) is ignored silently; a value that does not fit its type is logged.
    /// Values are remembered and set again after every rebuild. Works on a program that is not
    /// enabled.
    template <typename T>
    void setArgument(std::string_view name, T const& value)
    {
      if constexpr (std::is_convertible_v<T const&, Texture const*>)
        setTextureArgument(name, static_cast<Texture const*>(value));
      else if constexpr (Detail::isTextureList<T>)
        setArgument(name, std::vector<Texture const*>(value.begin(), value.end()));
      else
        setUniformValue(name, UniformValue::of(value));
    }
    /// A texture with the sampler object that filters it (null: the texture's own state).
    void setArgument(std::string_view name, Texture const* texture, Sampler const* sampler)
    {
      setTextureArgument(name, texture, sampler);
    }
    void setArgument(std::string_view name, std::pair<Texture const*, Sampler const*> const& textureAndSampler)
    {
      setTextureArgument(name, textureAndSampler.first, textureAndSampler.second);
    }
    /// A sampler array: element i gets textures[i] on a unit of its own.
    void setArgument(std::string_view name, std::vector<Texture const*> const& textures,
                     Sampler const* sampler = nullptr);

    /// Binds `texture` for the sampler uniform `name` to a texture unit: `unit` when not
    /// negative, else the unit this name had since the last `unbindImages`, else the next free
    /// one. The sampler object (or none) is bound to the same unit. For an image uniform this is
    /// `setImageArgument(name, texture)`. Returns the unit, or -1 when the program has no such
    /// uniform (nothing is bound then).
    int setTextureArgument(std::string_view name, Texture const* texture, Sampler const* sampler = nullptr,
                           int unit = -1);
    /// Binds `texture` (level 0, all layers) for the image uniform `name` to an image unit
    /// (chosen like texture units) with the given access and the texture's format. Needs
    /// OpenGL 4.3 features. Returns the unit or -1.
    int setImageArgument(std::string_view name, Texture const* texture, GLenum access = GL_READ_WRITE, int unit = -1);
    /// Sets a uniform from a prepared value (see `setArgument`).
    void setUniformValue(std::string_view name, UniformValue value);

    /// Whether the linked program has an active uniform of this name.
    bool hasUniform(std::string_view name);
    /// Number of texture units handed out since the last `unbindImages`: the first unit no
    /// texture of this program is bound to.
    int numImages() const { return m_nextTextureUnit; }
    /// Unbinds every texture, sampler and image this program bound. With `resetUnits` the units
    /// are handed out from 0 again; without, names keep their units.
    void unbindImages(bool resetUnits = true);

    /// Runs a compute program with this many work groups (as `glDispatchCompute`). Leaves the
    /// current program as it was. Follow it with `memoryBarrier` before reading the results.
    bool dispatchCompute(unsigned groupsX, unsigned groupsY = 1, unsigned groupsZ = 1);

  protected:
    /// Text inserted after the definitions of a user stage of this type.
    virtual std::string stagePrelude(GLenum stageType) const;
    /// Called after every successful link, before remembered values are set again.
    virtual void onBuilt() {}
    /// Location of an active uniform of the linked program, -1 when absent.
    GLint uniformLocation(std::string_view name) const;
    /// Applies the compilation mode to a change.
    void changed(Compilation compilation);
    /// Builds when due; returns whether the program is valid.
    bool ensureBuilt();

  private:
    struct UniformInfo
    {
      GLint location = -1;
      GLenum type = 0;
      GLint size = 1;
    };
    struct IncludeEntry
    {
      std::string defineName;
      std::string code;
    };

    bool build();
    void release();
    bool applyUniform(std::string_view name, UniformValue const& value);
    void readUniforms();
    std::string includeText() const;

    std::vector<Stage> m_stages;
    std::string m_name;
    std::string m_defines;
    std::vector<IncludeEntry> m_includes;
    std::map<GLenum, std::string> m_compiledSources;

    GLuint m_handle = 0;
    bool m_dirty = true;
    bool m_valid = false;
    bool m_enabled = false;
    std::map<std::string, UniformInfo, std::less<>> m_uniforms;
    std::map<std::string, UniformValue, std::less<>> m_values;

    std::map<std::string, int, std::less<>> m_textureUnits;
    std::map<std::string, int, std::less<>> m_imageUnits;
    std::vector<int> m_boundTextureUnits;
    std::vector<int> m_boundImageUnits;
    int m_nextTextureUnit = 0;
    int m_nextImageUnit = 0;
  };
} // namespace Tarvonix::GL
