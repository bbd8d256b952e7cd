// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Log.h"
#include "TarvonixLib/image/PixelType.h"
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

  /// Largest value the images' values may reach: they are processed as single-precision floats (textures and
  /// shader uniforms), and their sums of squares must stay finite in double.
  constexpr double kLargestIntensity = 3.4028234663852886e38;

  /// Magnitude from which a double rounds to infinity as a float: halfway between the largest float and 2^128 (the
  /// tie rounds to the even 2^128). Anything below rounds to a finite float, at worst the largest.
  constexpr double kFloatOverflow = 0x1.ffffffp+127;

  /// Why the intensity map `value = stored · slope + intercept` takes values of the stored pixel type out of the
  /// range the images are processed in, or empty. An integer type's lowest and highest values are judged (a negative
  /// slope swaps which end goes where); for a floating-point type, whose values the header does not bound, a stored
  /// -1 and 1. `slopeField` and `interceptField` name the fields as the file does, and the message names the one at
  /// fault (the slope where it alone goes too far) and the value reached. The fields have the type the file stores
  /// them in, and are quoted with its digits.
  template <std::floating_point Real>
  std::string intensityRangeDefect(PixelType stored, Real slope, Real intercept, std::string_view slopeField,
                                   std::string_view interceptField)
  {
    double lowest = -1.0;
    double highest = 1.0;
    bool integer = true;
    switch (stored)
    {
    case PixelType::Byte:
      lowest = -128.0, highest = 127.0;
      break;
    case PixelType::UnsignedByte:
      lowest = 0.0, highest = 255.0;
      break;
    case PixelType::Short:
      lowest = -32768.0, highest = 32767.0;
      break;
    case PixelType::UnsignedShort:
      lowest = 0.0, highest = 65535.0;
      break;
    case PixelType::Int:
      lowest = -2147483648.0, highest = 2147483647.0;
      break;
    case PixelType::UnsignedInt:
      lowest = 0.0, highest = 4294967295.0;
      break;
    default:
      integer = false;
      break;
    }
    for (double const end : {lowest, highest})
    {
      double const product = end * static_cast<double>(slope);
      double const value = product + static_cast<double>(intercept);
      if (std::abs(value) < kFloatOverflow)
        continue;
      bool const slopeAtFault = !(std::abs(product) < kFloatOverflow);
      double const reached = slopeAtFault ? product : value;
      // Near the limit, enough digits to show the excess; far beyond it, few enough to read.
      std::string const shown = std::abs(reached) < 1.01 * kLargestIntensity ? fmt::format("{:.9g}", reached)
                                                                             : fmt::format("{:.4g}", reached);
      std::string const what =
          integer ? fmt::format("the stored {} value {}", pixelTypeName(stored), end) : fmt::format("a stored {}", end);
      if (slopeAtFault)
        return fmt::format("{} {} is too large: it takes {} to {}, beyond the single-precision range (±{:.9g}) the "
                           "images are processed in",
                           slopeField, slope, what, shown, kLargestIntensity);
      return fmt::format("{} {} is too large: with {} {} it takes {} to {}, beyond the single-precision range "
                         "(±{:.9g}) the images are processed in",
                         interceptField, intercept, slopeField, slope, what, shown, kLargestIntensity);
    }
    return {};
  }

  /// `intensityRangeDefect` as a refusal.
  template <std::floating_point Real>
  void checkIntensityRange(PixelType stored, Real slope, Real intercept, std::string_view slopeField,
                           std::string_view interceptField)
  {
    if (std::string defect = intensityRangeDefect(stored, slope, intercept, slopeField, interceptField);
        !defect.empty())
      FileDefect::raise(std::move(defect));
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
