// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/PluginDescriptor.h"

#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <charconv>

namespace Tarvonix
{
  namespace
  {
    /// The leading number of a dotted version ("4" of "4.5.0"), or nothing.
    std::optional<int> majorVersion(std::string_view version)
    {
      // Without a dot, find returns npos and substr keeps the whole text, so "4" is read the same
      // way as "4.5.0".
      auto const major = version.substr(0, version.find('.'));
      int value = 0;
      auto const [end, error] = std::from_chars(major.data(), major.data() + major.size(), value);
      // from_chars stops at the first character that does not fit a number, so the comparison with
      // the end refuses "4x", which would otherwise read as 4. Numbers too large for int come back
      // as an error.
      if (major.empty() || error != std::errc() || end != major.data() + major.size())
        return std::nullopt;
      return value;
    }
  } // namespace

  std::optional<PluginDescriptor> PluginDescriptor::parse(std::string_view text, std::string& defect)
  {
    auto const fields = String::split(text, "|");
    if (fields.empty() || fields.front() != Marker)
    {
      defect = fmt::format("the descriptor does not start with the marker {}", Marker);
      return std::nullopt;
    }

    PluginDescriptor descriptor;
    // Kept apart from the text so that "hostversion=" with nothing after it is reported as not a
    // version number, not as a missing field.
    bool hasHostVersion = false;
    for (std::size_t i = 1; i < fields.size(); ++i)
    {
      std::string_view const field = fields[i];
      // Only the first '=' separates, so "buildflags=a=b" gives the value "a=b".
      auto const equals = field.find('=');
      if (equals == std::string_view::npos)
      {
        defect = fmt::format("the descriptor field '{}' is not of the form key=value", field);
        return std::nullopt;
      }
      auto const key = field.substr(0, equals);
      auto const value = std::string(field.substr(equals + 1));
      // A key given twice keeps its last value.
      if (key == "hostversion")
      {
        descriptor.hostVersion = value;
        hasHostVersion = true;
      }
      else if (key == "buildflags")
        descriptor.buildFlags = value;
      else if (key == "pluginversion")
        descriptor.pluginVersion = value;
    }

    if (!hasHostVersion)
    {
      defect = "the descriptor has no hostversion field";
      return std::nullopt;
    }
    auto const major = majorVersion(descriptor.hostVersion);
    if (!major)
    {
      defect = fmt::format("the descriptor's hostversion '{}' is not a version number", descriptor.hostVersion);
      return std::nullopt;
    }
    // Only the major number decides: "4.9.1" passes, "5.0.0" is refused. Build flags and plugin
    // version are stored unchecked.
    if (*major != HostMajorVersion)
    {
      defect = fmt::format("the plugin was built for host version {}, but this host is version {}",
                           descriptor.hostVersion, HostVersion);
      return std::nullopt;
    }
    return descriptor;
  }
} // namespace Tarvonix
