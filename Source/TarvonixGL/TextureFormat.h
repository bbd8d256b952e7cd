// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/OpenGL.h"

#include <cstddef>
#include <optional>

namespace Tarvonix::GL
{
  /// Facts about the sized internal formats textures are made with.
  ///
  /// Element types are GL type enumerators (GL_UNSIGNED_BYTE = 5121 ... GL_FLOAT = 5126,
  /// GL_DOUBLE = 5130, GL_HALF_FLOAT = 5131), the same numbers as the host's pixel types.
  struct TARVONIX_GL_EXPORT TextureFormat
  {
    /// How shaders read a format: as floats (normalised or floating point), signed or unsigned
    /// integers.
    enum class Kind
    {
      Float,
      SignedInteger,
      UnsignedInteger,
    };

    GLenum internalFormat = 0;
    int channels = 0;
    Kind kind = Kind::Float;
    int bytesPerTexel = 0;

    bool isInteger() const { return kind != Kind::Float; }
    /// GL_RED ... GL_RGBA, or GL_RED_INTEGER ... GL_RGBA_INTEGER for integer formats.
    GLenum pixelFormat() const { return pixelFormat(channels, isInteger()); }

    /// The facts of a sized internal format; none for a format this library does not handle.
    static std::optional<TextureFormat> of(GLenum internalFormat);

    /// The internal format that stores elements of `type` with 1 to 4 channels: normalised
    /// formats for 8- and 16-bit types (GL_R8, GL_RG16_SNORM, ...) unless `integer` asks for
    /// integer ones (GL_R8UI, ...); integer formats for 32-bit integers (GL_R32I, GL_R32UI);
    /// GL_R16F... for half floats and GL_R32F... for float and double. 0 for anything else.
    static GLenum defaultInternalFormat(GLenum type, int channels, bool integer = false);

    /// Pixel-transfer format for the channel count (0 outside 1..4).
    static GLenum pixelFormat(int channels, bool integer);

    /// Size in bytes of one element of the GL type; 0 for an unknown type.
    static std::size_t typeSize(GLenum type);
  };
} // namespace Tarvonix::GL
