// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/Program.h"

#include "TarvonixGL/AbstractInclude.h"
#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/MultiAbstractInclude.h"
#include "TarvonixGL/Sampler.h"
#include "TarvonixGL/ShaderSource.h"
#include "TarvonixGL/StateGuard.h"
#include "TarvonixGL/Texture.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <array>
#include <optional>

namespace Tarvonix::GL
{
  namespace
  {
    // Assembles shader stages into a linked GL program, rebuilds it when its inputs change and
    // sets its uniforms, textures and images by name. Changes to defines and includes end in
    // changed, which builds at once or marks the program dirty; accessors such as handle and
    // enable go through ensureBuilt, which calls build when that mark is set. build puts together
    // the text of each stage, compiles, links, lists the uniforms and replays the remembered
    // values, so values may be set before a build succeeds and survive later rebuilds. Building
    // needs a current context.
    constexpr std::string_view g_programCategory = "GL.Program";

    // Selects the group of glProgramUniform calls in applyUniform. Bool, Sampler and Image share
    // the integer calls with Int, because a sampler or image uniform holds the number of its unit.
    enum class Base
    {
      Float,
      Double,
      Int,
      UInt,
      Bool,
      Sampler,
      Image,
    };

    /// Shape of a uniform type: base type, numbers per element and matrix columns (1 for
    /// scalars and vectors).
    struct TypeInfo
    {
      Base base = Base::Float;
      // Counts the whole matrix rather than one column: a mat3x4 has 12 components and 3 columns,
      // from which applyUniform gets 12 / 3 = 4 rows.
      int components = 1;
      int columns = 1;
    };

    // Types whose uniform holds a texture unit. A type found neither here, nor in g_imageTypes,
    // nor in the switch of typeInfo cannot be set by applyUniform. The array size has to grow with
    // the list.
    constexpr std::array<GLenum, 37> g_samplerTypes = {
        GL_SAMPLER_1D,
        GL_SAMPLER_2D,
        GL_SAMPLER_3D,
        GL_SAMPLER_CUBE,
        GL_SAMPLER_1D_SHADOW,
        GL_SAMPLER_2D_SHADOW,
        GL_SAMPLER_1D_ARRAY,
        GL_SAMPLER_2D_ARRAY,
        GL_SAMPLER_1D_ARRAY_SHADOW,
        GL_SAMPLER_2D_ARRAY_SHADOW,
        GL_SAMPLER_2D_MULTISAMPLE,
        GL_SAMPLER_2D_MULTISAMPLE_ARRAY,
        GL_SAMPLER_CUBE_SHADOW,
        GL_SAMPLER_BUFFER,
        GL_SAMPLER_2D_RECT,
        GL_SAMPLER_2D_RECT_SHADOW,
        GL_SAMPLER_CUBE_MAP_ARRAY,
        GL_SAMPLER_CUBE_MAP_ARRAY_SHADOW,
        GL_INT_SAMPLER_1D,
        GL_INT_SAMPLER_2D,
        GL_INT_SAMPLER_3D,
        GL_INT_SAMPLER_CUBE,
        GL_INT_SAMPLER_1D_ARRAY,
        GL_INT_SAMPLER_2D_ARRAY,
        GL_INT_SAMPLER_2D_MULTISAMPLE,
        GL_INT_SAMPLER_2D_MULTISAMPLE_ARRAY,
        GL_INT_SAMPLER_BUFFER,
        GL_INT_SAMPLER_2D_RECT,
        GL_UNSIGNED_INT_SAMPLER_1D,
        GL_UNSIGNED_INT_SAMPLER_2D,
        GL_UNSIGNED_INT_SAMPLER_3D,
        GL_UNSIGNED_INT_SAMPLER_CUBE,
        GL_UNSIGNED_INT_SAMPLER_1D_ARRAY,
        GL_UNSIGNED_INT_SAMPLER_2D_ARRAY,
        GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE,
        GL_UNSIGNED_INT_SAMPLER_BUFFER,
        GL_UNSIGNED_INT_SAMPLER_2D_RECT,
    };

    // Kept apart from the samplers because image units are numbered separately from texture units;
    // setTextureArgument uses the distinction to hand such uniforms to setImageArgument.
    constexpr std::array<GLenum, 33> g_imageTypes = {
        GL_IMAGE_1D,
        GL_IMAGE_2D,
        GL_IMAGE_3D,
        GL_IMAGE_2D_RECT,
        GL_IMAGE_CUBE,
        GL_IMAGE_BUFFER,
        GL_IMAGE_1D_ARRAY,
        GL_IMAGE_2D_ARRAY,
        GL_IMAGE_CUBE_MAP_ARRAY,
        GL_IMAGE_2D_MULTISAMPLE,
        GL_IMAGE_2D_MULTISAMPLE_ARRAY,
        GL_INT_IMAGE_1D,
        GL_INT_IMAGE_2D,
        GL_INT_IMAGE_3D,
        GL_INT_IMAGE_2D_RECT,
        GL_INT_IMAGE_CUBE,
        GL_INT_IMAGE_BUFFER,
        GL_INT_IMAGE_1D_ARRAY,
        GL_INT_IMAGE_2D_ARRAY,
        GL_INT_IMAGE_CUBE_MAP_ARRAY,
        GL_INT_IMAGE_2D_MULTISAMPLE,
        GL_INT_IMAGE_2D_MULTISAMPLE_ARRAY,
        GL_UNSIGNED_INT_IMAGE_1D,
        GL_UNSIGNED_INT_IMAGE_2D,
        GL_UNSIGNED_INT_IMAGE_3D,
        GL_UNSIGNED_INT_IMAGE_2D_RECT,
        GL_UNSIGNED_INT_IMAGE_CUBE,
        GL_UNSIGNED_INT_IMAGE_BUFFER,
        GL_UNSIGNED_INT_IMAGE_1D_ARRAY,
        GL_UNSIGNED_INT_IMAGE_2D_ARRAY,
        GL_UNSIGNED_INT_IMAGE_CUBE_MAP_ARRAY,
        GL_UNSIGNED_INT_IMAGE_2D_MULTISAMPLE,
        GL_UNSIGNED_INT_IMAGE_2D_MULTISAMPLE_ARRAY,
    };

    // Maps the type reported by glGetActiveUniform to its shape. Numeric types are listed in the
    // switch, samplers and images are searched in the two arrays and count as one integer, and
    // anything else gives nullopt.
    std::optional<TypeInfo> typeInfo(GLenum type)
    {
      switch (type)
      {
      case GL_FLOAT:
        return TypeInfo{Base::Float, 1, 1};
      case GL_FLOAT_VEC2:
        return TypeInfo{Base::Float, 2, 1};
      case GL_FLOAT_VEC3:
        return TypeInfo{Base::Float, 3, 1};
      case GL_FLOAT_VEC4:
        return TypeInfo{Base::Float, 4, 1};
      case GL_DOUBLE:
        return TypeInfo{Base::Double, 1, 1};
      case GL_DOUBLE_VEC2:
        return TypeInfo{Base::Double, 2, 1};
      case GL_DOUBLE_VEC3:
        return TypeInfo{Base::Double, 3, 1};
      case GL_DOUBLE_VEC4:
        return TypeInfo{Base::Double, 4, 1};
      case GL_INT:
        return TypeInfo{Base::Int, 1, 1};
      case GL_INT_VEC2:
        return TypeInfo{Base::Int, 2, 1};
      case GL_INT_VEC3:
        return TypeInfo{Base::Int, 3, 1};
      case GL_INT_VEC4:
        return TypeInfo{Base::Int, 4, 1};
      case GL_UNSIGNED_INT:
        return TypeInfo{Base::UInt, 1, 1};
      case GL_UNSIGNED_INT_VEC2:
        return TypeInfo{Base::UInt, 2, 1};
      case GL_UNSIGNED_INT_VEC3:
        return TypeInfo{Base::UInt, 3, 1};
      case GL_UNSIGNED_INT_VEC4:
        return TypeInfo{Base::UInt, 4, 1};
      case GL_BOOL:
        return TypeInfo{Base::Bool, 1, 1};
      case GL_BOOL_VEC2:
        return TypeInfo{Base::Bool, 2, 1};
      case GL_BOOL_VEC3:
        return TypeInfo{Base::Bool, 3, 1};
      case GL_BOOL_VEC4:
        return TypeInfo{Base::Bool, 4, 1};
      case GL_FLOAT_MAT2:
        return TypeInfo{Base::Float, 4, 2};
      case GL_FLOAT_MAT3:
        return TypeInfo{Base::Float, 9, 3};
      case GL_FLOAT_MAT4:
        return TypeInfo{Base::Float, 16, 4};
      case GL_FLOAT_MAT2x3:
        return TypeInfo{Base::Float, 6, 2};
      case GL_FLOAT_MAT2x4:
        return TypeInfo{Base::Float, 8, 2};
      case GL_FLOAT_MAT3x2:
        return TypeInfo{Base::Float, 6, 3};
      case GL_FLOAT_MAT3x4:
        return TypeInfo{Base::Float, 12, 3};
      case GL_FLOAT_MAT4x2:
        return TypeInfo{Base::Float, 8, 4};
      case GL_FLOAT_MAT4x3:
        return TypeInfo{Base::Float, 12, 4};
      case GL_DOUBLE_MAT2:
        return TypeInfo{Base::Double, 4, 2};
      case GL_DOUBLE_MAT3:
        return TypeInfo{Base::Double, 9, 3};
      case GL_DOUBLE_MAT4:
        return TypeInfo{Base::Double, 16, 4};
      case GL_DOUBLE_MAT2x3:
        return TypeInfo{Base::Double, 6, 2};
      case GL_DOUBLE_MAT2x4:
        return TypeInfo{Base::Double, 8, 2};
      case GL_DOUBLE_MAT3x2:
        return TypeInfo{Base::Double, 6, 3};
      case GL_DOUBLE_MAT3x4:
        return TypeInfo{Base::Double, 12, 3};
      case GL_DOUBLE_MAT4x2:
        return TypeInfo{Base::Double, 8, 4};
      case GL_DOUBLE_MAT4x3:
        return TypeInfo{Base::Double, 12, 4};
      default:
        break;
      }
      if (std::find(g_samplerTypes.begin(), g_samplerTypes.end(), type) != g_samplerTypes.end())
        return TypeInfo{Base::Sampler, 1, 1};
      if (std::find(g_imageTypes.begin(), g_imageTypes.end(), type) != g_imageTypes.end())
        return TypeInfo{Base::Image, 1, 1};
      return std::nullopt;
    }

    // Narrows the first count values from double to the type GL expects. count must not exceed
    // values.size(), which applyUniform ensures by limiting it to whole elements that were passed.
    // Fractions are cut off, and the result must fit T.
    template <typename T>
    std::vector<T> convert(std::vector<double> const& values, std::size_t count)
    {
      std::vector<T> result(count);
      for (std::size_t i = 0; i < count; ++i)
        result[i] = static_cast<T>(values[i]);
      return result;
    }

    using FloatMatrixSetter = void (*)(GLuint, GLint, GLsizei, GLboolean, GLfloat const*);
    using DoubleMatrixSetter = void (*)(GLuint, GLint, GLsizei, GLboolean, GLdouble const*);

    // Picks the setter from a table indexed by columns, then rows, each less 2. A mat2x3 has 2
    // columns and 3 rows and so takes setters[0][1], the 2x3 function. Both arguments must be 2 to
    // 4; a column count of 1 would index outside the table, so applyUniform comes here only for
    // matrices.
    FloatMatrixSetter floatMatrixSetter(int columns, int rows)
    {
      static constexpr std::array<std::array<FloatMatrixSetter, 3>, 3> setters = {{
          {glProgramUniformMatrix2fv, glProgramUniformMatrix2x3fv, glProgramUniformMatrix2x4fv},
          {glProgramUniformMatrix3x2fv, glProgramUniformMatrix3fv, glProgramUniformMatrix3x4fv},
          {glProgramUniformMatrix4x2fv, glProgramUniformMatrix4x3fv, glProgramUniformMatrix4fv},
      }};
      return setters[static_cast<std::size_t>(columns - 2)][static_cast<std::size_t>(rows - 2)];
    }

    // Same table layout and argument range as floatMatrixSetter, for double matrices.
    DoubleMatrixSetter doubleMatrixSetter(int columns, int rows)
    {
      static constexpr std::array<std::array<DoubleMatrixSetter, 3>, 3> setters = {{
          {glProgramUniformMatrix2dv, glProgramUniformMatrix2x3dv, glProgramUniformMatrix2x4dv},
          {glProgramUniformMatrix3x2dv, glProgramUniformMatrix3dv, glProgramUniformMatrix3x4dv},
          {glProgramUniformMatrix4x2dv, glProgramUniformMatrix4x3dv, glProgramUniformMatrix4dv},
      }};
      return setters[static_cast<std::size_t>(columns - 2)][static_cast<std::size_t>(rows - 2)];
    }

    // Name of the macro that build defines as 1 for a stage, so that shared shader text can tell
    // which stage it is compiled for. Types not listed count as fragment shaders.
    char const* stageDefine(GLenum type)
    {
      switch (type)
      {
      case GL_VERTEX_SHADER:
        return "TARVONIX_VERTEX_SHADER";
      case GL_GEOMETRY_SHADER:
        return "TARVONIX_GEOMETRY_SHADER";
      case GL_TESS_CONTROL_SHADER:
        return "TARVONIX_TESS_CONTROL_SHADER";
      case GL_TESS_EVALUATION_SHADER:
        return "TARVONIX_TESS_EVALUATION_SHADER";
      case GL_COMPUTE_SHADER:
        return "TARVONIX_COMPUTE_SHADER";
      default:
        return "TARVONIX_FRAGMENT_SHADER";
      }
    }

    // Reads the log of a program or a shader; GL has separate query functions for the two, hence
    // the flag.
    std::string infoLog(GLuint object, bool isProgram)
    {
      GLint length = 0;
      if (isProgram)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
      else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
      // The reported length includes the terminating null and is 0 when there is no log, so at
      // least one character is reserved.
      std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
      GLsizei written = 0;
      if (isProgram)
        glGetProgramInfoLog(object, length, &written, log.data());
      else
        glGetShaderInfoLog(object, length, &written, log.data());
      // written leaves out the terminating null, so this cuts the buffer down to the text itself.
      log.resize(static_cast<std::size_t>(std::max(written, 0)));
      while (!log.empty() && (log.back() == '\n' || log.back() == '\0'))
        log.pop_back();
      return log;
    }

    /// Splits "name[3]" into "name" and 3; a plain name gives index -1.
    std::pair<std::string_view, int> splitIndex(std::string_view name)
    {
      // Only a trailing index is split off; "lights[1].color" stays whole, which matches how
      // readUniforms stores struct members.
      if (name.empty() || name.back() != ']')
        return {name, -1};
      auto const open = name.rfind('[');
      if (open == std::string_view::npos)
        return {name, -1};
      int index = 0;
      // The digits lie between the brackets: "name[3]" has 7 characters with '[' at 4, so 7 - 4 -
      // 2 = 1 character is read from position 5.
      for (auto const c : name.substr(open + 1, name.size() - open - 2))
      {
        // A part that is not a number makes the whole text count as a plain name.
        if (c < '0' || c > '9')
          return {name, -1};
        index = index * 10 + (c - '0');
      }
      return {name.substr(0, open), index};
    }
  } // namespace

  Program::Program(std::vector<Stage> stages, std::string defines, Compilation compilation)
    : m_stages(std::move(stages))
    , m_defines(std::move(defines))
  {
    // The name used in log messages joins the stage names, e.g. "a.vert+a.frag". Plain stages are
    // left out of it.
    for (auto const& stage : m_stages)
    {
      if (stage.plain)
        continue;
      m_name += (m_name.empty() ? "" : "+") + stage.name;
    }
    // With the other modes nothing is compiled here, so the object can be created before a context
    // is current.
    if (compilation == Compilation::Now)
      build();
  }

  Program::~Program()
  {
    release();
  }

  // Frees the GL program and sets the handle to 0, so a second call does nothing. The destructor
  // and build both use it; m_enabled is left alone so that build can make the new program current
  // again.
  void Program::release()
  {
    if (!m_handle)
      return;
    if (ContextManager::hasCurrentContext())
    {
      if (m_enabled)
      {
        // GL keeps a deleted program alive while it is current, so it is taken out of use first.
        // The query keeps another program that has become current since then from being switched
        // off.
        GLint current = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        if (static_cast<GLuint>(current) == m_handle)
          glUseProgram(0);
      }
      glDeleteProgram(m_handle);
    }
    else
      Log::write(Log::Warning, g_programCategory, "Program '{}' leaked: destroyed without a current OpenGL context",
                 m_name);
    m_handle = 0;
  }

  // The factories differ only in the stages they list; each stage is a named resource, whose text
  // build loads through ShaderSource::load.
  std::unique_ptr<Program> Program::createCompute(std::string const& computeShader, std::string const& defines,
                                                  Compilation compilation)
  {
    return std::make_unique<Program>(std::vector<Stage>{Stage::resource(GL_COMPUTE_SHADER, computeShader)}, defines,
                                     compilation);
  }

  std::unique_ptr<Program> Program::createVertexFragment(std::string const& vertexShader,
                                                         std::string const& fragmentShader, std::string const& defines,
                                                         Compilation compilation)
  {
    return std::make_unique<Program>(std::vector<Stage>{Stage::resource(GL_VERTEX_SHADER, vertexShader),
                                                        Stage::resource(GL_FRAGMENT_SHADER, fragmentShader)},
                                     defines, compilation);
  }

  std::unique_ptr<Program> Program::createVertexGeometryFragment(std::string const& vertexShader,
                                                                 std::string const& geometryShader,
                                                                 std::string const& fragmentShader,
                                                                 std::string const& defines, Compilation compilation)
  {
    return std::make_unique<Program>(std::vector<Stage>{Stage::resource(GL_VERTEX_SHADER, vertexShader),
                                                        Stage::resource(GL_GEOMETRY_SHADER, geometryShader),
                                                        Stage::resource(GL_FRAGMENT_SHADER, fragmentShader)},
                                     defines, compilation);
  }

  // May compile and link when a build is due, so it needs a current context in that case, as do
  // the other methods that call ensureBuilt.
  bool Program::isValid()
  {
    return ensureBuilt();
  }

  // The value is good only until the next build, which deletes the program and creates another. An
  // invalid program gives 0, which GL takes as no program.
  GLuint Program::handle()
  {
    return ensureBuilt() ? m_handle : 0u;
  }

  // Builds even when nothing is marked as changed, for instance after a shader file was edited.
  bool Program::rebuild()
  {
    return build();
  }

  // Text of a stage as given to the compiler in the last build, or an empty string. It is recorded
  // before compiling, so it can also be read for a stage that failed.
  std::string Program::compiledSource(GLenum stageType) const
  {
    auto const it = m_compiledSources.find(stageType);
    return it == m_compiledSources.end() ? std::string() : it->second;
  }

  // Contributes no text here. build places the result after the defines and before the include
  // snippets.
  std::string Program::stagePrelude(GLenum) const
  {
    return {};
  }

  // Decides what a change of defines or includes leads to. Marking for the next use lets several
  // changes in a row share one build, while Now builds once for each.
  void Program::changed(Compilation compilation)
  {
    switch (compilation)
    {
    // After a failed build the handle is 0 as well, so even a manual change makes ensureBuilt try
    // again.
    case Compilation::Manual:
      // A program that never built stays due for its first build.
      if (m_handle)
        return;
      m_dirty = true;
      return;
    case Compilation::OnNextUse:
      m_dirty = true;
      return;
    case Compilation::Now:
      build();
      return;
    }
  }

  // Builds only when marked. A program that failed to compile is not dirty, so repeated use
  // returns false without compiling and logging the same errors each time.
  bool Program::ensureBuilt()
  {
    if (m_dirty)
      build();
    return m_valid;
  }

  // Wraps each snippet in a guard named after its define. The define also stays set for the rest
  // of the shader, which can test it to see whether the include was added.
  std::string Program::includeText() const
  {
    std::string text;
    for (auto const& include : m_includes)
    {
      text += "#ifndef " + include.defineName + "\n#define " + include.defineName + "\n";
      text += include.code;
      // The #endif directive has to start on a line of its own, so a snippet without a final
      // newline gets one.
      if (!include.code.empty() && include.code.back() != '\n')
        text += '\n';
      text += "#endif\n";
    }
    return text;
  }

  // Runs the whole build: check the context, drop the old program, assemble and compile the
  // stages, link, then restore uniforms and the current state. On failure it logs the reason,
  // leaves the program invalid and returns false.
  bool Program::build()
  {
    if (!ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_programCategory, "Building program '{}' needs a current OpenGL context", m_name);
      // Here the build stays due, unlike after a compile error, so the next use with a context
      // current tries again.
      m_dirty = true;
      m_valid = false;
      return false;
    }
    // The mark is cleared before the work starts. A failed compile is therefore not repeated on
    // every use, and calls to ensureBuilt during the build do not start another one.
    m_dirty = false;
    m_valid = false;
    // The old program goes before the new one is known to compile, so a failed rebuild leaves no
    // program rather than an outdated one.
    release();
    m_uniforms.clear();
    m_compiledSources.clear();

    bool const hasCompute =
        std::any_of(m_stages.begin(), m_stages.end(), [](Stage const& s) { return s.type == GL_COMPUTE_SHADER; });
    if (hasCompute && !ContextManager::get().hasGL43())
    {
      Log::write(Log::Error, g_programCategory, "Program '{}': compute shaders need OpenGL 4.3", m_name);
      return false;
    }

    // Generated once, since each stage that is not plain gets the same snippets.
    auto const includes = includeText();
    std::vector<GLuint> shaders;
    // Every failing exit from the stage loop has to call this, as the shaders are bare GL names
    // that nothing else frees.
    auto const deleteShaders = [&shaders]
    {
      for (auto const s : shaders)
        glDeleteShader(s);
    };
    for (auto const& stage : m_stages)
    {
      // Inline stages carry their text; others are loaded anew on each build. A plain stage is
      // then compiled as it stands, without defines, snippets or include resolution.
      auto text = stage.isInline ? std::optional<std::string>(stage.text) : ShaderSource::load(stage.name);
      if (text && !stage.plain)
      {
        // The order matters: the stage macro and the defines come first so that the prelude and
        // the include snippets can test them. GLSL wants #version ahead of other code, so the
        // block goes in through insertAfterHeader instead of being put in front.
        std::string inserted = fmt::format("#define {} 1\n", stageDefine(stage.type));
        inserted += m_defines;
        if (!m_defines.empty() && m_defines.back() != '\n')
          inserted += '\n';
        inserted += stagePrelude(stage.type);
        inserted += includes;
        // One pass over the whole text, so that a file included by the source and by an
        // include snippet is taken in once.
        text = ShaderSource::resolveIncludes(ShaderSource::insertAfterHeader(*text, inserted), stage.name);
      }
      if (!text)
      {
        Log::write(Log::Error, g_programCategory, "Program '{}': the {} '{}' could not be loaded", m_name,
                   enumName(stage.type), stage.name);
        deleteShaders();
        return false;
      }
      auto const& assembled = *text;
      // Keyed by stage type, so of two stages with the same type the later text is the one kept.
      m_compiledSources[stage.type] = assembled;

      auto const shader = glCreateShader(stage.type);
      // Recorded before compiling, so that deleteShaders also frees this shader if it fails.
      shaders.push_back(shader);
      char const* source = assembled.c_str();
      glShaderSource(shader, 1, &source, nullptr);
      glCompileShader(shader);
      GLint ok = GL_FALSE;
      glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
      if (!ok)
      {
        Log::write(Log::Error, g_programCategory, "Compiling the {} '{}' failed:\n{}", enumName(stage.type), stage.name,
                   infoLog(shader, false));
        Log::write(Log::Debug, g_programCategory, "Source of '{}' as compiled:\n{}", stage.name, assembled);
        deleteShaders();
        return false;
      }
    }

    m_handle = glCreateProgram();
    for (auto const s : shaders)
      glAttachShader(m_handle, s);
    glLinkProgram(m_handle);
    // The linked program no longer needs the shaders. Detaching them first lets glDeleteShader
    // free them at once; an attached shader would only be flagged for deletion.
    for (auto const s : shaders)
      glDetachShader(m_handle, s);
    deleteShaders();
    GLint linked = GL_FALSE;
    glGetProgramiv(m_handle, GL_LINK_STATUS, &linked);
    if (!linked)
    {
      // The log is read before the program is deleted, since it belongs to that object.
      Log::write(Log::Error, g_programCategory, "Linking program '{}' failed:\n{}", m_name, infoLog(m_handle, true));
      glDeleteProgram(m_handle);
      m_handle = 0;
      return false;
    }

    // Set before the steps below because setUniformValue and handle go by it, should onBuilt call
    // them. The uniforms must be listed before applyUniform can find a name.
    m_valid = true;
    readUniforms();
    onBuilt();
    // A new program starts with default uniform values, so the remembered ones are applied again.
    // Names this build does not have are passed over and stay stored for a later one.
    for (auto const& [name, value] : m_values)
      applyUniform(name, value);
    // release took the old program out of use; if it was enabled, the new one takes its place.
    if (m_enabled)
      glUseProgram(m_handle);
    checkError("building a program");
    return true;
  }

  // Fills m_uniforms with location, type and array size of the active uniforms. Those the linker
  // removed as unused are absent, so looking them up fails just as for a misspelt name.
  void Program::readUniforms()
  {
    GLint count = 0;
    glGetProgramiv(m_handle, GL_ACTIVE_UNIFORMS, &count);
    GLint maxLength = 0;
    glGetProgramiv(m_handle, GL_ACTIVE_UNIFORM_MAX_LENGTH, &maxLength);
    // Sized for the longest name, so one buffer serves all the uniforms.
    std::string buffer(static_cast<std::size_t>(std::max(maxLength, 1)), '\0');
    for (GLint i = 0; i < count; ++i)
    {
      GLsizei length = 0;
      UniformInfo info;
      glGetActiveUniform(m_handle, static_cast<GLuint>(i), static_cast<GLsizei>(buffer.size()), &length, &info.size,
                         &info.type, buffer.data());
      std::string name(buffer.data(), static_cast<std::size_t>(length));
      info.location = glGetUniformLocation(m_handle, name.c_str());
      if (info.location < 0)
        continue; // uniform-block members
      // GL reports an array under its first element: "weights[0]" with size 4 is stored as
      // "weights", the form that splitIndex yields for "weights[2]".
      if (name.ends_with("[0]"))
        name.resize(name.size() - 3);
      m_uniforms[name] = info;
    }
  }

  // Looks for the name as readUniforms stored it, without splitting off an index. It does not
  // build, so before a first build it returns -1.
  GLint Program::uniformLocation(std::string_view name) const
  {
    auto const it = m_uniforms.find(name);
    return it == m_uniforms.end() ? -1 : it->second.location;
  }

  // Setting the same text again costs nothing. With rebuild true the program is only marked, and
  // the build happens at the next use.
  void Program::setDefines(std::string defines, bool rebuild)
  {
    if (defines == m_defines)
      return;
    m_defines = std::move(defines);
    changed(rebuild ? Compilation::OnNextUse : Compilation::Manual);
  }

  // Stores the generated text, not the include object, so a later change of the object takes
  // effect only when it is added again. If the object is invalid or its text is missing, an
  // earlier entry of the same name stays as it was.
  void Program::addAbstractIncludeDefinition(AbstractInclude const& include, Compilation compilation)
  {
    if (auto const* multi = dynamic_cast<MultiAbstractInclude const*>(&include); multi && !multi->isValid())
    {
      Log::write(Log::Warning, g_programCategory,
                 "Program '{}': include '{}' refers to an object that no longer exists", m_name, include.defineName());
      return;
    }
    auto code = include.generate(include.prefix());
    if (!code)
    {
      Log::write(Log::Error, g_programCategory, "Program '{}': the text of include '{}' is missing", m_name,
                 include.defineName());
      return;
    }
    // Define names are unique in the list. A known include is replaced where it stands, which
    // keeps the order of the snippets, and one whose text is unchanged causes no rebuild.
    auto const it = std::find_if(m_includes.begin(), m_includes.end(),
                                 [&](IncludeEntry const& e) { return e.defineName == include.defineName(); });
    if (it != m_includes.end())
    {
      if (it->code == *code)
        return;
      it->code = std::move(*code);
    }
    else
      m_includes.push_back({include.defineName(), std::move(*code)});
    changed(compilation);
  }

  void Program::addAbstractIncludeDefinition(AbstractInclude const* include, Compilation compilation)
  {
    // A null pointer is ignored; the shared_ptr overload relies on this too.
    if (include)
      addAbstractIncludeDefinition(*include, compilation);
  }

  void Program::addAbstractIncludeDefinition(std::shared_ptr<AbstractInclude const> const& include,
                                             Compilation compilation)
  {
    addAbstractIncludeDefinition(include.get(), compilation);
  }

  // A name that is not in the list leaves the program as it is and asks for no rebuild. The other
  // overloads end up here.
  void Program::removeAbstractIncludeDefinition(std::string const& defineName, Compilation compilation)
  {
    auto const removed = std::erase_if(m_includes, [&](IncludeEntry const& e) { return e.defineName == defineName; });
    if (removed)
      changed(compilation);
  }

  void Program::removeAbstractIncludeDefinition(AbstractInclude const& include, Compilation compilation)
  {
    removeAbstractIncludeDefinition(include.defineName(), compilation);
  }

  void Program::removeAbstractIncludeDefinition(AbstractInclude const* include, Compilation compilation)
  {
    if (include)
      removeAbstractIncludeDefinition(include->defineName(), compilation);
  }

  void Program::removeAbstractIncludeDefinition(std::shared_ptr<AbstractInclude const> const& include,
                                                Compilation compilation)
  {
    removeAbstractIncludeDefinition(include.get(), compilation);
  }

  bool Program::hasAbstractIncludeDefinition(std::string const& defineName) const
  {
    return std::any_of(m_includes.begin(), m_includes.end(),
                       [&](IncludeEntry const& e) { return e.defineName == defineName; });
  }

  std::vector<std::string> Program::abstractIncludeDefinitions() const
  {
    std::vector<std::string> names;
    for (auto const& e : m_includes)
      names.push_back(e.defineName);
    return names;
  }

  // m_enabled stays true even when the build fails and 0 is made current, so a later successful
  // build puts the program into use.
  void Program::enable()
  {
    m_enabled = true;
    glUseProgram(ensureBuilt() ? m_handle : 0u);
  }

  // Makes no program current, whichever one was, and keeps later builds from putting this one back
  // into use.
  void Program::disable()
  {
    m_enabled = false;
    glUseProgram(0);
  }

  // Applies the value if the program is valid and remembers it in any case, so a value set while
  // the program fails to compile, or for a uniform it lacks, reaches a later build.
  void Program::setUniformValue(std::string_view name, UniformValue value)
  {
    // A build that is due replays the older values, so it has to come before the new value is
    // applied.
    ensureBuilt();
    if (m_valid)
      applyUniform(name, value);
    // Stored under the full name, so "weights" and "weights[2]" are separate entries and both are
    // replayed.
    if (auto it = m_values.find(name); it != m_values.end())
      it->second = std::move(value);
    else
      m_values.emplace(std::string(name), std::move(value));
  }

  // Ignores the index: for an array of 4, "weights[9]" is reported as present although
  // applyUniform would refuse it.
  bool Program::hasUniform(std::string_view name)
  {
    ensureBuilt();
    return m_uniforms.find(splitIndex(name).first) != m_uniforms.end();
  }

  // Writes a value straight into the program, which need not be current for the glProgramUniform
  // calls. It returns false for an unknown name, an index outside the array, a type that cannot be
  // set or a count that does not fit.
  bool Program::applyUniform(std::string_view name, UniformValue const& value)
  {
    auto const [baseName, index] = splitIndex(name);
    auto const it = m_uniforms.find(baseName);
    if (it == m_uniforms.end())
      return false;
    auto const& uniform = it->second;
    auto location = uniform.location;
    auto available = uniform.size;
    if (index >= 0)
    {
      if (index >= uniform.size)
        return false;
      // Locations of array elements are asked from GL instead of being computed from the first
      // one. Fewer elements remain from here on: index 1 in an array of 4 leaves 3.
      location = glGetUniformLocation(m_handle, std::string(name).c_str());
      available = uniform.size - index;
      if (location < 0)
        return false;
    }
    auto const info = typeInfo(uniform.type);
    if (!info)
    {
      Log::write(Log::Warning, g_programCategory, "Program '{}': uniform '{}' has a type ({}) that cannot be set",
                 m_name, name, enumName(uniform.type));
      return false;
    }
    auto const n = value.components.size();
    auto const perElement = static_cast<std::size_t>(info->components);
    // Values must fill whole elements: 5 numbers for a vec3 leave a remainder of 2 and are
    // refused, as is an empty list.
    if (n == 0 || n % perElement != 0)
    {
      Log::write(Log::Warning, g_programCategory, "Program '{}': {} values do not fit uniform '{}' ({} per element)",
                 m_name, n, name, perElement);
      return false;
    }
    // Surplus elements are dropped. Writing 12 numbers to "a[1]" of a vec3 array of 4 gives min(12
    // / 3, 3) = 3 elements, so count is 9.
    auto const elements =
        static_cast<GLsizei>(std::min<std::size_t>(n / perElement, static_cast<std::size_t>(available)));
    auto const count = static_cast<std::size_t>(elements) * perElement;
    auto const rows = info->components / info->columns;
    switch (info->base)
    {
    case Base::Float:
    {
      auto const v = convert<GLfloat>(value.components, count);
      // The values are taken column by column, since transposing is off.
      if (info->columns > 1)
        floatMatrixSetter(info->columns, rows)(m_handle, location, elements, GL_FALSE, v.data());
      else if (info->components == 1)
        glProgramUniform1fv(m_handle, location, elements, v.data());
      else if (info->components == 2)
        glProgramUniform2fv(m_handle, location, elements, v.data());
      else if (info->components == 3)
        glProgramUniform3fv(m_handle, location, elements, v.data());
      else
        glProgramUniform4fv(m_handle, location, elements, v.data());
      break;
    }
    case Base::Double:
    {
      // Already in the type GL wants, so no copy is made; elements keeps GL from reading surplus
      // values.
      auto const& v = value.components;
      if (info->columns > 1)
        doubleMatrixSetter(info->columns, rows)(m_handle, location, elements, GL_FALSE, v.data());
      else if (info->components == 1)
        glProgramUniform1dv(m_handle, location, elements, v.data());
      else if (info->components == 2)
        glProgramUniform2dv(m_handle, location, elements, v.data());
      else if (info->components == 3)
        glProgramUniform3dv(m_handle, location, elements, v.data());
      else
        glProgramUniform4dv(m_handle, location, elements, v.data());
      break;
    }
    case Base::UInt:
    {
      auto const v = convert<GLuint>(value.components, count);
      if (info->components == 1)
        glProgramUniform1uiv(m_handle, location, elements, v.data());
      else if (info->components == 2)
        glProgramUniform2uiv(m_handle, location, elements, v.data());
      else if (info->components == 3)
        glProgramUniform3uiv(m_handle, location, elements, v.data());
      else
        glProgramUniform4uiv(m_handle, location, elements, v.data());
      break;
    }
    case Base::Bool:
    case Base::Int:
    case Base::Sampler:
    case Base::Image:
    {
      auto v = convert<GLint>(value.components, count);
      // Taken from the doubles again because the integer conversion cuts 0.5 to 0, while any
      // nonzero number should count as true.
      if (info->base == Base::Bool)
        for (std::size_t i = 0; i < count; ++i)
          v[i] = value.components[i] != 0.0 ? 1 : 0;
      if (info->components == 1)
        glProgramUniform1iv(m_handle, location, elements, v.data());
      else if (info->components == 2)
        glProgramUniform2iv(m_handle, location, elements, v.data());
      else if (info->components == 3)
        glProgramUniform3iv(m_handle, location, elements, v.data());
      else
        glProgramUniform4iv(m_handle, location, elements, v.data());
      break;
    }
    }
    return true;
  }

  // Binds texture and sampler to a unit and points the uniform at it. Returns the unit, or -1 when
  // the program is invalid or lacks the uniform. A null texture or sampler clears that binding but
  // still takes a unit.
  int Program::setTextureArgument(std::string_view name, Texture const* texture, Sampler const* sampler, int unit)
  {
    if (!ensureBuilt())
      return -1;
    auto const it = m_uniforms.find(splitIndex(name).first);
    if (it == m_uniforms.end())
      return -1;
    auto const info = typeInfo(it->second.type);
    if (info && info->base == Base::Image)
      return setImageArgument(name, texture, GL_READ_WRITE, unit);
    // A negative unit asks for automatic choice: a name keeps the unit it had, a new name gets the
    // next number. An explicit unit moves the counter past it, so after unit 5 the next automatic
    // one is 6.
    if (unit < 0)
    {
      if (auto const known = m_textureUnits.find(name); known != m_textureUnits.end())
        unit = known->second;
      else
        unit = m_nextTextureUnit++;
    }
    else
      m_nextTextureUnit = std::max(m_nextTextureUnit, unit + 1);
    m_textureUnits[std::string(name)] = unit;
    // Each unit is listed once, for unbindImages to clear later.
    if (std::find(m_boundTextureUnits.begin(), m_boundTextureUnits.end(), unit) == m_boundTextureUnits.end())
      m_boundTextureUnits.push_back(unit);
    glBindTextureUnit(static_cast<GLuint>(unit), texture ? texture->id() : 0u);
    glBindSampler(static_cast<GLuint>(unit), sampler ? sampler->id() : 0u);
    // Going through setUniformValue stores the unit as well, so a rebuilt program samples from the
    // same one.
    setUniformValue(name, UniformValue::of(unit));
    return unit;
  }

  // Spreads the textures over the elements "name[0]", "name[1]" and so on, each with a unit of its
  // own and all with the same sampler.
  void Program::setArgument(std::string_view name, std::vector<Texture const*> const& textures, Sampler const* sampler)
  {
    for (std::size_t i = 0; i < textures.size(); ++i)
    {
      // A failure here concerns the program or the whole array, so the remaining elements would
      // fail too.
      if (setTextureArgument(fmt::format("{}[{}]", name, i), textures[i], sampler) < 0)
        break;
    }
  }

  // Image counterpart of setTextureArgument, with its own unit numbers and the same rule for
  // choosing them. access must agree with how the shader uses the image.
  int Program::setImageArgument(std::string_view name, Texture const* texture, GLenum access, int unit)
  {
    if (!ensureBuilt() || m_uniforms.find(splitIndex(name).first) == m_uniforms.end())
      return -1;
    if (!ContextManager::get().hasGL43())
    {
      Log::write(Log::Error, g_programCategory, "Program '{}': image uniform '{}' needs OpenGL 4.3", m_name, name);
      return -1;
    }
    if (unit < 0)
    {
      if (auto const known = m_imageUnits.find(name); known != m_imageUnits.end())
        unit = known->second;
      else
        unit = m_nextImageUnit++;
    }
    else
      m_nextImageUnit = std::max(m_nextImageUnit, unit + 1);
    m_imageUnits[std::string(name)] = unit;
    if (std::find(m_boundImageUnits.begin(), m_boundImageUnits.end(), unit) == m_boundImageUnits.end())
      m_boundImageUnits.push_back(unit);
    // Binds mipmap level 0; for a layered texture all layers are reachable from the shader.
    // Without a valid texture the unit is cleared, and the format is only a filler for the
    // argument.
    if (texture && texture->isValid())
      glBindImageTexture(static_cast<GLuint>(unit), texture->id(), 0, texture->isLayered() ? GL_TRUE : GL_FALSE, 0,
                         access, texture->internalFormat());
    else
      glBindImageTexture(static_cast<GLuint>(unit), 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R8);
    setUniformValue(name, UniformValue::of(unit));
    return unit;
  }

  // Clears the units this program has bound, wherever they were bound by number. Without a context
  // the GL calls are left out, but the lists are emptied all the same.
  void Program::unbindImages(bool resetUnits)
  {
    if (ContextManager::hasCurrentContext())
    {
      for (auto const unit : m_boundTextureUnits)
      {
        glBindTextureUnit(static_cast<GLuint>(unit), 0);
        glBindSampler(static_cast<GLuint>(unit), 0);
      }
      for (auto const unit : m_boundImageUnits)
        glBindImageTexture(static_cast<GLuint>(unit), 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R8);
    }
    m_boundTextureUnits.clear();
    m_boundImageUnits.clear();
    // Without a reset each name keeps its unit for the next binding. With it, numbering restarts
    // at 0 and units are given out in the order of the next calls.
    if (resetUnits)
    {
      m_textureUnits.clear();
      m_imageUnits.clear();
      m_nextTextureUnit = 0;
      m_nextImageUnit = 0;
    }
  }

  // Runs the program over the given number of work groups and returns whether GL reported no
  // error. It issues no memory barrier, so a caller that reads the results afterwards has to call
  // memoryBarrier.
  bool Program::dispatchCompute(unsigned groupsX, unsigned groupsY, unsigned groupsZ)
  {
    if (!ensureBuilt())
    {
      Log::write(Log::Error, g_programCategory, "Cannot run the invalid program '{}'", m_name);
      return false;
    }
    if (!ContextManager::get().hasGL43())
    {
      Log::write(Log::Error, g_programCategory, "Program '{}': compute shaders need OpenGL 4.3", m_name);
      return false;
    }
    StateGuard guard(StateGuard::Program);
    glUseProgram(m_handle);
    glDispatchCompute(groupsX, groupsY, groupsZ);
    // Takes in every error still pending, so one left over from an earlier GL call also gives
    // false.
    return !checkError("dispatching a compute program");
  }
} // namespace Tarvonix::GL
