// SPDX-License-Identifier: Apache-2.0
#include "App/settings/WorkspaceFile.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>

namespace Tarvonix::App
{
  namespace
  {
    // Takes one algorithm's parameters out of a stored workspace tree and confines their file
    // paths to the workspace's folder. algorithmBlock copies the chosen block, resolves its paths
    // and drops those that isInside rejects. That test compares whole path components, so
    // /data/ws2/a is not inside /data/ws, and it tolerates the empty last component that a
    // trailing separator gives the folder.
    bool isInside(std::filesystem::path const& path, std::filesystem::path const& folder)
    {
      auto const [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
      return folderEnd == folder.end() || (std::next(folderEnd) == folder.end() && folderEnd->empty());
    }
  } // namespace

  bool WorkspaceFile::isWorkspace(Properties const& tree)
  {
    return tree.subProperties("Algorithms") != nullptr;
  }

  std::unique_ptr<Properties> WorkspaceFile::algorithmBlock(Properties const& tree, std::string const& algorithmId,
                                                            std::string const& file)
  {
    Properties const* algorithms = tree.subProperties("Algorithms");
    // An empty "Algorithms" block passes isWorkspace but ends here, so back() below has an element
    // to return.
    if (!algorithms || algorithms->subPropertiesCount() == 0)
      return nullptr;
    Properties const* chosen = algorithms->subProperties(algorithmId);
    if (!chosen)
      chosen = algorithms->subProperties().back();
    // A copy, because the paths are rewritten below while the caller's tree is const.
    auto block = std::make_unique<Properties>(*chosen);

    Filesystem::Directory const folder = Filesystem::Path(file).makeAbsolute().parentPath();
    for (std::string const& key : block->keys())
    {
      if (block->paramType(key) != Properties::ParamType::Path)
        continue;
      std::string const text = block->paramText(key);
      // Joined to the folder, an empty text would name the folder itself, so it stays empty.
      if (text.empty())
        continue;
      // Normalised before the test, since "sub/../../b" only shows that it leaves the folder once
      // its ".." parts are resolved.
      Filesystem::Path const resolved = (folder / Filesystem::Path(text)).makeNormalized();
      if (!isInside(resolved.stdPath(), folder.stdPath()))
      {
        std::fprintf(stderr, "tarvonix: warning: ignoring %s = '%s' of %s: it leads out of the workspace's folder\n",
                     key.c_str(), text.c_str(), file.c_str());
        block->removeParam(key);
        continue;
      }
      block->setParamText(key, resolved.string());
    }
    return block;
  }
} // namespace Tarvonix::App
