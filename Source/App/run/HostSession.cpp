// SPDX-License-Identifier: Apache-2.0
#include "App/run/HostSession.h"

#include "TarvonixCore/PluginManager.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/processing/HostIoAlgorithmFactory.h"

#include <algorithm>
#include <system_error>

#include <unistd.h>

namespace Tarvonix::App
{
  // Brings plugin code into the process and removes it in the order its factories need.
  // Construction registers the host's readers, loading goes through the shared plugin manager, and
  // destruction empties the factory registry before unloading. Registry and manager are reached
  // through `get()`, so the session itself holds no state.
  HostSession::HostSession()
  {
    // The host's own readers, by which results files read data again.
    HostIoAlgorithmFactory::registerWithHost();
  }

  HostSession::~HostSession()
  {
    // Factories hold functions of the plugins' code: destroy them while that code is mapped.
    FactoryRegistry::get().clear();
    PluginManager::get().unloadAll();
  }

  std::filesystem::path HostSession::defaultPluginFolder()
  {
    // An executable at /opt/t/bin/app gives /opt/t/lib/plugins; an unreadable link gives an empty
    // path.
    std::error_code error;
    std::filesystem::path const exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
      return {};
    return exe.parent_path().parent_path() / "lib" / "plugins";
  }

  std::vector<std::string> HostSession::loadPluginFolder(std::filesystem::path const& folder)
  {
    std::vector<std::filesystem::path> libraries;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.is_regular_file() && entry.path().extension() == ".so")
        libraries.push_back(entry.path());
    // Directory iteration has no specified order; sorting makes the load order repeatable.
    std::sort(libraries.begin(), libraries.end());

    // A failed library does not stop the remaining ones from loading.
    std::vector<std::string> failed;
    for (auto const& library : libraries)
      if (!loadPlugin(library))
        failed.push_back(library.filename().string());
    return failed;
  }

  bool HostSession::loadPlugin(std::filesystem::path const& library)
  {
    return PluginManager::get().loadPlugin(library) != nullptr;
  }
} // namespace Tarvonix::App
