// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/DeviceImage.h"

#include "TarvonixGL/Texture.h"

#include <memory>

namespace Tarvonix
{
  class MemImage;

  /// An image on the GPU: a texture (2-D for one slice, 3-D otherwise) with the image's descriptor (size, element
  /// type, channels, spacing, shift and scale). It is the GPU copy that `SharedImage` keeps beside its CPU copy.
  ///
  /// A GlImage *is* its texture (`GL::Texture` is a base), so it can be handed to `Program::setArgument` and image
  /// programs as it is; `texture()` names that side explicitly.
  ///
  /// Storage: the element type's default format (`defaultInternalFormat`) unless the constructor is given
  /// another one, such as GL_R32UI for counters, GL_R8UI to read 8-bit data as integers, or GL_R16F to keep float
  /// data in half precision. Normalised formats make shaders read 8- and 16-bit integers as [0, 1] or [−1, 1] (see
  /// `GlUtils` for the conversions). Doubles are kept as floats: what comes back from the GPU has float precision
  /// (about 7 significant digits) and the range of floats.
  ///
  /// Contexts: the GL work of every member, destructor included, runs with the calling thread's current context,
  /// or, when it has none, through `GL::ContextManager::runWithOpenGL` on a helper context of the same share
  /// group (which finishes its commands before returning). When no context can be had at all, the texture is
  /// invalid (`isValid()` false) and transfers fail with a log line. Not thread-safe: one thread at a time.
  class TARVONIX_LIB_EXPORT GlImage : public DeviceImage, public GL::Texture
  {
  public:
    /// A texture of this layout. `internalFormat` 0 picks the default format; `data` (may be null: contents
    /// undefined) holds width · height · slices · channels elements of `type`, interleaved as in `MemImage`.
    GlImage(Image::Type type, int width, int height, int slices, int channels, int internalFormat = 0,
            void const* data = nullptr);
    GlImage(Image::Type type, int width, int height, int slices, int channels, void const* data);
    /// A texture of the descriptor's layout, spacing, shift and scale.
    explicit GlImage(ImageDescriptor const& descriptor, int internalFormat = 0, void const* data = nullptr);
    /// An uploaded copy of a CPU image, with its descriptor.
    explicit GlImage(MemImage const& image, int internalFormat = 0);
    ~GlImage() override;

    GlImage(GlImage const&) = delete;
    GlImage& operator=(GlImage const&) = delete;

    /// The format the constructor picks by default: `GL::TextureFormat::defaultInternalFormat` for the element
    /// type (doubles as floats); `integer` asks for integer formats for 8- and 16-bit types.
    static GLenum defaultInternalFormat(Image::Type type, int channels, bool integer = false);

    GL::Texture& texture() { return *this; }
    GL::Texture const& texture() const { return *this; }

    using GL::Texture::isValid;
    using Image::channels;
    using Image::height;
    using Image::width;

    /// Copies the pixels into `target`, which has this image's size, element type and channel count.
    bool download(MemImage& target) const override;
    /// Replaces the pixels by those of `source`, which has this image's size, element type and channel count.
    bool upload(MemImage const& source) override;
    /// Takes over `image`: its pixels and descriptor. A different size, element type or channel count makes a new
    /// texture of the default format.
    bool update(MemImage const& image);
    /// The pixels as a new CPU image with this descriptor; null on failure.
    std::unique_ptr<MemImage> toMemImage() const;

  private:
    bool fits(ImageDescriptor const& other, char const* what) const;
  };
} // namespace Tarvonix
