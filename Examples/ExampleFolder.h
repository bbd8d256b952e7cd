// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace Tarvonix::Examples
{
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
