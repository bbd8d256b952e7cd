// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// Exit codes of the command-line host.
  enum ExitCode : int
  {
    ExitSuccess = 0,         ///< the command ran and the algorithm reported status 0
    ExitAlgorithmFailed = 1, ///< the algorithm ran but reported a non-zero status
    ExitUsage = 2,           ///< the command line is wrong (too few or too many inputs among it)
    ExitInput = 3,           ///< an input could not be read, or the algorithm does not take inputs of its kind
    ExitOutput = 4,          ///< an output could not be written
    ExitPlugin = 5,          ///< a requested plugin could not be loaded
    // A run ended by SIGINT or SIGTERM exits with 128 + the signal's number (see InterruptSignals).
  };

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
