// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/NotCopyable.h"

#include <Eigen/Core>

#include <memory>

namespace Tarvonix
{
  class ExplicitMask;
  class GlMask;
  class SharedImage;

  /// Decides which pixels of an image take part in a computation. Masks are attached to images through
  /// `std::shared_ptr` and not changed afterwards, so several images (and threads) may use one mask.
  class TARVONIX_LIB_EXPORT Mask : private Utils::NotCopyable
  {
  public:
    virtual ~Mask();

    /// The mask value of pixel (x, y, z) whose stored intensity (channel 0) is `intensity`: non-zero means the
    /// pixel is inside. Called once per pixel, possibly from several threads at once.
    virtual float maskValue(Eigen::Vector3i const& pixel, float intensity) const = 0;
    /// Whether `maskValue` looks at the intensity; when not, callers may pass any value.
    virtual bool requiresPixelValue() const { return true; }
    /// Whether the mask can serve `image`; false for null.
    virtual bool isCompatible(SharedImage const* image) const;

    /// The mask rendered for `image` as an 8-bit image of its size: 1 inside, 0 outside. The default
    /// implementation asks `maskValue` for every pixel with the intensities of the image's CPU copy. Null, with a
    /// log line, when the image has no pixels or the mask does not fit it. `option` is reserved (pass 0).
    virtual std::unique_ptr<ExplicitMask> createExplicitMask(SharedImage const& image, int option = 0) const;

    /// The mask's GPU side (a GLSL include for shaders), null when the mask has none.
    virtual GlMask* glMask() { return nullptr; }
    virtual GlMask const* glMask() const { return nullptr; }

  protected:
    Mask() = default;
  };
} // namespace Tarvonix
