// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/Texture.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/StateGuard.h"

#include "TarvonixCore/Log.h"

#include <array>
#include <utility>

namespace Tarvonix::GL
{
  namespace
  {
    // Allocates single-level textures through GL's direct state access calls and moves texels in
    // and out of them. Construction checks its arguments, reserves storage, then sets filtering
    // and wrapping; a failure at any point leaves `m_id` at 0, which is the mark of an invalid
    // texture for the other methods. `upload`, `download` and `clear` share one path:
    // `checkTransfer` first, then the region is resolved against `m_size`, then the GL call, then
    // `checkError`. The two that touch client memory also hold a pixel-store guard during the
    // call. Ownership of the GL name moves with the object, and `release` is the one place that
    // deletes it.
    constexpr std::string_view g_textureCategory = "GL.Texture";

    // `checkTransfer` uses this to refuse float data for integer formats, since GL does not
    // convert between the two in a pixel transfer.
    bool isFloatingType(GLenum type)
    {
      return type == GL_FLOAT || type == GL_HALF_FLOAT || type == GL_DOUBLE;
    }

    std::string describe(Cuboid const& c)
    {
      return fmt::format("offset ({}, {}, {}) size ({}, {}, {})", c.offset.x(), c.offset.y(), c.offset.z(), c.size.x(),
                         c.size.y(), c.size.z());
    }
  } // namespace

  // The early returns leave `m_id` at 0, although `m_format` and `m_size` may already be filled
  // in, so validity must be judged by the id and not by the size.
  Texture::Texture(Target target, Eigen::Vector3i const& size, GLenum internalFormat)
    : m_target(target)
    , m_size(size)
  {
    auto const format = TextureFormat::of(internalFormat);
    if (!format)
    {
      Log::write(Log::Error, g_textureCategory, "Unsupported internal format {}", enumName(internalFormat));
      return;
    }
    m_format = *format;
    // A 2-D texture has exactly one slice whatever depth the caller passed. Region checks and
    // element counts can then use all three axes for every target.
    if (target == Target::Texture2D)
      m_size.z() = 1;
    if ((m_size.array() < 1).any())
    {
      Log::write(Log::Error, g_textureCategory, "Invalid texture size {} x {} x {}", m_size.x(), m_size.y(),
                 m_size.z());
      return;
    }
    if (!ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_textureCategory, "Creating a texture needs a current OpenGL context");
      return;
    }

    // The name must exist before storage is reserved, and storage fixes size and format for good:
    // other dimensions need a new texture.
    glCreateTextures(glTarget(), 1, &m_id);
    if (target == Target::Texture2D)
      glTextureStorage2D(m_id, 1, internalFormat, m_size.x(), m_size.y());
    else
      glTextureStorage3D(m_id, 1, internalFormat, m_size.x(), m_size.y(), m_size.z());
    // Integer textures are incomplete with linear filtering.
    auto const filter = m_format.isInteger() ? GL_NEAREST : GL_LINEAR;
    setFilter(filter, filter);
    setWrap(GL_CLAMP_TO_EDGE);
    // If GL refused the storage, for example for lack of memory, the name is deleted again so that
    // the object reports itself invalid.
    if (checkError("creating a texture"))
      release();
  }

  Texture::Texture(int width, int height, GLenum internalFormat)
    : Texture(Target::Texture2D, Eigen::Vector3i(width, height, 1), internalFormat)
  {
  }

  Texture::Texture(int width, int height, int depth, GLenum internalFormat)
    : Texture(Target::Texture3D, Eigen::Vector3i(width, height, depth), internalFormat)
  {
  }

  Texture::~Texture()
  {
    release();
  }

  // Taking the id leaves 0 behind, so the destructor of `other` deletes nothing. Its size and
  // format stay readable, but transfers on it are refused.
  Texture::Texture(Texture&& other) noexcept
    : m_id(std::exchange(other.m_id, 0u))
    , m_target(other.m_target)
    , m_size(other.m_size)
    , m_format(other.m_format)
  {
  }

  Texture& Texture::operator=(Texture&& other) noexcept
  {
    if (this != &other)
    {
      // The old texture has to go before its id is overwritten, or nothing could delete it any
      // more. The self-assignment test keeps this from destroying the texture being assigned.
      release();
      m_id = std::exchange(other.m_id, 0u);
      m_target = other.m_target;
      m_size = other.m_size;
      m_format = other.m_format;
    }
    return *this;
  }

  void Texture::release()
  {
    if (!m_id)
      return;
    // Any current context is accepted here, unlike in `VertexBuffer`, because texture names are
    // shared within a share group while vertex arrays are not.
    if (ContextManager::hasCurrentContext())
      glDeleteTextures(1, &m_id);
    else
      Log::write(Log::Warning, g_textureCategory, "Texture {} leaked: destroyed without a current OpenGL context",
                 m_id);
    // Clearing the id makes a second call harmless, such as the destructor running after a failed
    // construction.
    m_id = 0;
  }

  GLenum Texture::glTarget() const
  {
    switch (m_target)
    {
    case Target::Texture3D:
      return GL_TEXTURE_3D;
    case Target::Texture2DArray:
      return GL_TEXTURE_2D_ARRAY;
    case Target::Texture2D:
      break;
    }
    return GL_TEXTURE_2D;
  }

  // Runs before any GL call of a transfer, so a refused one changes nothing. The order matters:
  // the format and size tests mean something only once the texture is known to be valid. `what` is
  // the verb put into the log messages.
  bool Texture::checkTransfer(GLenum type, Cuboid const& region, char const* what) const
  {
    if (!isValid())
    {
      Log::write(Log::Error, g_textureCategory, "Cannot {} an invalid texture", what);
      return false;
    }
    // `typeSize` gives 0 for types it does not know, which doubles as the test for a usable type.
    if (TextureFormat::typeSize(type) == 0)
    {
      Log::write(Log::Error, g_textureCategory, "Cannot {} elements of type {}", what, enumName(type));
      return false;
    }
    if (m_format.isInteger() && isFloatingType(type))
    {
      Log::write(Log::Error, g_textureCategory, "Cannot {} floating-point elements for the integer format {}", what,
                 enumName(m_format.internalFormat));
      return false;
    }
    if (!region.fitsInto(m_size))
    {
      Log::write(Log::Error, g_textureCategory, "Cannot {} the region {} of a {} x {} x {} texture", what,
                 describe(region), m_size.x(), m_size.y(), m_size.z());
      return false;
    }
    return true;
  }

  bool Texture::upload(void const* data, GLenum type, Cuboid const& region)
  {
    if (!checkTransfer(type, region, "upload"))
      return false;
    auto const r = region.resolved(m_size);
    std::vector<float> converted;
    // The copy holds one float per element: a 4 x 2 x 1 region with 3 channels takes 8 * 3 = 24
    // values. `converted` is declared outside this block because `data` points into it until the
    // GL call.
    if (type == GL_DOUBLE)
    {
      auto const* values = static_cast<double const*>(data);
      converted.assign(values, values + r.size.prod() * channels());
      data = converted.data();
      type = GL_FLOAT;
    }
    // Alignment, row length, skips or a bound unpack buffer left by other code would change how GL
    // reads `data`; with a buffer bound, the pointer would even be taken as an offset into it. The
    // guard puts the caller's settings back on return.
    StateGuard guard(StateGuard::PixelStore);
    StateGuard::setTightPixelStore();
    if (m_target == Target::Texture2D)
      glTextureSubImage2D(m_id, 0, r.offset.x(), r.offset.y(), r.size.x(), r.size.y(), m_format.pixelFormat(), type,
                          data);
    else
      glTextureSubImage3D(m_id, 0, r.offset.x(), r.offset.y(), r.offset.z(), r.size.x(), r.size.y(), r.size.z(),
                          m_format.pixelFormat(), type, data);
    return !checkError("uploading texture data");
  }

  bool Texture::download(void* data, GLenum type, Cuboid const& region) const
  {
    if (!checkTransfer(type, region, "download"))
      return false;
    auto const r = region.resolved(m_size);
    auto const count = static_cast<std::size_t>(r.size.prod()) * static_cast<std::size_t>(channels());
    std::vector<float> converted;
    // GL writes straight into the caller's memory unless the type is double; then it fills
    // `converted`, which is widened afterwards.
    void* target = data;
    auto readType = type;
    if (type == GL_DOUBLE)
    {
      converted.resize(count);
      target = converted.data();
      readType = GL_FLOAT;
    }
    StateGuard guard(StateGuard::PixelStore);
    StateGuard::setTightPixelStore();
    // The size follows `readType`, not `type`, since it bounds what GL may write to `target`. A 4
    // x 4 x 1 region of 4 channels read as double gives 64 floats, so 256 bytes here, and 512 in
    // `data`.
    auto const bytes = count * TextureFormat::typeSize(readType);
    glGetTextureSubImage(m_id, 0, r.offset.x(), r.offset.y(), r.offset.z(), r.size.x(), r.size.y(), r.size.z(),
                         m_format.pixelFormat(), readType, static_cast<GLsizei>(bytes), target);
    // Must come before the widening loop, so that a failed read of doubles leaves the caller's
    // memory untouched.
    if (checkError("downloading texture data"))
      return false;
    if (type == GL_DOUBLE)
    {
      auto* values = static_cast<double*>(data);
      for (std::size_t i = 0; i < count; ++i)
        values[i] = static_cast<double>(converted[i]);
    }
    return true;
  }

  bool Texture::clear(Eigen::Vector4f const& colour, Cuboid const& region)
  {
    // No element type comes from the caller, so one that suits the format is passed; this leaves
    // validity and the region as the real tests.
    if (!checkTransfer(m_format.isInteger() ? GL_INT : GL_FLOAT, region, "clear"))
      return false;
    auto const r = region.resolved(m_size);
    // GL requires an integer pixel format for integer textures, hence a separate call for each
    // kind. Four components are passed each time, and GL drops those the format lacks.
    switch (m_format.kind)
    {
    case TextureFormat::Kind::Float:
      glClearTexSubImage(m_id, 0, r.offset.x(), r.offset.y(), r.offset.z(), r.size.x(), r.size.y(), r.size.z(), GL_RGBA,
                         GL_FLOAT, colour.data());
      break;
    case TextureFormat::Kind::SignedInteger:
    {
      // The cast cuts off the fraction: 2.7 becomes 2 and -1.5 becomes -1.
      Eigen::Vector4i const value = colour.cast<int>();
      glClearTexSubImage(m_id, 0, r.offset.x(), r.offset.y(), r.offset.z(), r.size.x(), r.size.y(), r.size.z(),
                         GL_RGBA_INTEGER, GL_INT, value.data());
      break;
    }
    case TextureFormat::Kind::UnsignedInteger:
    {
      std::array<GLuint, 4> value{};
      // Converting a negative float to an unsigned type is undefined in C++, so zero and anything
      // below it become 0: (3.9, -2, 0, 1) clears to (3, 0, 0, 1).
      for (int i = 0; i < 4; ++i)
        value[static_cast<std::size_t>(i)] = colour[i] > 0.0f ? static_cast<GLuint>(colour[i]) : 0u;
      glClearTexSubImage(m_id, 0, r.offset.x(), r.offset.y(), r.offset.z(), r.size.x(), r.size.y(), r.size.z(),
                         GL_RGBA_INTEGER, GL_UNSIGNED_INT, value.data());
      break;
    }
    }
    return !checkError("clearing a texture");
  }

  void Texture::bind(int unit) const
  {
    // An invalid texture has id 0, so binding it empties the unit, just as `unbind` does.
    glBindTextureUnit(static_cast<GLuint>(unit), m_id);
  }

  void Texture::unbind(int unit)
  {
    glBindTextureUnit(static_cast<GLuint>(unit), 0);
  }

  void Texture::setFilter(GLenum minFilter, GLenum magFilter)
  {
    if (!m_id)
      return;
    glTextureParameteri(m_id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
    glTextureParameteri(m_id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
  }

  void Texture::setWrap(GLenum wrap)
  {
    if (!m_id)
      return;
    // The R axis matters only for 3-D textures; setting it on the others has no effect on
    // sampling.
    for (auto const axis : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
      glTextureParameteri(m_id, axis, static_cast<GLint>(wrap));
  }
} // namespace Tarvonix::GL
