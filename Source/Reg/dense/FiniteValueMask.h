// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/gl/GlMask.h"

#include <memory>
#include <optional>
#include <string>

namespace Tarvonix
{
  class SharedImage;

  /// Excludes the pixels whose value is NaN or infinite. Shaders pass their sample as the value: an interpolated
  /// sample is not finite exactly when the interpolation read a voxel that is not finite (it multiplies every voxel
  /// it reads, zero weights included), so the mask leaves such a sample out as lying outside the image, the rule of
  /// every dense iteration.
  class TARVONIX_REG_EXPORT FiniteValueMask final : public Mask, public GlMask
  {
  public:
    FiniteValueMask();

    float maskValue(Eigen::Vector3i const& pixel, float intensity) const override;

    GlMask* glMask() override { return this; }
    GlMask const* glMask() const override { return this; }
    std::optional<std::string> source() const override;
    int setIncludeArguments(GL::Program& program, std::string const& prefix) const override;

    /// A view of `image` for a GPU measure that must leave out what is not finite: its pixels on the GPU (shared, not
    /// copied), pose and deformation, with this mask. Null when the image has a mask of its own, which the measure
    /// then applies as it is, or no GPU copy.
    static std::shared_ptr<SharedImage> finiteView(SharedImage& image);
  };
} // namespace Tarvonix
