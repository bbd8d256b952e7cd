// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

// The library targets the OpenGL 4.5 core profile; prototypes come from the system's GL library,
// which resolves them for whichever context is current on the calling thread.
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/glcorearb.h>

#include <string>
#include <string_view>

namespace Tarvonix::GL
{
  /// Logs every pending GL error (category "GL") with the place that noticed it and returns
  /// whether there was any. Needs a current context.
  TARVONIX_GL_EXPORT bool checkError(std::string_view where);

  /// Orders shader writes to images and buffers before later reads (`glMemoryBarrier`); `bits`
  /// are the GL barrier bits, e.g. 32 = GL_SHADER_IMAGE_ACCESS_BARRIER_BIT. Needs a current
  /// context; does nothing without OpenGL 4.3 features (see `ContextManager::hasGL43`).
  TARVONIX_GL_EXPORT void memoryBarrier(GLbitfield bits);

  /// Name of a GL enumerator for messages, or its number when unknown.
  TARVONIX_GL_EXPORT std::string enumName(GLenum value);
} // namespace Tarvonix::GL
