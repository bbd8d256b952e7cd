// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/NotCopyable.h"

#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  /// Announces a plugin id to the host for as long as it lives. A plugin library defines one with
  /// static storage duration, so its id is announced as soon as the library is loaded, before
  /// the host has created the plugin object, and withdrawn when the library is unloaded:
  ///
  ///     static Tarvonix::PluginAutoRegistrationGuard s_guard(&MyPlugin::id);
  ///
  /// Announcements are counted: the same id announced by two guards stays announced until both
  /// are gone. Thread-safe.
  class TARVONIX_CORE_EXPORT PluginAutoRegistrationGuard : private Utils::NotCopyable
  {
  public:
    using IdFunction = char const* (*)();

    /// Calls `idFunction` once and keeps a copy of the text; a null function or a null or
    /// empty id announces nothing.
    explicit PluginAutoRegistrationGuard(IdFunction idFunction);
    ~PluginAutoRegistrationGuard();

    std::string const& id() const { return m_id; }

    /// The ids announced at the moment, sorted, each once.
    static std::vector<std::string> announcedIds();
    static bool isAnnounced(std::string_view id);

  private:
    std::string m_id;
  };
} // namespace Tarvonix
