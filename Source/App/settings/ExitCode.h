// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace Tarvonix::App
{
  /// Exit codes of the command-line host. The settings return them with the reason they are refused, the run with
  /// its outcome.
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
} // namespace Tarvonix::App
