// SPDX-License-Identifier: Apache-2.0
#include "App/settings/KeyPaths.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixCore/String.h"

#include <cctype>
#include <utility>
#include <vector>

namespace Tarvonix::App
{
  namespace
  {
    // Translates between slash-joined parameter paths and the nested blocks of a property tree.
    // One direction flattens the tree recursively into a sorted set of full paths, each level
    // adding its block name and a slash to the prefix; the other walks a path's leading parts down
    // to the block that holds its last part. Reading and removing values use the walk, while
    // completing shortened paths inside free text searches the flattened set.
    void collectKeys(Properties const& block, std::string const& prefix, std::set<std::string>& keys)
    {
      for (std::string const& key : block.keys())
        keys.insert(prefix + key);
      for (Properties const* child : block.subProperties())
        collectKeys(*child, prefix + child->name() + "/", keys);
    }

    /// The block that holds the parameter at `path`, and the parameter's key; a null block when there is none.
    template <class Tree>
    std::pair<Tree*, std::string> blockAndKey(Tree& tree, std::string_view path)
    {
      std::vector<std::string> const parts = String::split(path, "/");
      Tree* block = &tree;
      // The last part is left out because it is the key: "FFD/smoothness" descends once, into
      // "FFD". A missing block ends the walk with null.
      for (std::size_t i = 0; block && i + 1 < parts.size(); ++i)
        block = block->subProperties(parts[i]);
      return {block, parts.empty() ? std::string() : parts.back()};
    }

    bool isNameCharacter(char c)
    {
      // The cast matters for non-ASCII bytes: a negative char passed to isalnum is undefined
      // behaviour.
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    }

    /// The one path of `paths` that ends with "/`word`" and starts with `prefix`; nothing when none or several do.
    std::optional<std::string> onlyPathEnding(std::set<std::string> const& paths, std::string_view word,
                                              std::string_view prefix)
    {
      std::optional<std::string> found;
      // The strict size test keeps the index of the preceding character from wrapping below zero.
      // Requiring a slash there means "Deformation/subdivisions" matches
      // "FFD/Deformation/subdivisions" but not "FFD/MyDeformation/subdivisions".
      for (std::string const& path : paths)
        if (path.size() > word.size() && path.ends_with(word) && path[path.size() - word.size() - 1] == '/' &&
            path.starts_with(prefix))
        {
          if (found)
            return std::nullopt;
          found = path;
        }
      return found;
    }
  } // namespace

  std::set<std::string> KeyPaths::of(Properties const& tree)
  {
    std::set<std::string> keys;
    collectKeys(tree, std::string(), keys);
    return keys;
  }

  std::optional<std::string> KeyPaths::valueText(Properties const& tree, std::string_view path)
  {
    auto const [block, key] = blockAndKey(tree, path);
    if (!block || !block->hasParam(key))
      return std::nullopt;
    return block->paramText(key);
  }

  void KeyPaths::remove(Properties& tree, std::set<std::string> const& paths)
  {
    for (std::string const& path : paths)
      if (auto const [block, key] = blockAndKey(tree, path); block)
        block->removeParam(key);
  }

  std::string KeyPaths::qualify(std::string_view text, Properties const& tree, std::string_view block)
  {
    std::set<std::string> const paths = of(tree);
    // The trailing slash keeps block "FFD" from also matching paths under "FFD2".
    std::string const blockPrefix = block.empty() ? std::string() : std::string(block) + "/";
    std::string result;
    std::size_t at = 0;
    while (at < text.size())
    {
      if (!isNameCharacter(text[at]))
      {
        result += text[at++];
        continue;
      }
      // A word: names joined by single slashes.
      std::size_t end = at;
      // A slash joins only when a name character follows, so in "a/b/" the word is "a/b" and the
      // last slash is copied as text.
      while (end < text.size() && (isNameCharacter(text[end]) ||
                                   (text[end] == '/' && end + 1 < text.size() && isNameCharacter(text[end + 1]))))
        ++end;
      std::string_view const word = text.substr(at, end - at);
      at = end;
      if (word.find('/') == std::string_view::npos || paths.contains(std::string(word)))
      {
        result += word;
        continue;
      }
      // Several matches under the block also fall through to the whole tree, where the same
      // matches are found again and the word stays unchanged.
      std::optional<std::string> path = blockPrefix.empty() ? std::nullopt : onlyPathEnding(paths, word, blockPrefix);
      if (!path)
        path = onlyPathEnding(paths, word, "");
      result += path ? *path : std::string(word);
    }
    return result;
  }
} // namespace Tarvonix::App
