// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/WorkspaceConversionRegistry.h"

namespace Tarvonix
{
  WorkspaceConversionRegistry& WorkspaceConversionRegistry::instance()
  {
    static WorkspaceConversionRegistry registry;
    return registry;
  }

  bool WorkspaceConversionRegistry::convertWorkspace(Properties& /*tree*/, int fromVersion, int toVersion,
                                                     std::string const& /*file*/) const
  {
    // No layout change between the versions known so far.
    return fromVersion <= toVersion;
  }
} // namespace Tarvonix
