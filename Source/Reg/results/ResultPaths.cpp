// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/ResultPaths.h"

#include <iterator>

namespace Tarvonix::ResultPaths
{
  std::string removeFilePrefix(std::string const& text)
  {
    Filesystem::Url const url(text);
    if (!url.isLocalFile())
      return text;
    std::string path = url.localFilePath().string();
    if (!url.query().empty())
      path += "?" + url.query();
    return path;
  }

  bool hasForeignScheme(std::string const& text)
  {
    Filesystem::Url const url(text);
    return !url.scheme().empty() && !url.isLocalFile();
  }

  bool isInside(Filesystem::Path const& path, Filesystem::Directory const& base)
  {
    std::filesystem::path const p = path.makeAbsolute().stdPath();
    std::filesystem::path const b = base.makeAbsolute().stdPath();
    // Component by component, so that "/a/bc" is not taken to lie in "/a/b".
    auto pi = p.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi)
    {
      if (bi->empty() && std::next(bi) == b.end())
        break; // a trailing separator of the folder
      if (pi == p.end() || *pi != *bi)
        return false;
    }
    return true;
  }
} // namespace Tarvonix::ResultPaths
