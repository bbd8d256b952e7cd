// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/StateGuard.h"

#include "TarvonixGL/ContextManager.h"

#include <utility>

namespace Tarvonix::GL
{
  namespace
  {
    // Saves selected groups of GL state on construction and puts them back on destruction. The
    // flags choose the groups and also tell whether a restore is still owed: zero means nothing to
    // do, which is how moved-from guards and guards made without a context stay inert. Saving and
    // restoring must handle the same groups with the same array positions. This table drives the
    // pixel store group and `setTightPixelStore`; its last two entries are buffer bindings, which
    // can be queried like the others but must be set with `glBindBuffer`, so they have to stay
    // last.
    constexpr std::array<GLenum, 14> g_pixelStoreNames = {
        GL_PACK_ALIGNMENT,
        GL_PACK_ROW_LENGTH,
        GL_PACK_IMAGE_HEIGHT,
        GL_PACK_SKIP_PIXELS,
        GL_PACK_SKIP_ROWS,
        GL_PACK_SKIP_IMAGES,
        GL_UNPACK_ALIGNMENT,
        GL_UNPACK_ROW_LENGTH,
        GL_UNPACK_IMAGE_HEIGHT,
        GL_UNPACK_SKIP_PIXELS,
        GL_UNPACK_SKIP_ROWS,
        GL_UNPACK_SKIP_IMAGES,
        GL_PIXEL_PACK_BUFFER_BINDING,
        GL_PIXEL_UNPACK_BUFFER_BINDING,
    };

    void setEnabled(GLenum capability, GLboolean on)
    {
      if (on)
        glEnable(capability);
      else
        glDisable(capability);
    }
  } // namespace

  // Bits outside `All` are dropped. Without a current context no flag is kept, so neither saving
  // nor restoring calls GL.
  StateGuard::StateGuard(unsigned flags)
    : m_flags(ContextManager::hasCurrentContext() ? (flags & All) : 0u)
  {
    save();
  }

  StateGuard::~StateGuard()
  {
    restore();
  }

  // Clearing the source's flags leaves the new guard as the only one that restores this state.
  StateGuard::StateGuard(StateGuard&& other) noexcept
    : m_flags(std::exchange(other.m_flags, 0u))
    , m_saved(other.m_saved)
  {
  }

  StateGuard& StateGuard::operator=(StateGuard&& other) noexcept
  {
    if (this != &other)
    {
      // The state this guard owes is put back first; taking over the other guard's values would
      // otherwise lose it.
      restore();
      m_flags = std::exchange(other.m_flags, 0u);
      m_saved = other.m_saved;
    }
    return *this;
  }

  void StateGuard::save()
  {
    if (m_flags & Viewport)
    {
      glGetIntegerv(GL_VIEWPORT, m_saved.viewport.data());
      glGetIntegerv(GL_SCISSOR_BOX, m_saved.scissorBox.data());
      m_saved.scissorTest = glIsEnabled(GL_SCISSOR_TEST);
    }
    if (m_flags & Framebuffer)
    {
      glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_saved.drawFramebuffer);
      glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_saved.readFramebuffer);
    }
    if (m_flags & Blending)
    {
      m_saved.blend = glIsEnabled(GL_BLEND);
      // Positions 0 to 3 hold the source and destination factors for colour, then for alpha, and 4
      // and 5 the two equations. `restore` relies on this order.
      glGetIntegerv(GL_BLEND_SRC_RGB, &m_saved.blendFunctions[0]);
      glGetIntegerv(GL_BLEND_DST_RGB, &m_saved.blendFunctions[1]);
      glGetIntegerv(GL_BLEND_SRC_ALPHA, &m_saved.blendFunctions[2]);
      glGetIntegerv(GL_BLEND_DST_ALPHA, &m_saved.blendFunctions[3]);
      glGetIntegerv(GL_BLEND_EQUATION_RGB, &m_saved.blendFunctions[4]);
      glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &m_saved.blendFunctions[5]);
      glGetFloatv(GL_BLEND_COLOR, m_saved.blendColour.data());
    }
    if (m_flags & Program)
      glGetIntegerv(GL_CURRENT_PROGRAM, &m_saved.program);
    if (m_flags & ColorMask)
      glGetBooleanv(GL_COLOR_WRITEMASK, m_saved.colorMask.data());
    if (m_flags & DepthStencil)
    {
      m_saved.depthTest = glIsEnabled(GL_DEPTH_TEST);
      glGetBooleanv(GL_DEPTH_WRITEMASK, &m_saved.depthMask);
      glGetIntegerv(GL_DEPTH_FUNC, &m_saved.depthFunc);
      // For the stencil test just the enable switch is kept; its function, operations and masks
      // are not part of this group.
      m_saved.stencilTest = glIsEnabled(GL_STENCIL_TEST);
    }
    if (m_flags & Rasterizer)
    {
      m_saved.cullFace = glIsEnabled(GL_CULL_FACE);
      glGetIntegerv(GL_CULL_FACE_MODE, &m_saved.cullFaceMode);
      glGetIntegerv(GL_POLYGON_MODE, m_saved.polygonMode.data());
      glGetFloatv(GL_LINE_WIDTH, &m_saved.lineWidth);
    }
    if (m_flags & VertexArray)
    {
      glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &m_saved.vertexArray);
      // The array buffer binding is not part of vertex array state, so binding the old vertex
      // array would not bring it back.
      glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &m_saved.arrayBuffer);
    }
    if (m_flags & PixelStore)
    {
      for (std::size_t i = 0; i < g_pixelStoreNames.size(); ++i)
        glGetIntegerv(g_pixelStoreNames[i], &m_saved.pixelStore[i]);
    }
  }

  void StateGuard::restore()
  {
    // Taking the flags first makes a second call do nothing. If no context is current, the saved
    // state is given up rather than kept for a later attempt.
    auto const flags = std::exchange(m_flags, 0u);
    if (!flags || !ContextManager::hasCurrentContext())
      return;
    if (flags & Viewport)
    {
      glViewport(m_saved.viewport[0], m_saved.viewport[1], m_saved.viewport[2], m_saved.viewport[3]);
      glScissor(m_saved.scissorBox[0], m_saved.scissorBox[1], m_saved.scissorBox[2], m_saved.scissorBox[3]);
      setEnabled(GL_SCISSOR_TEST, m_saved.scissorTest);
    }
    if (flags & Framebuffer)
    {
      // Draw and read targets are bound separately, as they may have been different; binding
      // `GL_FRAMEBUFFER` would set both to one object.
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_saved.drawFramebuffer));
      glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_saved.readFramebuffer));
    }
    if (flags & Blending)
    {
      setEnabled(GL_BLEND, m_saved.blend);
      glBlendFuncSeparate(
          static_cast<GLenum>(m_saved.blendFunctions[0]), static_cast<GLenum>(m_saved.blendFunctions[1]),
          static_cast<GLenum>(m_saved.blendFunctions[2]), static_cast<GLenum>(m_saved.blendFunctions[3]));
      glBlendEquationSeparate(static_cast<GLenum>(m_saved.blendFunctions[4]),
                              static_cast<GLenum>(m_saved.blendFunctions[5]));
      glBlendColor(m_saved.blendColour[0], m_saved.blendColour[1], m_saved.blendColour[2], m_saved.blendColour[3]);
    }
    if (flags & Program)
      glUseProgram(static_cast<GLuint>(m_saved.program));
    if (flags & ColorMask)
      glColorMask(m_saved.colorMask[0], m_saved.colorMask[1], m_saved.colorMask[2], m_saved.colorMask[3]);
    if (flags & DepthStencil)
    {
      setEnabled(GL_DEPTH_TEST, m_saved.depthTest);
      glDepthMask(m_saved.depthMask);
      glDepthFunc(static_cast<GLenum>(m_saved.depthFunc));
      setEnabled(GL_STENCIL_TEST, m_saved.stencilTest);
    }
    if (flags & Rasterizer)
    {
      setEnabled(GL_CULL_FACE, m_saved.cullFace);
      glCullFace(static_cast<GLenum>(m_saved.cullFaceMode));
      // The first saved mode is applied to both faces, the only face argument the core profile
      // accepts.
      glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(m_saved.polygonMode[0]));
      glLineWidth(m_saved.lineWidth);
    }
    if (flags & VertexArray)
    {
      glBindVertexArray(static_cast<GLuint>(m_saved.vertexArray));
      glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(m_saved.arrayBuffer));
    }
    if (flags & PixelStore)
    {
      // With 14 entries the loop covers 0 to 11. Entries 12 and 13 are the buffer bindings, which
      // `glPixelStorei` would reject as an invalid enum.
      for (std::size_t i = 0; i + 2 < g_pixelStoreNames.size(); ++i)
        glPixelStorei(g_pixelStoreNames[i], m_saved.pixelStore[i]);
      glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(m_saved.pixelStore[12]));
      glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(m_saved.pixelStore[13]));
    }
  }

  // Makes client pixel data contiguous: alignment 1 removes row padding, and zero for the rest
  // means no skipping and row lengths taken from the transfer size. A row of 5 RGB byte pixels
  // then takes 15 bytes, not the 16 that alignment 4 gives. Nothing is saved here; a guard holding
  // `PixelStore` must exist beforehand if the old values matter.
  void StateGuard::setTightPixelStore()
  {
    for (std::size_t i = 0; i + 2 < g_pixelStoreNames.size(); ++i)
    {
      auto const name = g_pixelStoreNames[i];
      glPixelStorei(name, name == GL_PACK_ALIGNMENT || name == GL_UNPACK_ALIGNMENT ? 1 : 0);
    }
    // While a pixel buffer is bound, GL reads the data pointer of a transfer as an offset into
    // that buffer, so both are unbound for client memory to be used.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  }
} // namespace Tarvonix::GL
