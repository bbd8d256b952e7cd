// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/OpenGL.h"
#include "TarvonixGL/StateGuard.h"

#include <string>
#include <vector>

namespace Tarvonix::GL
{
  class Texture;

  /// A framebuffer object rendering into textures at colour locations 0, 1, ...
  ///
  /// Framebuffers are container objects: they exist only in the context that created them, and
  /// every member, the destructor included, must run with that context current (elsewhere the
  /// object is left alone and the misuse logged). Move-only.
  class TARVONIX_GL_EXPORT Framebuffer
  {
  public:
    Framebuffer();
    ~Framebuffer();
    Framebuffer(Framebuffer&& other) noexcept;
    Framebuffer& operator=(Framebuffer&& other) noexcept;
    Framebuffer(Framebuffer const&) = delete;
    Framebuffer& operator=(Framebuffer const&) = delete;

    bool isValid() const { return m_id != 0; }
    GLuint id() const { return m_id; }

    /// Attaches the texture at colour location `location`: all its slices as a layered
    /// attachment when `layer` is negative and the texture has slices, otherwise slice `layer`
    /// (ignored for 2-D textures). A null texture detaches the location. Updates the draw
    /// buffers to the attached locations.
    bool attach(int location, Texture const* texture, int layer = -1);
    /// Attaches the textures at locations 0, 1, ... (a null entry leaves its location empty) and
    /// detaches every other location.
    bool attach(std::vector<Texture*> const& textures, int layer = -1);
    /// Detaches every colour attachment: afterwards there are no draw buffers. Pixel contents
    /// are not touched (use `Texture::clear` for that).
    void clearDrawBuffers();

    /// Number of colour locations in use (highest attached location + 1).
    int numLocations() const { return static_cast<int>(m_attached.size()); }
    /// Whether GL accepts the attachments for rendering; otherwise `reason` gets the status.
    bool isComplete(std::string* reason = nullptr) const;

    /// Binds the framebuffer for drawing and reading.
    void bind() const;
    /// Binds the default framebuffer.
    static void unbind();
    /// Binds the framebuffer and returns a guard that restores the previous bindings when it
    /// goes out of scope.
    [[nodiscard]] StateGuard guardedBind() const;

  private:
    bool usable(char const* what) const;
    void updateDrawBuffers();
    void release();

    GLuint m_id = 0;
    void const* m_context = nullptr;
    std::vector<GLuint> m_attached; ///< texture per location, 0 where none
  };
} // namespace Tarvonix::GL
