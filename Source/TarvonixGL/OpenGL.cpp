// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/OpenGL.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

namespace Tarvonix::GL
{
  // Wraps raw OpenGL calls with error logging, a feature check for memory barriers and readable
  // names for enumerators. glGetError hands out and clears one recorded error per call, so
  // checkError loops until GL_NO_ERROR or its bound and logs each one through enumName. enumName
  // touches no GL state and needs no context, unlike the other two.
  bool checkError(std::string_view where)
  {
    bool any = false;
    // A context that was lost keeps reporting errors; the bound keeps this from spinning.
    for (int i = 0; i < 16; ++i)
    {
      auto const error = glGetError();
      if (error == GL_NO_ERROR)
        break;
      any = true;
      Log::write(Log::Error, "GL", "{}: {}", where, enumName(error));
    }
    return any;
  }

  void memoryBarrier(GLbitfield bits)
  {
    // Without the 4.3 features the barrier is skipped silently, so callers need no test of their
    // own before asking for one.
    if (!ContextManager::get().hasGL43())
      return;
    glMemoryBarrier(bits);
  }

  std::string enumName(GLenum value)
  {
    switch (value)
    {
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION:
      return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    case GL_VERTEX_SHADER:
      return "vertex shader";
    case GL_GEOMETRY_SHADER:
      return "geometry shader";
    case GL_FRAGMENT_SHADER:
      return "fragment shader";
    case GL_COMPUTE_SHADER:
      return "compute shader";
    case GL_TESS_CONTROL_SHADER:
      return "tessellation control shader";
    case GL_TESS_EVALUATION_SHADER:
      return "tessellation evaluation shader";
    case GL_FRAMEBUFFER_UNDEFINED:
      return "GL_FRAMEBUFFER_UNDEFINED";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
      return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
      return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case GL_FRAMEBUFFER_UNSUPPORTED:
      return "GL_FRAMEBUFFER_UNSUPPORTED";
    case GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS:
      return "GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS";
    // An unlisted value becomes hexadecimal padded to four digits, e.g. 255 gives "0x00ff".
    default:
      return fmt::format("0x{:04x}", value);
    }
  }
} // namespace Tarvonix::GL
