// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/NotCopyable.h"

#include <string>

/// Declares a plugin entry point with C linkage, visible outside the plugin library even though
/// the library is built with hidden visibility.
///
/// A plugin library defines three such symbols (see `PluginManager::loadPlugin`):
///
///     TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = TARVONIX_PLUGIN_DESCRIPTOR;
///     TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId() { return "Vendor.Name"; }
///     TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin() { return new MyPlugin; }
///
/// `tarvonixCreatePlugin` hands the new object to the host, which owns it from then on.
#define TARVONIX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

/// Descriptor text for plugins built against this host version.
#define TARVONIX_PLUGIN_DESCRIPTOR "__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion="

namespace Tarvonix
{
  class PluginManager;

  /// Object a plugin library hands to the host. The host creates it through the library's
  /// `tarvonixCreatePlugin`, calls `init()` once and destroys it before unloading the library.
  class TARVONIX_CORE_EXPORT PluginBase : private Utils::NotCopyable
  {
  public:
    PluginBase() = default;
    virtual ~PluginBase();

    virtual std::string author() const = 0;
    virtual std::string description() const = 0;
    /// Registers what the plugin offers with the host; 0 on success. On any other value the
    /// host destroys the plugin and unloads its library.
    virtual int init() = 0;

    /// The id the plugin was loaded under; empty until the plugin manager has accepted it.
    std::string const& id() const { return m_id; }

  private:
    friend class PluginManager;

    std::string m_id;
  };

  /// Signatures of the entry points a plugin library exports.
  using PluginIdFunction = char const* (*)();
  using CreatePluginFunction = PluginBase* (*)();

  /// Names of the exported symbols the plugin manager looks up.
  inline constexpr char const* PluginDescriptorSymbol = "tarvonixPluginDescriptor";
  inline constexpr char const* PluginIdSymbol = "tarvonixPluginId";
  inline constexpr char const* CreatePluginSymbol = "tarvonixCreatePlugin";
} // namespace Tarvonix
