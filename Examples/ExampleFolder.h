// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace Tarvonix::Examples
{
  /// The command line of an example maker: one folder to write into. `exitCode` is set when there is nothing to
  /// write: after printing the usage for "--help" or "-h" (0), or for a wrong command line (2), such as an option,
  /// which is never taken for a folder's name.
  struct FolderArgument
  {
    std::filesystem::path folder;
    std::optional<int> exitCode;
  };

  /// Reads the command line of the maker `argv[0]`; `what` says what it writes (lines ending in newlines).
  inline FolderArgument parseFolderArgument(int argc, char** argv, char const* what)
  {
    std::string_view const argument = argc == 2 ? argv[1] : "";
    bool const help = argument == "--help" || argument == "-h";
    if (argc == 2 && !argument.empty() && !argument.starts_with('-'))
      return {argument, std::nullopt};
    if (!help && argc == 2)
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[1]);
    std::fprintf(help ? stdout : stderr, "Usage: %s FOLDER\n%s", argv[0], what);
    return {{}, help ? 0 : 2};
  }

  /// Creates the folder an example maker writes into, with its parents; says why on standard error when it cannot.
  inline bool createOutputFolder(std::filesystem::path const& folder)
  {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && std::filesystem::is_directory(folder, error))
      return true;
    std::fprintf(stderr, "cannot create the folder %s: %s\n", folder.string().c_str(),
                 error ? error.message().c_str() : "a file of that name is in the way");
    return false;
  }
} // namespace Tarvonix::Examples
