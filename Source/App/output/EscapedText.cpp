// SPDX-License-Identifier: Apache-2.0
#include "App/output/EscapedText.h"

#include <fmt/format.h>

#include <charconv>

namespace Tarvonix::App::EscapedText
{
  // Turns text into one-line fields and back, byte by byte: doubling each backslash lets
  // `unescaped` tell a literal one from the start of a "\xNN" code.
  std::string escaped(std::string_view text)
  {
    std::string out;
    for (char c : text)
    {
      // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and be
      // escaped.
      auto const byte = static_cast<unsigned char>(c);
      if (c == '\\')
        out += "\\\\";
      else if (byte < 0x20 || byte == 0x7f)
        out += fmt::format("\\x{:02x}", byte);
      else
        out += c;
    }
    return out;
  }

  std::optional<std::string> unescaped(std::string_view text)
  {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
      if (text[i] != '\\')
      {
        out += text[i];
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '\\')
      {
        out += '\\';
        ++i;
        continue;
      }
      unsigned value = 0;
      // The length test comes first to keep the reads in bounds; parsing must consume both digits,
      // so "\x0g" yields none.
      if (i + 3 >= text.size() || text[i + 1] != 'x' ||
          std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16).ptr != text.data() + i + 4)
        return std::nullopt;
      out += static_cast<char>(value);
      // With the loop's own step this skips four characters.
      i += 3;
    }
    return out;
  }
} // namespace Tarvonix::App::EscapedText
