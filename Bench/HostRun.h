// SPDX-License-Identifier: Apache-2.0
#pragma once

// Whole registrations run in-process as the command line runs them: the registration plugin loaded by the host, the
// algorithm configured through the command line's own settings code (`--set KEY=VALUE`) and its measures placed on
// the device the command line would choose.
#include "App/run/HostSession.h"

#include <string>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;
} // namespace Tarvonix

namespace Tarvonix::Benchmarks
{
  /// The host as the command line sets it up: the registration plugin loaded (the very library this program links),
  /// the GL context current. One for the whole process (`shared`): the plugin registers its models and measures in
  /// registries that outlive an unload while the library stays mapped, so a second load would find them taken.
  class PluginSession
  {
  public:
    static PluginSession const& shared();

    std::string const& error() const { return m_error; }

  private:
    PluginSession();

    App::HostSession m_host;
    std::string m_error;
  };

  /// One run of an algorithm and how it went.
  struct RunOutcome
  {
    std::string error;
    double seconds = 0.0;
    bool capped = false;
    int evaluations = 0; ///< of the optimiser's last run (a free-form run's last level)
    int iterations = 0;
    double lastRunSeconds = 0.0; ///< the wall time of the optimiser's last run
    /// How the run ended, in words.
    std::string ending;
  };

  /// Whether `runAlgorithm` prints, to standard error, where the command line's device policy put each measure.
  enum class DeviceNotes
  {
    Printed,
    Quiet,
  };

  /// Runs the algorithm `id` on (fixed, moving) as `tarvonix run ID FIXED MOVING --set ...` does, within the time
  /// limit (cancelled at it as a user would cancel; 0 sets none).
  RunOutcome runAlgorithm(std::string const& id, SharedImageSet& fixed, SharedImageSet& moving,
                          std::vector<std::string> const& settings, double secondsLimit,
                          DeviceNotes notes = DeviceNotes::Printed);
} // namespace Tarvonix::Benchmarks
