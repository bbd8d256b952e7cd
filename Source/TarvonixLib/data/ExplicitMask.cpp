// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/ExplicitMask.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixGL/Program.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  namespace
  {
    // Backs a mask with a shared one-channel byte image and offers the inside/outside test on the
    // CPU and in a shader. The constructors leave an image in m_image, which the size checks and
    // both access paths then use. On the CPU, maskValue and the copying methods go through
    // maskImageTyped, which gives null unless the pixels have the mask layout. On the GPU, source
    // supplies the include's text and setIncludeArguments binds the texture it names, so the
    // prefix substituted into the text must be the one passed there.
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
    : GlMask("TarvonixLib/ExplicitMask.glh")
    , m_image(std::make_shared<SharedImage>(std::move(maskImage)))
  {
  }

  ExplicitMask::ExplicitMask(std::shared_ptr<SharedImage> maskImage)
    : GlMask("TarvonixLib/ExplicitMask.glh")
    , m_image(std::move(maskImage))
  {
    // The other methods dereference m_image without a null test, so a rejected image is replaced
    // by a 1 x 1 x 1 one rather than left null.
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
    // Only inside pixels are written; the rest rely on a new mask image starting at 0. The test is
    // for exact zero, so 0.3, -2 and NaN all become 1.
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
    if (!pixels || (pixel.array() < 0).any() || pixel.x() >= pixels->width() || pixel.y() >= pixels->height() ||
        pixel.z() >= pixels->slices())
      return 0.0f;
    return static_cast<float>(pixels->value(pixel.x(), pixel.y(), pixel.z()));
  }

  bool ExplicitMask::isCompatible(SharedImage const* image) const
  {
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
    // The mask already holds its answer per pixel, so its image is duplicated and the base class's
    // pixel loop is not needed.
    return std::make_unique<ExplicitMask>(std::make_unique<TypedImage<unsigned char>>(*pixels));
  }

  std::optional<std::string> ExplicitMask::source() const
  {
    // The sampler type has to match the texture: one slice gives a 2-D sampler, two or more give a
    // 3-D one.
    bool const is3D = m_image->descriptor().slices > 1;
    std::string text = is3D ? "uniform sampler3D ${prefix}MaskTexture;\n" : "uniform sampler2D ${prefix}MaskTexture;\n";
    text += "float ${prefix}Value(vec3 coord, float value)\n{\n";
    // Pixels outside the mask image are outside the mask, as on the CPU; 2-D masks ignore z.
    text += is3D ? R"(  vec3 c = coord;
  if (any(lessThan(c, vec3(0.0))) || any(greaterThanEqual(c, vec3(1.0))))
    return 0.0;
  ivec3 size = textureSize(${prefix}MaskTexture, 0);
  ivec3 p = min(ivec3(c * vec3(size)), size - 1);
)"
                 : R"(  vec2 c = coord.xy;
  if (any(lessThan(c, vec2(0.0))) || any(greaterThanEqual(c, vec2(1.0))))
    return 0.0;
  ivec2 size = textureSize(${prefix}MaskTexture, 0);
  ivec2 p = min(ivec2(c * vec2(size)), size - 1);
)";
    // texelFetch reads one texel unfiltered, so no blended values appear at the mask's edge. With
    // 4 pixels across, coordinate 0.5 gives pixel 2; the min above keeps a product that rounds up
    // to 4 on pixel 3.
    text += R"(  return texelFetch(${prefix}MaskTexture, p, 0).r > 0.0 ? 1.0 : 0.0;
}
)";
    return text;
  }

  int ExplicitMask::setIncludeArguments(GL::Program& program, std::string const& prefix) const
  {
    GlImage const* texture = m_image->gl();
    if (!texture)
    {
      Log::write(Log::Error, "ExplicitMask", "The mask image has no GPU copy");
      return 0;
    }
    program.setArgument(prefix + "MaskTexture", texture);
    // The result counts the texture plus whatever setTypeArguments reports; the 0 above means that
    // nothing was bound.
    return 1 + setTypeArguments(program, prefix, false, 0.0, 1.0);
  }

  std::unique_ptr<GlImage> ExplicitMask::createExplicitMaskGl(GlImage const& image, bool integerFormat) const
  {
    TypedImage<unsigned char> const* pixels = maskImageTyped();
    if (!pixels || pixels->descriptor().size() != image.descriptor().size())
    {
      Log::write(Log::Warning, "ExplicitMask", "The mask does not fit the image");
      return nullptr;
    }
    auto result = std::make_unique<GlImage>(*pixels, integerFormat ? GL_R8UI : 0);
    if (!result->isValid())
      return nullptr;
    // Only the sizes were compared, so the spacing is taken from `image` to make the result cover
    // the same extent.
    result->setSpacing(image.spacing(), image.isSpacingMetric());
    return result;
  }

  TypedImage<unsigned char>* ExplicitMask::maskImageTyped()
  {
    MemImage* pixels = m_image->mem();
    // The layout test is cheaper than a dynamic cast, and maskValue runs once per pixel.
    if (!pixels || !isMaskLayout(pixels->descriptor()))
      return nullptr;
    return static_cast<TypedImage<unsigned char>*>(pixels);
  }

  TypedImage<unsigned char> const* ExplicitMask::maskImageTyped() const
  {
    return const_cast<ExplicitMask*>(this)->maskImageTyped();
  }
} // namespace Tarvonix
