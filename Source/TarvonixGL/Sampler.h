// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/OpenGL.h"

#include <Eigen/Core>

namespace Tarvonix::GL
{
  /// A GL sampler object: how a texture bound beside it is filtered and wrapped, overriding the
  /// texture's own state. Shared between contexts of one share group. Needs a current context
  /// for every member including the destructor (see `Texture`). Move-only.
  class TARVONIX_GL_EXPORT Sampler
  {
  public:
    /// `wrap` for all three axes (e.g. GL_CLAMP_TO_BORDER = 33069, GL_CLAMP_TO_EDGE = 33071),
    /// `filter` for minification and magnification (GL_LINEAR = 9729, GL_NEAREST = 9728).
    explicit Sampler(GLenum wrap = GL_CLAMP_TO_EDGE, GLenum filter = GL_LINEAR,
                     Eigen::Vector4f const& borderColour = Eigen::Vector4f::Zero());
    ~Sampler();
    Sampler(Sampler&& other) noexcept;
    Sampler& operator=(Sampler&& other) noexcept;
    Sampler(Sampler const&) = delete;
    Sampler& operator=(Sampler const&) = delete;

    bool isValid() const { return m_id != 0; }
    GLuint id() const { return m_id; }

    void setWrap(GLenum wrap);
    void setFilter(GLenum minFilter, GLenum magFilter);
    void setFilter(GLenum filter) { setFilter(filter, filter); }
    void setBorderColour(Eigen::Vector4f const& colour);

    GLenum wrap() const { return m_wrap; }
    GLenum minFilter() const { return m_minFilter; }
    GLenum magFilter() const { return m_magFilter; }
    Eigen::Vector4f const& borderColour() const { return m_borderColour; }

    void bind(int unit) const;
    static void unbind(int unit);

  private:
    void release();

    GLuint m_id = 0;
    GLenum m_wrap = GL_CLAMP_TO_EDGE;
    GLenum m_minFilter = GL_LINEAR;
    GLenum m_magFilter = GL_LINEAR;
    Eigen::Vector4f m_borderColour = Eigen::Vector4f::Zero();
  };
} // namespace Tarvonix::GL
