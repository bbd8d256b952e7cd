// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/PixelType.h"

namespace Tarvonix
{
  // Answers questions about pixel types: size through visitPixelType, names through a switch, and
  // the reverse lookups by searching kAllPixelTypes. A new type must therefore be added to that
  // table as well, or its code and name will not be found.
  std::size_t pixelTypeSize(PixelType type)
  {
    return visitPixelType(type, [](auto tag) { return sizeof(typename decltype(tag)::type); });
  }

  std::string_view pixelTypeName(PixelType type)
  {
    switch (type)
    {
    case PixelType::Byte:
      return "int8";
    case PixelType::UnsignedByte:
      return "uint8";
    case PixelType::Short:
      return "int16";
    case PixelType::UnsignedShort:
      return "uint16";
    case PixelType::Int:
      return "int32";
    case PixelType::UnsignedInt:
      return "uint32";
    case PixelType::Float:
      return "float";
    case PixelType::Double:
      return "double";
    case PixelType::HalfFloat:
      return "half";
    }
    return "unknown";
  }

  std::optional<PixelType> pixelTypeFromCode(int code)
  {
    // Searching the table rejects codes in the gaps: 5127 lies between Float and Double and gives
    // nothing.
    for (PixelType type : kAllPixelTypes)
      if (static_cast<int>(type) == code)
        return type;
    return std::nullopt;
  }

  std::optional<PixelType> pixelTypeFromName(std::string_view name)
  {
    // The match is exact and case-sensitive, so "uint8" is found but "UInt8" is not.
    for (PixelType type : kAllPixelTypes)
      if (pixelTypeName(type) == name)
        return type;
    return std::nullopt;
  }

  bool isIntegerPixelType(PixelType type)
  {
    return type != PixelType::Float && type != PixelType::Double && type != PixelType::HalfFloat;
  }
} // namespace Tarvonix
