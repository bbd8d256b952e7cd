// SPDX-License-Identifier: Apache-2.0
#include "RunFileList.h"

#include <algorithm>
#include <fstream>

namespace Tarvonix::App
{
  namespace
  {
    // Writes file names as a section of a text file and reads them back. Both directions share the
    // heading and this indent, which marks the lines that belong to the section.
    constexpr char const* g_indent = "  ";

    bool listable(std::string const& name)
    {
      // A line break inside a name would split its entry. The cast keeps UTF-8 bytes from 0x80 up
      // from counting as negative and so as control characters.
      return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      });
    }

    bool plainName(std::string const& name)
    {
      // Stricter than writing: names with a slash or a leading dot, ".." among them, are not read
      // back.
      return listable(name) && name.front() != '.' && name.find('/') == std::string::npos;
    }
  } // namespace

  std::string RunFileList::section(std::vector<std::string> const& names)
  {
    std::string text = std::string("\n") + g_heading + "\n";
    for (std::string const& name : names)
      if (listable(name))
        text += g_indent + name + "\n";
    return text;
  }

  std::vector<std::string> RunFileList::read(std::filesystem::path const& summary)
  {
    std::ifstream in(summary);
    std::vector<std::string> names;
    bool inSection = false;
    for (std::string line; std::getline(in, line);)
    {
      if (line == g_heading)
      {
        inSection = true;
        names.clear();
        continue;
      }
      if (!inSection)
        continue;
      // The first line without the indent, even a blank one, ends the section.
      if (line.rfind(g_indent, 0) != 0)
        break;
      if (std::string name = line.substr(std::char_traits<char>::length(g_indent)); plainName(name))
        names.push_back(std::move(name));
    }
    return inSection ? names : std::vector<std::string>();
  }
} // namespace Tarvonix::App
