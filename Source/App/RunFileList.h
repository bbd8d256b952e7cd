// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The names of the files one run put in its output folder, kept at the end of its "summary.txt", so that the next
  /// run into the folder knows which files make up the earlier result (and replaces them as a set) and never takes a
  /// file that somebody else put there for one of them.
  class RunFileList
  {
  public:
    /// The section that lists `names` (file names in the folder), to end the summary file with. A name with a
    /// control character (a line break) cannot be listed unambiguously and is left out: it is then never removed.
    static std::string section(std::vector<std::string> const& names);
    /// The names listed in the section of the summary file `summary`; none when it has no such section. Only plain
    /// names of entries in the summary's own folder are taken (no separator, no "." or "..", no hidden name).
    static std::vector<std::string> read(std::filesystem::path const& summary);

  private:
    static constexpr char const* g_heading = "Files of this run (a later run into this folder replaces them as a set):";
  };
} // namespace Tarvonix::App
