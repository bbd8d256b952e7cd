// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include <optional>
#include <string>
#include <string_view>

namespace Tarvonix
{
  /// Contents of the descriptor text a plugin library exports, e.g.
  /// "__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion=".
  ///
  /// Fields are separated by "|". The first is the marker; the others are "key=value" pairs, of
  /// which "hostversion" is required and unknown keys are ignored, so that later hosts may add
  /// fields without breaking older ones.
  struct TARVONIX_CORE_EXPORT PluginDescriptor
  {
    static constexpr std::string_view Marker = "__TARVONIX_PLUGIN_V2_MAGIC_STRING__";
    static constexpr std::string_view HostVersion = "4.5.0";
    /// Plugins built for another major version of the host have an incompatible binary interface.
    static constexpr int HostMajorVersion = 4;

    std::string hostVersion;
    std::string buildFlags;
    std::string pluginVersion;

    /// Parses a descriptor and accepts it only for this host's major version. On refusal returns
    /// nothing and sets `defect` to a sentence naming what is wrong.
    static std::optional<PluginDescriptor> parse(std::string_view text, std::string& defect);
  };
} // namespace Tarvonix
