// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Cryptography.h"

#include <optional>
#include <string_view>

namespace Tarvonix::ResourceKey
{
  /// The cipher key written as 64 hex digits (either case), as the build setting holds it; nothing for
  /// any other text.
  constexpr std::optional<Cryptography::MonoCypher::Key> fromHex(std::string_view hex)
  {
    constexpr auto digit = [](char c) -> int
    {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    };

    Cryptography::MonoCypher::Key key{};
    if (hex.size() != 2 * key.size())
      return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i)
    {
      int const high = digit(hex[2 * i]);
      int const low = digit(hex[2 * i + 1]);
      if (high < 0 || low < 0)
        return std::nullopt;
      key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
  }
} // namespace Tarvonix::ResourceKey
