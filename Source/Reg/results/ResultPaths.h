// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Filesystem.h"

#include <optional>
#include <string>

namespace Tarvonix::ResultPaths
{
  /// A "file" URL as its local path (followed by "?" and the query when there is one); any other text unchanged.
  std::string removeFilePrefix(std::string const& text);
  /// Whether the text names a URL of a scheme other than "file" (such as "http:").
  bool hasForeignScheme(std::string const& text);
  /// Whether the normalised absolute `path` lies inside the folder `base` (or is `base` itself).
  bool isInside(Filesystem::Path const& path, Filesystem::Directory const& base);
} // namespace Tarvonix::ResultPaths
