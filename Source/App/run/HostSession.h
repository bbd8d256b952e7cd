// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The host's lifetime around one command: loads and initialises plugins, and at the end drops
  /// their factories before their libraries are unloaded.
  class HostSession
  {
  public:
    /// Registers the host's own IO algorithms.
    HostSession();
    ~HostSession();
    HostSession(HostSession const&) = delete;
    HostSession& operator=(HostSession const&) = delete;

    /// The folder where the plugins built beside the executable are: <exe dir>/../lib/plugins.
    static std::filesystem::path defaultPluginFolder();

    /// Loads every plugin library of the folder (files ending in ".so"); a missing folder is no error.
    /// Returns the names of the libraries that failed to load.
    std::vector<std::string> loadPluginFolder(std::filesystem::path const& folder);
    /// Loads one plugin library; false (with the reason in the log) when it is refused.
    bool loadPlugin(std::filesystem::path const& library);
  };
} // namespace Tarvonix::App
