// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/settings/ExitCode.h"

#include <string>
#include <vector>

namespace Tarvonix::App
{
  int runListCommand(std::vector<std::string> const& args);
  int runRunCommand(std::vector<std::string> const& args);
  /// Refuses `command`, which is none of tarvonix's, saying what it probably meant: `tarvonix run COMMAND` for an
  /// algorithm id (of the plugins that `args` would load), or the command it is a slip of.
  int refuseUnknownCommand(std::string const& command, std::vector<std::string> const& args);
  std::string usage();
  /// The line that follows the reason of a usage error: where the usage is shown.
  std::string helpPointer();
  /// "tarvonix 0.1.0 (plugin interface of host 4.5.0)" and a line break.
  std::string versionText();
} // namespace Tarvonix::App
