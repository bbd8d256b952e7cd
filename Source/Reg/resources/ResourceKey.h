// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Cryptography.h"
#include "TarvonixCore/String.h"

#include <optional>
#include <string_view>

namespace Tarvonix::ResourceKey
{
  /// The cipher key written as 64 hex digits (either case), as the build setting holds it; nothing for
  /// any other text.
  constexpr std::optional<Cryptography::MonoCypher::Key> fromHex(std::string_view hex)
  {
    Cryptography::MonoCypher::Key key{};
    if (hex.size() != 2 * key.size())
      return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i)
    {
      int const high = String::hexDigitValue(hex[2 * i]);
      int const low = String::hexDigitValue(hex[2 * i + 1]);
      if (high < 0 || low < 0)
        return std::nullopt;
      key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
  }
} // namespace Tarvonix::ResourceKey
