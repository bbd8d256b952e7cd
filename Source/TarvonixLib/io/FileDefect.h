// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Log.h"
#include "TarvonixLib/io/ImageFileContent.h"

#include <fmt/format.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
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

  /// Refuses an intensity slope (value = stored · slope + intercept) that gives no values: the images keep its
  /// reciprocal as their intensity scale and divide by it, so both must be normal numbers (the .tvf reader refuses a
  /// subnormal scale). `slope` has the type the file stores it in: a float slope that is subnormal is refused,
  /// though it is normal once widened, and is quoted with a float's digits; its reciprocal is the images' double.
  /// `field` names it as the file does; the readers have refused a slope that is not finite.
  template <std::floating_point Stored>
  void checkIntensitySlope(Stored slope, std::string_view field)
  {
    if (!std::isnormal(slope) || !std::isnormal(1.0 / static_cast<double>(slope)))
      FileDefect::raise(fmt::format("{} {} is too {} to scale the stored values by", field, slope,
                                    std::abs(slope) < Stored{1} ? "small" : "large"));
  }

  // zlib never compresses beyond about 1032:1; a header that claims more data than that is truncated or bogus, and
  // saying so beats trying to allocate what it claims.
  constexpr std::uintmax_t kMaxInflateRatio = 1032;

  /// Runs a codec's reader and turns its defects, and memory exhaustion, into a failed result.
  template <typename ReadContent>
  ImageFileReadResult readGuarded(std::filesystem::path const& file, ReadContent&& readContent)
  {
    try
    {
      ImageFileReadResult result;
      result.content = readContent(file);
      return result;
    }
    catch (FileDefect const& defect)
    {
      return ImageFileReadResult::failure(file, defect.message);
    }
    catch (std::bad_alloc const&)
    {
      return ImageFileReadResult::failure(file, "not enough memory to read the image");
    }
  }

  /// Runs a codec's writer, which returns an error text (empty on success). The text goes to `error`
  /// when given, else to the log under `category`.
  template <typename WriteContent>
  bool writeGuarded(std::filesystem::path const& file, std::string* error, std::string_view category,
                    WriteContent&& writeContent)
  {
    std::string message;
    try
    {
      message = writeContent();
    }
    catch (std::bad_alloc const&)
    {
      message = fmt::format("{}: not enough memory to write the image", file.string());
    }
    if (message.empty())
      return true;
    if (error)
      *error = message;
    else
      Log::write(Log::Warning, category, "{}", message);
    return false;
  }
} // namespace Tarvonix
