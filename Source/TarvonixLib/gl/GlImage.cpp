// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"

#include <optional>

namespace Tarvonix
{
  namespace
  {
    // Keeps a GL texture and an image descriptor in step and moves pixels between them and CPU
    // images. Construction picks a format, creates the texture and then uploads any data given;
    // later transfers first compare layouts through fits(). GL work goes through
    // GlUtils::withOpenGL, whose result or an untouched flag tells the caller that nothing ran.
    // update() is the one method here that may replace the texture and the descriptor.
    constexpr std::string_view g_glImageCategory = "GlImage";
    // Spacing, shift and scale are left out on purpose: they do not affect texture storage, so
    // images that differ only in them can share a texture.
    constexpr unsigned g_sameLayout =
        ImageDescriptor::CompareSize | ImageDescriptor::ComparePixelType | ImageDescriptor::CompareChannels;

    GLenum elementType(PixelType type)
    {
      // Pixel type codes are the GL element type enumerators.
      return static_cast<GLenum>(type);
    }

    /// The format to allocate, or 0 (logged) when `requested` cannot hold the descriptor's elements.
    GLenum chooseFormat(ImageDescriptor const& d, int requested)
    {
      if (requested == 0)
        return GlImage::defaultInternalFormat(d.pixelType, d.channels);
      auto const format = GL::TextureFormat::of(static_cast<GLenum>(requested));
      // Integer formats need an integer pixel type, but not the other way round: GL_R8UI is
      // refused for one-channel float data, while GL_R16F is accepted for one-channel bytes.
      if (!format || format->channels != d.channels || (format->isInteger() && !isIntegerPixelType(d.pixelType)))
      {
        Log::write(Log::Error, g_glImageCategory, "The texture format {} cannot hold {} channel(s) of {}",
                   GL::enumName(static_cast<GLenum>(requested)), d.channels, pixelTypeName(d.pixelType));
        // 0 tells makeTexture() to skip the normal creation and return what the texture's
        // constructor makes of an invalid format.
        return 0;
      }
      return static_cast<GLenum>(requested);
    }

    /// The texture of the descriptor's size, made with a context current (see the class comment).
    GL::Texture makeTexture(ImageDescriptor const& d, GLenum format)
    {
      auto const target = d.slices > 1 ? GL::Texture::Target::Texture3D : GL::Texture::Target::Texture2D;
      Eigen::Vector3i const size(d.width, d.height, d.slices);
      if (format != 0 && d.isValid())
      {
        // The texture can only be constructed inside the callback, where a context is current, so
        // the optional holds its place until then. If the callback does not run, control falls
        // through to the last return.
        std::optional<GL::Texture> made;
        if (GlUtils::withOpenGL([&] { made.emplace(target, size, format); }))
          return std::move(*made);
      }
      // Invalid: the texture's own constructor says why.
      return GL::Texture(target, size, format);
    }
  } // namespace

  GlImage::GlImage(Image::Type type, int width, int height, int slices, int channels, int internalFormat,
                   void const* data)
    : GlImage(ImageDescriptor(type, width, height, slices, channels), internalFormat, data)
  {
  }

  GlImage::GlImage(Image::Type type, int width, int height, int slices, int channels, void const* data)
    : GlImage(ImageDescriptor(type, width, height, slices, channels), 0, data)
  {
  }

  GlImage::GlImage(ImageDescriptor const& descriptor, int internalFormat, void const* data)
    : DeviceImage(descriptor)
    , GL::Texture(makeTexture(descriptor, chooseFormat(descriptor, internalFormat)))
  {
    // The texture base is complete by now, so its validity can be tested. The qualified name picks
    // the raw-pointer upload of the base, which GlImage::upload hides.
    if (data && isValid())
      GlUtils::withOpenGL([&] { GL::Texture::upload(data, elementType(type())); });
  }

  GlImage::GlImage(MemImage const& image, int internalFormat)
    : GlImage(image.descriptor(), internalFormat, image.data())
  {
  }

  // Moving the texture into a local of the callback ends its life while the helper context is
  // still current; the base destructor runs only after this body.
  GlImage::~GlImage()
  {
    // Without a current context the texture would leak; delete it through a helper context instead.
    if (isValid() && !GL::ContextManager::hasCurrentContext())
      GlUtils::withOpenGL([this] { GL::Texture released(std::move(texture())); });
  }

  GLenum GlImage::defaultInternalFormat(Image::Type type, int channels, bool integer)
  {
    return GL::TextureFormat::defaultInternalFormat(elementType(type), channels, integer);
  }

  // The argument `what` completes the log sentence, as in "Cannot upload a 64 x 64 x 1 image ...".
  bool GlImage::fits(ImageDescriptor const& other, char const* what) const
  {
    if (other.isApprox(m_descriptor, g_sameLayout))
      return true;
    Log::write(Log::Error, g_glImageCategory,
               "Cannot {} a {} x {} x {} image of {} channel(s) of {} for a {} x {} x {} one of "
               "{} channel(s) of {}",
               what, other.width, other.height, other.slices, other.channels, pixelTypeName(other.pixelType), width(),
               height(), slices(), channels(), pixelTypeName(type()));
    return false;
  }

  bool GlImage::download(MemImage& target) const
  {
    if (!fits(target.descriptor(), "download into"))
      return false;
    // Stays false when the callback never runs, so a lacking context is reported as a failed
    // transfer.
    bool ok = false;
    GlUtils::withOpenGL([&] { ok = GL::Texture::download(target.data(), elementType(type())); });
    return ok;
  }

  bool GlImage::upload(MemImage const& source)
  {
    if (!fits(source.descriptor(), "upload"))
      return false;
    bool ok = false;
    GlUtils::withOpenGL([&] { ok = GL::Texture::upload(source.data(), elementType(type())); });
    return ok;
  }

  bool GlImage::update(MemImage const& image)
  {
    ImageDescriptor const& d = image.descriptor();
    if (!d.isApprox(m_descriptor, g_sameLayout))
    {
      // A changed layout always gets the default format, so an internal format given to the
      // constructor lasts only as long as the layout does.
      GLenum const format = chooseFormat(d, 0);
      if (!GlUtils::withOpenGL([&] { texture() = makeTexture(d, format); }))
        return false;
    }
    // Must come before upload(), whose fits() compares against m_descriptor: going from 64 x 64 to
    // 32 x 32, the old descriptor would refuse the new pixels. It also comes after the early
    // return above, so the old descriptor stays when no texture could be made.
    m_descriptor = d;
    return isValid() && upload(image);
  }

  std::unique_ptr<MemImage> GlImage::toMemImage() const
  {
    auto result = MemImage::create(m_descriptor);
    // The target is created from this image's own descriptor, so the layout check in download()
    // has matching sides.
    if (!result || !download(*result))
      return nullptr;
    return result;
  }
} // namespace Tarvonix
