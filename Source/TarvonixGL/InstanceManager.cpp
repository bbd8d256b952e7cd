// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/InstanceManager.h"

#include "TarvonixGL/ContextManager.h"

namespace Tarvonix::GL
{
  // Forwards each per-context instance lookup, with its type key and factory, to the current
  // `ContextManager`, so this code keeps no registry of its own.
  InstanceManagerBase::~InstanceManagerBase() = default;

  InstanceManagerBase* InstanceManagerBase::lookup(std::type_index type,
                                                   std::function<std::unique_ptr<InstanceManagerBase>()> const& create)
  {
    return ContextManager::get().instanceFor(type, create);
  }
} // namespace Tarvonix::GL
