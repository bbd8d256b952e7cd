// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/OpenGL.h"

#include <array>

namespace Tarvonix::GL
{
  /// Saves parts of the GL state on construction and restores them on destruction, so that a
  /// pass can change them freely. Needs a current context for its whole life (without one it
  /// saves and restores nothing). Move-only.
  class TARVONIX_GL_EXPORT StateGuard
  {
  public:
    /// Parts of the state; combine with `|`. `All` (511) saves everything listed.
    enum Flag : unsigned
    {
      Viewport = 1,      ///< viewport, scissor box and scissor test
      Framebuffer = 2,   ///< draw and read framebuffer bindings
      Blending = 4,      ///< blend enable, functions, equations and constant colour
      Program = 8,       ///< the current program
      ColorMask = 16,    ///< colour write mask
      DepthStencil = 32, ///< depth test, depth write mask, depth function, stencil test
      Rasterizer = 64,   ///< face culling and its mode, polygon mode, line width
      VertexArray = 128, ///< vertex array and array buffer bindings
      PixelStore = 256,  ///< pack/unpack alignment, lengths, skips and pixel buffer bindings
      All = 511,
    };

    explicit StateGuard(unsigned flags = All);
    ~StateGuard();
    StateGuard(StateGuard&& other) noexcept;
    StateGuard& operator=(StateGuard&& other) noexcept;
    StateGuard(StateGuard const&) = delete;
    StateGuard& operator=(StateGuard const&) = delete;

    /// The parts this guard restores (0 after a move or without a context).
    unsigned flags() const { return m_flags; }
    /// Restores now instead of on destruction; the guard is empty afterwards.
    void restore();

    /// Sets the pixel-store state to tightly packed transfers from client memory (alignment 1,
    /// no row length, skips or pixel buffers). Use under a guard with `PixelStore`.
    static void setTightPixelStore();

  private:
    void save();

    /// The values of every part; only those named by `m_flags` are meaningful.
    struct Saved
    {
      std::array<GLint, 4> viewport{};
      std::array<GLint, 4> scissorBox{};
      GLboolean scissorTest = GL_FALSE;
      GLint drawFramebuffer = 0;
      GLint readFramebuffer = 0;
      GLboolean blend = GL_FALSE;
      std::array<GLint, 6> blendFunctions{};
      std::array<GLfloat, 4> blendColour{};
      GLint program = 0;
      std::array<GLboolean, 4> colorMask{};
      GLboolean depthTest = GL_FALSE;
      GLboolean depthMask = GL_TRUE;
      GLint depthFunc = GL_LESS;
      GLboolean stencilTest = GL_FALSE;
      GLboolean cullFace = GL_FALSE;
      GLint cullFaceMode = GL_BACK;
      std::array<GLint, 2> polygonMode{};
      GLfloat lineWidth = 1.0f;
      GLint vertexArray = 0;
      GLint arrayBuffer = 0;
      std::array<GLint, 14> pixelStore{};
    };

    unsigned m_flags = 0;
    Saved m_saved;
  };
} // namespace Tarvonix::GL
