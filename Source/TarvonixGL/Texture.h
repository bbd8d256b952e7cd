// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/Cuboid.h"
#include "TarvonixGL/OpenGL.h"
#include "TarvonixGL/TextureFormat.h"

#include <Eigen/Core>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace Tarvonix::GL
{
  /// An immutable-storage GL texture (2-D, 3-D or 2-D array) of one sized internal format.
  ///
  /// Every member needs a GL context of the share group current on the calling thread, the
  /// destructor included: without one the texture is leaked with a warning rather than deleting
  /// a name in some other context. Move-only.
  ///
  /// Uploads and downloads take tightly packed, interleaved elements (x fastest, then y, then
  /// slices) of a GL element type; doubles are converted through floats (GL has no double
  /// textures). Integer formats take integer element types only.
  class TARVONIX_GL_EXPORT Texture
  {
  public:
    enum class Target
    {
      Texture2D,
      Texture3D,
      Texture2DArray,
    };

    /// Allocates a texture of `size` = (width, height, depth or layers; 1 for 2-D). Filtering
    /// is linear for float formats and nearest for integer ones, wrapping clamps to the edge.
    /// On bad arguments or without a context the texture is invalid (`id() == 0`) and the reason
    /// is logged.
    Texture(Target target, Eigen::Vector3i const& size, GLenum internalFormat);
    /// A 2-D texture.
    Texture(int width, int height, GLenum internalFormat);
    /// A 3-D texture.
    Texture(int width, int height, int depth, GLenum internalFormat);
    ~Texture();

    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    Texture(Texture const&) = delete;
    Texture& operator=(Texture const&) = delete;

    bool isValid() const { return m_id != 0; }
    GLuint id() const { return m_id; }
    Target target() const { return m_target; }
    /// GL_TEXTURE_2D, GL_TEXTURE_3D or GL_TEXTURE_2D_ARRAY.
    GLenum glTarget() const;
    /// Width, height and depth (layers); depth is 1 for 2-D textures.
    Eigen::Vector3i const& size() const { return m_size; }
    int width() const { return m_size.x(); }
    int height() const { return m_size.y(); }
    int depth() const { return m_size.z(); }
    /// Whether the texture has slices a layered framebuffer can address (3-D and arrays).
    bool isLayered() const { return m_target != Target::Texture2D; }
    GLenum internalFormat() const { return m_format.internalFormat; }
    TextureFormat const& format() const { return m_format; }
    int channels() const { return m_format.channels; }

    /// Writes `data` (elements of GL type `type`) into the region (whole texture by default).
    /// Returns false and logs on a region outside the texture, an unusable type or a GL error.
    bool upload(void const* data, GLenum type, Cuboid const& region = {});
    /// Reads the region into `data`, which must hold region volume × channels elements of `type`.
    bool download(void* data, GLenum type, Cuboid const& region = {}) const;

    template <typename T>
    bool upload(T const* data, Cuboid const& region = {})
    {
      return upload(static_cast<void const*>(data), glType<T>(), region);
    }
    template <typename T>
    bool download(T* data, Cuboid const& region = {}) const
    {
      return download(static_cast<void*>(data), glType<T>(), region);
    }
    /// The region's elements as a vector (empty on failure).
    template <typename T>
    std::vector<T> downloadAs(Cuboid const& region = {}) const
    {
      auto const r = region.resolved(m_size);
      std::vector<T> values(static_cast<std::size_t>(r.size.prod()) * static_cast<std::size_t>(channels()));
      if (!download(values.data(), region))
        values.clear();
      return values;
    }

    /// Sets every texel of the region to `colour` (its first `channels()` components; converted
    /// to integers for integer formats).
    bool clear(Eigen::Vector4f const& colour = Eigen::Vector4f::Zero(), Cuboid const& region = {});

    /// Binds the texture to a texture unit; `unbind` clears a unit.
    void bind(int unit) const;
    static void unbind(int unit);

    /// Texture-object sampling state, used when no sampler object is bound to the unit.
    void setFilter(GLenum minFilter, GLenum magFilter);
    void setWrap(GLenum wrap);

    /// The GL element type of a C++ type (GL_UNSIGNED_BYTE for std::uint8_t ... GL_DOUBLE).
    /// Half floats have no C++ type here: pass GL_HALF_FLOAT with 16-bit words explicitly.
    template <typename T>
    static constexpr GLenum glType()
    {
      if constexpr (std::is_same_v<T, std::uint8_t>)
        return GL_UNSIGNED_BYTE;
      else if constexpr (std::is_same_v<T, std::int8_t>)
        return GL_BYTE;
      else if constexpr (std::is_same_v<T, std::uint16_t>)
        return GL_UNSIGNED_SHORT;
      else if constexpr (std::is_same_v<T, std::int16_t>)
        return GL_SHORT;
      else if constexpr (std::is_same_v<T, std::uint32_t>)
        return GL_UNSIGNED_INT;
      else if constexpr (std::is_same_v<T, std::int32_t>)
        return GL_INT;
      else if constexpr (std::is_same_v<T, float>)
        return GL_FLOAT;
      else if constexpr (std::is_same_v<T, double>)
        return GL_DOUBLE;
      else
        static_assert(sizeof(T) == 0, "no GL element type for this type");
    }

  private:
    bool checkTransfer(GLenum type, Cuboid const& region, char const* what) const;
    void release();

    GLuint m_id = 0;
    Target m_target = Target::Texture2D;
    Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
    TextureFormat m_format;
  };
} // namespace Tarvonix::GL
