// SPDX-License-Identifier: Apache-2.0
#include "Reg/expressions/ChannelWriteMask.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

namespace Tarvonix::ImageMath::internal
{
  // Checks for a current context once and keeps the answer, so the destructor touches GL only if
  // the mask was set here.
  ChannelWriteMask::ChannelWriteMask(std::array<bool, 4> const& writable)
    : m_active(GL::ContextManager::hasCurrentContext())
  {
    if (m_active)
      glColorMask(writable[0], writable[1], writable[2], writable[3]);
  }

  ChannelWriteMask::~ChannelWriteMask()
  {
    // The previous mask is not saved, so masks do not nest: an inner one's end reopens every
    // channel.
    if (m_active)
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
} // namespace Tarvonix::ImageMath::internal
