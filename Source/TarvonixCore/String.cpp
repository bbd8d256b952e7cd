// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/String.h"

#include <algorithm>
#include <cctype>

namespace Tarvonix::String
{
  std::vector<std::string> split(std::string_view text, std::string_view delimiters, unsigned options)
  {
    std::vector<std::string> parts;
    auto addPart = [&](std::string_view part)
    {
      if (options & Trim)
        part = trim(part);
      if (!(options & SkipEmpty) || !part.empty())
        parts.emplace_back(part);
    };
    std::size_t start = 0;
    while (true)
    {
      std::size_t const end = text.find_first_of(delimiters, start);
      if (end == std::string_view::npos)
      {
        addPart(text.substr(start));
        break;
      }
      addPart(text.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  }

  std::string join(std::vector<std::string> const& parts, std::string_view separator)
  {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
      if (i > 0)
        result += separator;
      result += parts[i];
    }
    return result;
  }

  std::string_view trim(std::string_view text)
  {
    auto const isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front()))
      text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
      text.remove_suffix(1);
    return text;
  }

  std::string toLower(std::string_view text)
  {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
  }

  std::string counted(std::size_t count, std::string_view noun)
  {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
  }

  std::string excerpt(std::string_view text, std::size_t maxBytes)
  {
    if (text.size() <= maxBytes)
      return std::string(text);
    std::size_t cut = maxBytes;
    // Continuation bytes (10xxxxxx) belong to the character before them.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    return std::string(text.substr(0, cut)) + "... (" + counted(text.size(), "byte") + ")";
  }

  std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to)
  {
    if (from.empty())
      return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, start))
    {
      result.append(text.substr(start, hit - start));
      result.append(to);
      start = hit + from.size();
    }
    result.append(text.substr(start));
    return result;
  }
} // namespace Tarvonix::String
