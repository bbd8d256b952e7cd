// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/TextureFormat.h"

#include <array>

namespace Tarvonix::GL
{
  namespace
  {
    using Kind = TextureFormat::Kind;

    /// One row per element layout: the formats for 1, 2, 3 and 4 channels.
    struct Family
    {
      // Index c holds the format with c + 1 channels, which `of` and `defaultInternalFormat` both
      // rely on.
      std::array<GLenum, 4> formats;
      Kind kind;
      // `of` multiplies this by the channel count: GL_RGB16 has 2 bytes per channel, so 6 per
      // texel.
      int bytesPerChannel;
    };

    // Row order must match `FamilyIndex`, which indexes this table directly. A row added or moved
    // here needs the same change there, or `defaultInternalFormat` picks from the wrong family.
    constexpr std::array<Family, 12> g_families = {{
        {{GL_R8, GL_RG8, GL_RGB8, GL_RGBA8}, Kind::Float, 1},
        {{GL_R8_SNORM, GL_RG8_SNORM, GL_RGB8_SNORM, GL_RGBA8_SNORM}, Kind::Float, 1},
        {{GL_R16, GL_RG16, GL_RGB16, GL_RGBA16}, Kind::Float, 2},
        {{GL_R16_SNORM, GL_RG16_SNORM, GL_RGB16_SNORM, GL_RGBA16_SNORM}, Kind::Float, 2},
        {{GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F}, Kind::Float, 2},
        {{GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}, Kind::Float, 4},
        {{GL_R8UI, GL_RG8UI, GL_RGB8UI, GL_RGBA8UI}, Kind::UnsignedInteger, 1},
        {{GL_R8I, GL_RG8I, GL_RGB8I, GL_RGBA8I}, Kind::SignedInteger, 1},
        {{GL_R16UI, GL_RG16UI, GL_RGB16UI, GL_RGBA16UI}, Kind::UnsignedInteger, 2},
        {{GL_R16I, GL_RG16I, GL_RGB16I, GL_RGBA16I}, Kind::SignedInteger, 2},
        {{GL_R32UI, GL_RG32UI, GL_RGB32UI, GL_RGBA32UI}, Kind::UnsignedInteger, 4},
        {{GL_R32I, GL_RG32I, GL_RGB32I, GL_RGBA32I}, Kind::SignedInteger, 4},
    }};

    // Unscoped, so that its values convert to array indices without a cast.
    enum FamilyIndex : std::size_t
    {
      Unorm8,
      Snorm8,
      Unorm16,
      Snorm16,
      Half,
      Float32,
      UInt8,
      Int8,
      UInt16,
      Int16,
      UInt32,
      Int32,
    };
  } // namespace

  std::optional<TextureFormat> TextureFormat::of(GLenum internalFormat)
  {
    // A plain search through the table that gets the channel count from the column. GL_RG16F is
    // found in the `Half` row at c = 1, giving 2 channels and 2 * 2 = 4 bytes per texel.
    for (auto const& family : g_families)
    {
      for (std::size_t c = 0; c < family.formats.size(); ++c)
      {
        if (family.formats[c] == internalFormat)
          return TextureFormat{internalFormat, static_cast<int>(c) + 1, family.kind,
                               family.bytesPerChannel * (static_cast<int>(c) + 1)};
      }
    }
    return std::nullopt;
  }

  GLenum TextureFormat::defaultInternalFormat(GLenum type, int channels, bool integer)
  {
    // Has to precede `pick`, which subtracts 1 and indexes without a check of its own; 0 channels
    // would turn into a huge index.
    if (channels < 1 || channels > 4)
      return 0;
    auto const pick = [channels](FamilyIndex family)
    { return g_families[family].formats[static_cast<std::size_t>(channels - 1)]; };
    switch (type)
    {
    case GL_UNSIGNED_BYTE:
      return pick(integer ? UInt8 : Unorm8);
    case GL_BYTE:
      return pick(integer ? Int8 : Snorm8);
    case GL_UNSIGNED_SHORT:
      return pick(integer ? UInt16 : Unorm16);
    case GL_SHORT:
      return pick(integer ? Int16 : Snorm16);
    // `integer` plays no part for the 32-bit integer types, because GL has no normalised 32-bit
    // colour formats.
    case GL_UNSIGNED_INT:
      return pick(UInt32);
    case GL_INT:
      return pick(Int32);
    case GL_HALF_FLOAT:
      return pick(Half);
    case GL_FLOAT:
    case GL_DOUBLE:
      return pick(Float32);
    default:
      return 0;
    }
  }

  GLenum TextureFormat::pixelFormat(int channels, bool integer)
  {
    static constexpr std::array<GLenum, 4> plain = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
    static constexpr std::array<GLenum, 4> integers = {GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER};
    // Keeps the index within the four entries; a default-made `TextureFormat` has 0 channels and
    // so gets 0.
    if (channels < 1 || channels > 4)
      return 0;
    return (integer ? integers : plain)[static_cast<std::size_t>(channels - 1)];
  }

  // The 0 for other types is relied on: `Texture::checkTransfer` rejects a type by it, and
  // `Texture::download` multiplies by the result to size its read.
  std::size_t TextureFormat::typeSize(GLenum type)
  {
    switch (type)
    {
    case GL_UNSIGNED_BYTE:
    case GL_BYTE:
      return 1;
    case GL_UNSIGNED_SHORT:
    case GL_SHORT:
    case GL_HALF_FLOAT:
      return 2;
    case GL_UNSIGNED_INT:
    case GL_INT:
    case GL_FLOAT:
      return 4;
    case GL_DOUBLE:
      return 8;
    default:
      return 0;
    }
  }
} // namespace Tarvonix::GL
