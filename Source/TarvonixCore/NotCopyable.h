// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace Tarvonix::Utils
{
  /// Base of classes whose objects have an identity (signals, registries, GPU resources):
  /// copying them would duplicate ownership or connections.
  class NotCopyable
  {
  protected:
    NotCopyable() = default;
    ~NotCopyable() = default;

  public:
    NotCopyable(NotCopyable const&) = delete;
    NotCopyable& operator=(NotCopyable const&) = delete;
  };
} // namespace Tarvonix::Utils
