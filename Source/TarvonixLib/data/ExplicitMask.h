// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/gl/GlMask.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/image/TypedImage.h"

#include <memory>

namespace Tarvonix
{
  class MemImage;
  class SharedImage;

  /// A mask given pixel by pixel: a one-channel 8-bit image of the masked image's size, non-zero inside.
  /// The mask image is a SharedImage, so the GPU layer can keep a device copy of it.
  ///
  /// GPU side: the include reads the GPU copy of the mask image (uploaded on demand) at the pixel the texture
  /// coordinate falls into; coordinates outside [0, 1) are outside the mask, as pixels outside are on the CPU.
  class TARVONIX_LIB_EXPORT ExplicitMask : public Mask, public GlMask
  {
  public:
    /// A mask of this size with every pixel outside (0).
    ExplicitMask(int width, int height, int slices = 1);
    /// A mask over these pixels.
    explicit ExplicitMask(std::unique_ptr<TypedImage<unsigned char>> maskImage);
    /// A mask over an existing shared mask image (one channel, unsigned 8-bit); another image is reported and
    /// replaced by an empty mask.
    explicit ExplicitMask(std::shared_ptr<SharedImage> maskImage);
    ~ExplicitMask() override;

    /// A mask from any image: pixels whose channel 0 is non-zero are inside. Null for an image without pixels.
    static std::unique_ptr<ExplicitMask> convert(MemImage const& image);

    /// 0 for pixels outside the mask image. Reads the CPU copy: after changing the mask on the device, call
    /// `maskImage().syncMem()` before using the mask from several threads.
    float maskValue(Eigen::Vector3i const& pixel, float intensity) const override;
    bool requiresPixelValue() const override { return false; }
    /// True for images of the mask's width, height and slice count.
    bool isCompatible(SharedImage const* image) const override;
    /// A copy of the mask image when it fits `image`.
    std::unique_ptr<ExplicitMask> createExplicitMask(SharedImage const& image, int option = 0) const override;

    GlMask* glMask() override { return this; }
    GlMask const* glMask() const override { return this; }
    /// The include's text, for a 2-D or 3-D mask image.
    std::optional<std::string> source() const override;
    /// Binds the mask image's GPU copy to "${prefix}MaskTexture"; the value conversion is the identity.
    int setIncludeArguments(GL::Program& program, std::string const& prefix) const override;
    /// An uploaded copy of the mask image when it has the size of `image`.
    std::unique_ptr<GlImage> createExplicitMaskGl(GlImage const& image, bool integerFormat = false) const override;

    SharedImage& maskImage() { return *m_image; }
    SharedImage const& maskImage() const { return *m_image; }
    std::shared_ptr<SharedImage> sharedMaskImage() const { return m_image; }
    /// The CPU copy of the mask image; null when it has none or holds another pixel type.
    TypedImage<unsigned char>* maskImageTyped();
    TypedImage<unsigned char> const* maskImageTyped() const;

  private:
    std::shared_ptr<SharedImage> m_image;
  };
} // namespace Tarvonix
