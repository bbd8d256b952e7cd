// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/Framebuffer.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/Texture.h"

#include "TarvonixCore/Log.h"

#include <utility>

namespace Tarvonix::GL
{
  namespace
  {
    // Wraps an OpenGL framebuffer object through named (direct state access) calls, so attaching
    // and checking leave the current bindings alone. An instance keeps the key of the context it
    // was created in, and usable() compares it with the current one before the members attach,
    // clear, check or bind. m_attached mirrors the colour attachments by texture id; attach()
    // keeps it trimmed, and updateDrawBuffers() derives the draw buffer list from it.
    constexpr std::string_view g_framebufferCategory = "GL.Framebuffer";
  }

  Framebuffer::Framebuffer()
    : m_context(ContextManager::currentContextKey())
  {
    if (!m_context)
    {
      Log::write(Log::Error, g_framebufferCategory, "Creating a framebuffer needs a current OpenGL context");
      return;
    }
    glCreateFramebuffers(1, &m_id);
  }

  Framebuffer::~Framebuffer()
  {
    release();
  }

  // The source is left with id 0, which turns its later release() into a no-op, so the GL object
  // has one owner.
  Framebuffer::Framebuffer(Framebuffer&& other) noexcept
    : m_id(std::exchange(other.m_id, 0u))
    , m_context(other.m_context)
    , m_attached(std::move(other.m_attached))
  {
  }

  Framebuffer& Framebuffer::operator=(Framebuffer&& other) noexcept
  {
    if (this != &other)
    {
      // The object held so far must go before its id is overwritten; the self-assignment test
      // keeps this from deleting the very framebuffer being moved.
      release();
      m_id = std::exchange(other.m_id, 0u);
      m_context = other.m_context;
      m_attached = std::move(other.m_attached);
    }
    return *this;
  }

  void Framebuffer::release()
  {
    if (!m_id)
      return;
    // Framebuffer names are local to a context, so deleting this number elsewhere could hit an
    // unrelated framebuffer. Leaking is the lesser harm.
    if (ContextManager::currentContextKey() == m_context)
      glDeleteFramebuffers(1, &m_id);
    else
      Log::write(Log::Warning, g_framebufferCategory, "Framebuffer {} leaked: destroyed without its context current",
                 m_id);
    m_id = 0;
  }

  bool Framebuffer::usable(char const* what) const
  {
    if (!m_id)
    {
      Log::write(Log::Error, g_framebufferCategory, "Cannot {} an invalid framebuffer", what);
      return false;
    }
    if (ContextManager::currentContextKey() != m_context)
    {
      Log::write(Log::Error, g_framebufferCategory, "Cannot {} a framebuffer outside the context that created it",
                 what);
      return false;
    }
    return true;
  }

  bool Framebuffer::attach(int location, Texture const* texture, int layer)
  {
    if (!usable("attach to") || location < 0)
      return false;
    auto const attachment = static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + location);
    auto const id = texture ? texture->id() : 0u;
    // Selecting a single layer applies only to textures with slices. Detaching (id 0) and
    // whole-texture attachment take the other call.
    if (id && layer >= 0 && texture->isLayered())
      glNamedFramebufferTextureLayer(m_id, attachment, id, 0, layer);
    else
      glNamedFramebufferTexture(m_id, attachment, id, 0);
    auto const index = static_cast<std::size_t>(location);
    if (m_attached.size() <= index)
      m_attached.resize(index + 1, 0u);
    m_attached[index] = id;
    // Trailing empty locations are dropped so that the size stays highest attached location + 1:
    // detaching location 2 from {5, 0, 7} gives {5, 0, 0}, then {5}.
    while (!m_attached.empty() && m_attached.back() == 0)
      m_attached.pop_back();
    updateDrawBuffers();
    return !checkError("attaching a texture to a framebuffer");
  }

  bool Framebuffer::attach(std::vector<Texture*> const& textures, int layer)
  {
    if (!usable("attach to"))
      return false;
    // Read before the loops, because attach() grows and trims m_attached as it goes.
    auto const previous = m_attached.size();
    bool ok = true;
    // The call stands left of && so that later textures are still attached after one has failed.
    for (std::size_t i = 0; i < textures.size(); ++i)
      ok = attach(static_cast<int>(i), textures[i], layer) && ok;
    for (auto i = textures.size(); i < previous; ++i)
      ok = attach(static_cast<int>(i), nullptr) && ok;
    return ok;
  }

  void Framebuffer::clearDrawBuffers()
  {
    if (!usable("clear the draw buffers of"))
      return;
    for (std::size_t i = 0; i < m_attached.size(); ++i)
      glNamedFramebufferTexture(m_id, static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + i), 0, 0);
    m_attached.clear();
    updateDrawBuffers();
  }

  void Framebuffer::updateDrawBuffers()
  {
    // Entry i routes fragment output i, so gaps need an explicit GL_NONE: {5, 0, 7} becomes
    // attachment 0, none, attachment 2.
    std::vector<GLenum> buffers(m_attached.size(), GL_NONE);
    for (std::size_t i = 0; i < m_attached.size(); ++i)
    {
      if (m_attached[i])
        buffers[i] = static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + i);
    }
    if (buffers.empty())
      glNamedFramebufferDrawBuffer(m_id, GL_NONE);
    else
      glNamedFramebufferDrawBuffers(m_id, static_cast<GLsizei>(buffers.size()), buffers.data());
  }

  bool Framebuffer::isComplete(std::string* reason) const
  {
    if (!usable("check"))
    {
      if (reason)
        *reason = "invalid framebuffer";
      return false;
    }
    auto const status = glCheckNamedFramebufferStatus(m_id, GL_DRAW_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE)
      return true;
    if (reason)
      *reason = enumName(status);
    return false;
  }

  void Framebuffer::bind() const
  {
    if (usable("bind"))
      glBindFramebuffer(GL_FRAMEBUFFER, m_id);
  }

  void Framebuffer::unbind()
  {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }

  StateGuard Framebuffer::guardedBind() const
  {
    // Must be created before bind(), otherwise it would record this framebuffer as the one to
    // restore.
    StateGuard guard(StateGuard::Framebuffer);
    bind();
    return guard;
  }
} // namespace Tarvonix::GL
