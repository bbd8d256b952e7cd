// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix::String
{
  enum SplitOptions : unsigned
  {
    KeepEmpty = 0, ///< empty parts are kept: "/a//b" gives "", "a", "", "b"
    SkipEmpty = 1, ///< empty parts are dropped
    Trim = 2,      ///< white space around each part is removed (before SkipEmpty applies)
  };

  /// Splits at every occurrence of any character of `delimiters`.
  TARVONIX_CORE_EXPORT std::vector<std::string> split(std::string_view text, std::string_view delimiters,
                                                      unsigned options = KeepEmpty);
  TARVONIX_CORE_EXPORT std::string join(std::vector<std::string> const& parts, std::string_view separator);
  TARVONIX_CORE_EXPORT std::string_view trim(std::string_view text);
  TARVONIX_CORE_EXPORT std::string toLower(std::string_view text);
  /// A copy of `text` in which every occurrence of `from` is replaced by `to`, scanning left to right without
  /// rescanning replaced text; an empty `from` changes nothing.
  TARVONIX_CORE_EXPORT std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to);
  /// "1 byte", "2 bytes", "0 bytes": the count and `noun`, with an "s" appended unless the count is one. Nouns whose
  /// plural is not formed so are not for it.
  TARVONIX_CORE_EXPORT std::string counted(std::size_t count, std::string_view noun);
  /// The significant digits, three or more, with which `value` prints as a number other than `bound` (at most 17,
  /// where the two are equal): for a message that shows a value beside a bound it failed, so that 19.97 beside a
  /// bound of 20 reads "19.97", not "20".
  TARVONIX_CORE_EXPORT int digitsApart(double value, double bound);
  /// `text` for an error message: whole when it has at most `maxBytes` bytes, else its start (cut before a UTF-8
  /// sequence, never inside one), "..." and its length, so that a huge damaged value does not flood the message.
  TARVONIX_CORE_EXPORT std::string excerpt(std::string_view text, std::size_t maxBytes = 64);
  /// Words taken from a file, for a message that quotes them: `excerpt`, with control bytes, bytes that are no UTF-8,
  /// and the UTF-8 bytes of C1 controls (U+0080-U+009F) and bidirectional controls (U+061C, U+200E, U+200F,
  /// U+202A-U+202E, U+2066-U+2069) written as \xNN each (and a backslash as \\), so that damage shows and can
  /// neither drive the terminal nor reorder the text around it.
  TARVONIX_CORE_EXPORT std::string quotedFromFile(std::string_view text, std::size_t maxBytes = 64);

  /// Value of a hexadecimal digit (either case), or -1 for any other character.
  constexpr int hexDigitValue(char c)
  {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  }
} // namespace Tarvonix::String
