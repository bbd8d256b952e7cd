// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <utility>

namespace Tarvonix
{
  /// A defect of a file being read. The image file readers throw it from deep inside their
  /// parsing and turn it into their error text at the top, so that every check is one line and
  /// no partially read image escapes. Internal to the codecs; never crosses the library boundary.
  struct FileDefect
  {
    std::string message;

    [[noreturn]] static void raise(std::string message) { throw FileDefect{std::move(message)}; }
  };
} // namespace Tarvonix
