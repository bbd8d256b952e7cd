// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Properties;
}

namespace Tarvonix::ML
{
  /// Finds and reads model files, which are the host's parameter-tree XML (whatever their extension) holding a
  /// "format" key that names the kind of model. Files are parsed as data, never executed; anything else (a
  /// pickled ".pth" network, a script) is refused.
  ///
  /// Model paths are trusted only inside the trusted model folders: the "models" folder shipped next to the
  /// plugin library ("<plugin folder>/TarvonixML/models") and the folder named by the environment variable
  /// TARVONIX_ML_MODEL_DIR. A relative path is looked up in each of them in that order; an absolute path must lie
  /// inside one of them. ".." and symbolic links are resolved first, so neither can lead out of a folder.
  class ModelLocator
  {
  public:
    static constexpr char const* environmentVariable = "TARVONIX_ML_MODEL_DIR";
    /// Model files larger than this are refused before they are read (the models here are small descriptions).
    static constexpr std::uintmax_t maximumFileBytes = 16u << 20;

    /// The trusted folders that exist, shipped folder first.
    static std::vector<std::filesystem::path> trustedFolders();
    /// The folder shipped with the plugin library (it may not exist).
    static std::filesystem::path shippedFolder();

    /// The regular file `path` names inside one of `folders`; nothing, with `error` set, for an empty path, a
    /// path outside the folders or a file that does not exist.
    static std::optional<std::filesystem::path>
    resolve(std::string const& path, std::vector<std::filesystem::path> const& folders, std::string& error);

    /// Resolves `path` in the trusted folders and reads it as a model whose "format" is `format`; null with
    /// `error` set when the path is refused, the file is not a parameter tree or holds another format.
    static std::unique_ptr<Properties> load(std::string const& path, std::string const& format, std::string& error);
    /// The same with explicit folders.
    static std::unique_ptr<Properties> load(std::string const& path, std::string const& format,
                                            std::vector<std::filesystem::path> const& folders, std::string& error);
  };
} // namespace Tarvonix::ML
