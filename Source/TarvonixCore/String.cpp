// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace Tarvonix::String
{
  // Text helpers that work on bytes and return new strings, except that trim returns a view into
  // its argument, valid only as long as the caller's text. The message helpers build on one
  // another: quotedFromFile first shortens through excerpt, which states the full length through
  // counted, and then escapes what is left. Lower-casing and white space follow the C locale one
  // byte at a time, while excerpt and quotedFromFile respect UTF-8 sequences.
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
        // After a trailing delimiter, start equals the size and substr yields an empty part, so
        // "a," gives "a" and "". Empty text likewise gives one empty part unless SkipEmpty is set.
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
    // The cast matters: std::isspace is undefined for negative values, which bytes above 0x7F have
    // where char is signed.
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

  int digitsApart(double value, double bound)
  {
    int digits = 3;
    // The printed text is parsed back and compared: 19.97 against 20 prints as "20" with three
    // digits, which equals the bound, then as "19.97" with four, so the result is 4.
    while (digits < 17 && std::stod(fmt::format("{:.{}g}", value, digits)) == bound)
      ++digits;
    return digits;
  }

  std::string excerpt(std::string_view text, std::size_t maxBytes)
  {
    if (text.size() <= maxBytes)
      return std::string(text);
    // text[cut] is the first byte left out; while it is a continuation byte, the cut moves back to
    // the lead byte. With maxBytes 4, "abc" followed by a two-byte character becomes "abc... (5
    // bytes)".
    std::size_t cut = maxBytes;
    // Continuation bytes (10xxxxxx) belong to the character before them.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
      --cut;
    return std::string(text.substr(0, cut)) + "... (" + counted(text.size(), "byte") + ")";
  }

  std::string quotedFromFile(std::string_view text, std::size_t maxBytes)
  {
    std::string const kept = excerpt(text, maxBytes);
    std::string result;
    result.reserve(kept.size());
    auto const escape = [&](unsigned char byte)
    {
      constexpr char kHex[] = "0123456789abcdef";
      result += "\\x";
      result += kHex[byte >> 4];
      result += kHex[byte & 15];
    };
    for (std::size_t i = 0; i < kept.size();)
    {
      auto const byte = static_cast<unsigned char>(kept[i]);
      if (byte == '\\')
      {
        result += "\\\\";
        ++i;
        continue;
      }
      if (byte < 0x20 || byte == 0x7f)
      {
        escape(byte);
        ++i;
        continue;
      }
      if (byte < 0x80)
      {
        result += static_cast<char>(byte);
        ++i;
        continue;
      }
      // A UTF-8 sequence: its lead byte gives its length; overlong forms, surrogates and code points past U+10FFFF
      // are no UTF-8.
      std::size_t const length = byte >= 0xC2 && byte <= 0xDF   ? 2
                                 : byte >= 0xE0 && byte <= 0xEF ? 3
                                 : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                                : 0;
      // The length test also keeps every later kept[i + k] inside the string.
      bool valid = length != 0 && i + length <= kept.size();
      for (std::size_t k = 1; valid && k < length; ++k)
        valid = (static_cast<unsigned char>(kept[i + k]) & 0xC0) == 0x80;
      if (valid && length >= 3)
      {
        auto const second = static_cast<unsigned char>(kept[i + 1]);
        // The second byte alone reveals the remaining bad forms: E0 80 is overlong, ED A0 starts a
        // surrogate, and F4 90 lies past U+10FFFF.
        valid = !(byte == 0xE0 && second < 0xA0) && !(byte == 0xED && second >= 0xA0) &&
                !(byte == 0xF0 && second < 0x90) && !(byte == 0xF4 && second >= 0x90);
      }
      if (!valid)
      {
        // Only this byte is consumed, so a readable character after a broken lead byte survives:
        // E2 41 becomes "\xe2A".
        escape(byte);
        ++i;
        continue;
      }
      // C1 controls (U+0080-U+009F, CSI among them) drive a terminal as C0 ones do, and bidirectional controls
      // reorder the text shown around them: their bytes are escaped too.
      char32_t code = byte & (0xFF >> (length + 1));
      // Each continuation byte adds six bits: C2 9B starts as 2 and becomes 0x9B, a C1 control.
      for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(kept[i + k]) & 0x3F);
      if ((code >= 0x80 && code <= 0x9F) || code == 0x61C || code == 0x200E || code == 0x200F ||
          (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))
      {
        for (std::size_t k = 0; k < length; ++k)
          escape(static_cast<unsigned char>(kept[i + k]));
        i += length;
        continue;
      }
      result.append(kept, i, length);
      i += length;
    }
    return result;
  }

  std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to)
  {
    // An empty pattern matches everywhere without advancing start, so the loop below would never
    // end.
    if (from.empty())
      return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, start))
    {
      result.append(text.substr(start, hit - start));
      result.append(to);
      // Resuming behind the match keeps matches from overlapping: replacing "aa" by "b" in "aaa"
      // gives "ba".
      start = hit + from.size();
    }
    result.append(text.substr(start));
    return result;
  }
} // namespace Tarvonix::String
