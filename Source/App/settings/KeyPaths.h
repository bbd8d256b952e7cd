// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Tarvonix
{
  class Properties;
} // namespace Tarvonix

namespace Tarvonix::App
{
  /// The paths of an algorithm's parameters as `--set` takes them, from the root of its tree ("FFD/smoothness").
  class KeyPaths
  {
  public:
    /// The path of every parameter of `tree` and its blocks.
    static std::set<std::string> of(Properties const& tree);
    /// The value of the parameter at `path` as text; nothing when `tree` has no parameter there.
    static std::optional<std::string> valueText(Properties const& tree, std::string_view path);
    /// Removes the parameters at `paths` from `tree`.
    static void remove(Properties& tree, std::set<std::string> const& paths);

    /// `text` with the keys it names written as `--set` takes them. A part of an algorithm names its keys from its
    /// own block ("SimilarityMeasure/predictionModel" in a measure's block, "Deformation/subdivisions" in a model's),
    /// which may sit anywhere in the tree. Every word of names joined by slashes that is not a path of `tree` but
    /// ends the path of one of its parameters, the only one under `block` or else the only one in the tree, becomes
    /// that path; a word that ends no path, or several, stays as it is.
    static std::string qualify(std::string_view text, Properties const& tree, std::string_view block = {});
  };
} // namespace Tarvonix::App
