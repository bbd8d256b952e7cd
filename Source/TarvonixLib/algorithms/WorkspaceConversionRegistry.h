// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <string>

namespace Tarvonix
{
  class Properties;

  /// Brings parameter trees stored by older versions of the application up to the current layout. The
  /// application has made no incompatible change to its stored trees yet, so there is nothing to convert; the
  /// registry is the place where such conversions will go.
  class TARVONIX_LIB_EXPORT WorkspaceConversionRegistry
  {
  public:
    static WorkspaceConversionRegistry& instance();

    /// Converts `tree`, stored by version `fromVersion`, to `toVersion`; `file` names it in messages. True
    /// when the tree now has the layout of `toVersion`.
    bool convertWorkspace(Properties& tree, int fromVersion, int toVersion, std::string const& file) const;

  private:
    WorkspaceConversionRegistry() = default;
  };
} // namespace Tarvonix
