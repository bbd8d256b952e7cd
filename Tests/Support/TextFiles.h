// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small files and folder listings for the tests of what lands on the disk.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Tarvonix::Testing
{
  inline void writeText(std::filesystem::path const& file, std::string const& text)
  {
    std::ofstream(file, std::ios::binary) << text;
  }

  /// The whole file, empty where it cannot be read.
  inline std::string readText(std::filesystem::path const& file)
  {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  /// The names of the entries of `folder` (hidden ones too), sorted.
  inline std::vector<std::string> entriesOf(std::filesystem::path const& folder)
  {
    std::vector<std::string> names;
    for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
} // namespace Tarvonix::Testing
