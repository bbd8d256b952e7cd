// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/NotCopyable.h"
#include "TarvonixCore/PluginBase.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  /// Loads plugin libraries, owns their plugin objects and finds them by id.
  ///
  /// Plugin code runs without the manager's lock held, so a plugin may use the manager from its
  /// `init()` or destructor. Lookups are thread-safe; loading and unloading are meant for the
  /// host's main thread.
  ///
  /// The manager is never destroyed: a plugin library's static objects are registered for
  /// destruction after the manager, so at process exit they would die before the plugin objects
  /// that use them. The host calls `unloadAll()` before it returns from `main`.
  class TARVONIX_CORE_EXPORT PluginManager : private Utils::NotCopyable
  {
  public:
    static PluginManager& get();

    /// Loads a plugin library and returns its initialised plugin, or null after logging an
    /// error that names the file and the defect.
    ///
    /// The library (opened with RTLD_NOW | RTLD_LOCAL) must export the data symbol
    /// `tarvonixPluginDescriptor` (a `char const*` to a descriptor text accepted by
    /// `PluginDescriptor::parse`) and the functions `tarvonixPluginId` and
    /// `tarvonixCreatePlugin` (see `TARVONIX_PLUGIN_EXPORT`). A plugin whose id is already
    /// loaded, or whose `init()` returns non-zero, is refused; a refused plugin object is
    /// destroyed and its library closed.
    PluginBase* loadPlugin(std::filesystem::path const& path);

    /// Adopts a plugin linked into the process under the given id, calls its `init()` and
    /// returns it; null, with an error logged, for a null plugin, an empty or taken id, or a
    /// failed `init()`.
    PluginBase* registerStaticPlugin(std::unique_ptr<PluginBase> plugin, std::string id);

    /// The loaded plugin with this id, or null.
    PluginBase* pluginInstance(std::string_view id) const;
    /// The loaded plugins in load order.
    std::vector<PluginBase*> plugins() const;

    /// Destroys the plugins in reverse load order, each before its library is closed, since the
    /// destructor's code lives in the library.
    void unloadAll();

  private:
    struct Loaded;

    PluginManager();
    ~PluginManager();

    bool isLoaded(std::string_view id) const;
    /// Initialises a created plugin and takes it over; null if it is refused.
    PluginBase* adopt(Loaded loaded, std::string const& origin);

    mutable std::mutex m_mutex;
    std::vector<Loaded> m_plugins;
  };
} // namespace Tarvonix
