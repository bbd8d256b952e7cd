// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ExplicitMask.h"

#include "TarvonixLib/SharedImage.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  namespace
  {
    // Keeps a mask as a shared one-channel 8-bit image and answers per-pixel lookups from it. The
    // constructors leave m_image non-null, replacing an unsuitable shared image with a 1x1x1 one,
    // so the other methods use it without testing the pointer. Pixel access goes through
    // maskImageTyped, which checks the layout again and yields null when mem() gives no matching
    // pixels.
    bool isMaskLayout(ImageDescriptor const& d)
    {
      return d.isValid() && d.pixelType == PixelType::UnsignedByte && d.channels == 1;
    }
  } // namespace

  ExplicitMask::ExplicitMask(int width, int height, int slices)
    : ExplicitMask(std::make_unique<TypedImage<unsigned char>>(width, height, slices))
  {
  }

  ExplicitMask::ExplicitMask(std::unique_ptr<TypedImage<unsigned char>> maskImage)
    : m_image(std::make_shared<SharedImage>(std::move(maskImage)))
  {
  }

  ExplicitMask::ExplicitMask(std::shared_ptr<SharedImage> maskImage)
    : m_image(std::move(maskImage))
  {
    if (!m_image || !isMaskLayout(m_image->descriptor()))
    {
      Log::write(Log::Warning, "ExplicitMask", "A mask image must have one unsigned 8-bit channel");
      m_image = std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(1, 1, 1));
    }
  }

  ExplicitMask::~ExplicitMask() = default;

  std::unique_ptr<ExplicitMask> ExplicitMask::convert(MemImage const& image)
  {
    ImageDescriptor const& d = image.descriptor();
    if (!d.isValid())
    {
      Log::write(Log::Warning, "ExplicitMask", "Cannot make a mask of an image without pixels");
      return nullptr;
    }
    auto pixels = std::make_unique<TypedImage<unsigned char>>(d.width, d.height, d.slices);
    pixels->setSpacing(d.spacing, d.isMetric);
    // Every non-zero value becomes 1, so 0.25 and -3 both select a pixel, and NaN does too because
    // it compares unequal to zero.
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
          if (image.valueDouble(x, y, z) != 0.0)
            pixels->setValue(1, x, y, z);
    return std::make_unique<ExplicitMask>(std::move(pixels));
  }

  float ExplicitMask::maskValue(Eigen::Vector3i const& pixel, float) const
  {
    TypedImage<unsigned char> const* pixels = maskImageTyped();
    // Positions outside the image read as 0, the same as an unselected pixel; inside, the stored
    // byte is returned unscaled, so 255 gives 255.0.
    if (!pixels || (pixel.array() < 0).any() || pixel.x() >= pixels->width() || pixel.y() >= pixels->height() ||
        pixel.z() >= pixels->slices())
      return 0.0f;
    return static_cast<float>(pixels->value(pixel.x(), pixel.y(), pixel.z()));
  }

  bool ExplicitMask::isCompatible(SharedImage const* image) const
  {
    // A null image is never compatible; otherwise the descriptors' size() alone decides.
    return image && image->descriptor().size() == m_image->descriptor().size();
  }

  std::unique_ptr<ExplicitMask> ExplicitMask::createExplicitMask(SharedImage const& image, int) const
  {
    TypedImage<unsigned char> const* pixels = maskImageTyped();
    if (!pixels || !isCompatible(&image))
    {
      Log::write(Log::Warning, "ExplicitMask", "The mask does not fit the image");
      return nullptr;
    }
    // The new mask wraps its own typed image, constructed from this one, in a separate
    // SharedImage.
    return std::make_unique<ExplicitMask>(std::make_unique<TypedImage<unsigned char>>(*pixels));
  }

  TypedImage<unsigned char>* ExplicitMask::maskImageTyped()
  {
    MemImage* pixels = m_image->mem();
    // The layout test is cheaper than a dynamic cast, and maskValue runs once per pixel.
    if (!pixels || !isMaskLayout(pixels->descriptor()))
      return nullptr;
    // The static cast relies on an image of this layout being a typed unsigned char image; no
    // run-time type check backs it up.
    return static_cast<TypedImage<unsigned char>*>(pixels);
  }

  TypedImage<unsigned char> const* ExplicitMask::maskImageTyped() const
  {
    return const_cast<ExplicitMask*>(this)->maskImageTyped();
  }
} // namespace Tarvonix
