// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Tarvonix::App::EscapedText
{
  /// `text` as one field of a line, and as the user reads it in a message: a backslash doubled, and tabs, line breaks
  /// and other control characters (which file names may hold) as "\xNN"; every other byte as it is.
  std::string escaped(std::string_view text);
  /// The text that `escaped` made `text` of; none where `text` holds an escape that `escaped` does not write.
  std::optional<std::string> unescaped(std::string_view text);
} // namespace Tarvonix::App::EscapedText
