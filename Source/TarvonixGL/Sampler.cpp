// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/Sampler.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"

#include <utility>

namespace Tarvonix::GL
{
  // Owns one GL sampler name and mirrors its wrap, filter and border colour in members, so the
  // getters answer without querying GL. The constructor creates the name first and then runs the
  // setters, which record the value before passing it to GL when a name exists. Without a current
  // context the constructor returns early: the name stays 0 and the mirrored values keep their
  // header defaults, not the arguments. Moving hands the name over and leaves 0 behind, so one
  // object deletes it.
  Sampler::Sampler(GLenum wrap, GLenum filter, Eigen::Vector4f const& borderColour)
  {
    if (!ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, "GL.Sampler", "Creating a sampler needs a current OpenGL context");
      return;
    }
    glCreateSamplers(1, &m_id);
    setWrap(wrap);
    setFilter(filter, filter);
    setBorderColour(borderColour);
  }

  Sampler::~Sampler()
  {
    release();
  }

  Sampler::Sampler(Sampler&& other) noexcept
    : m_id(std::exchange(other.m_id, 0u))
    , m_wrap(other.m_wrap)
    , m_minFilter(other.m_minFilter)
    , m_magFilter(other.m_magFilter)
    , m_borderColour(other.m_borderColour)
  {
  }

  Sampler& Sampler::operator=(Sampler&& other) noexcept
  {
    if (this != &other)
    {
      // The sampler already held must go before its name is overwritten, or nothing could delete
      // it any more.
      release();
      m_id = std::exchange(other.m_id, 0u);
      m_wrap = other.m_wrap;
      m_minFilter = other.m_minFilter;
      m_magFilter = other.m_magFilter;
      m_borderColour = other.m_borderColour;
    }
    return *this;
  }

  void Sampler::release()
  {
    if (!m_id)
      return;
    // Deleting needs a context; without one the name is logged and then forgotten.
    if (ContextManager::hasCurrentContext())
      glDeleteSamplers(1, &m_id);
    else
      Log::write(Log::Warning, "GL.Sampler", "Sampler {} leaked: destroyed without a current OpenGL context", m_id);
    m_id = 0;
  }

  void Sampler::setWrap(GLenum wrap)
  {
    m_wrap = wrap;
    if (!m_id)
      return;
    for (auto const axis : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
      glSamplerParameteri(m_id, axis, static_cast<GLint>(wrap));
  }

  void Sampler::setFilter(GLenum minFilter, GLenum magFilter)
  {
    m_minFilter = minFilter;
    m_magFilter = magFilter;
    if (!m_id)
      return;
    glSamplerParameteri(m_id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
    glSamplerParameteri(m_id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
  }

  void Sampler::setBorderColour(Eigen::Vector4f const& colour)
  {
    m_borderColour = colour;
    if (m_id)
      glSamplerParameterfv(m_id, GL_TEXTURE_BORDER_COLOR, colour.data());
  }

  void Sampler::bind(int unit) const
  {
    // A name of 0 unbinds the unit's sampler, so the texture's own state applies there.
    glBindSampler(static_cast<GLuint>(unit), m_id);
  }

  void Sampler::unbind(int unit)
  {
    glBindSampler(static_cast<GLuint>(unit), 0);
  }
} // namespace Tarvonix::GL
