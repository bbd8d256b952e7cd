// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixCore/NotCopyable.h"

#include <array>

namespace Tarvonix::ImageMath::internal
{
  /// Lets GPU writes of the current GL context reach only the given channels (colour components) for its
  /// lifetime; afterwards every channel is writable again, also when the work under it throws. Without a current
  /// context it does nothing.
  class TARVONIX_REG_EXPORT ChannelWriteMask : private Utils::NotCopyable
  {
  public:
    explicit ChannelWriteMask(std::array<bool, 4> const& writable);
    ~ChannelWriteMask();

    /// Whether the mask was set (a context was current).
    bool active() const { return m_active; }

  private:
    bool m_active = false;
  };
} // namespace Tarvonix::ImageMath::internal
