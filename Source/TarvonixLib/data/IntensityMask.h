// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/gl/GlMask.h"
#include "TarvonixLib/image/Image.h"
#include "TarvonixLib/data/Mask.h"

namespace Tarvonix
{
  /// Excludes the pixels of one stored intensity, such as the zero border around the fan of an ultrasound image:
  /// `IntensityMask(PixelType::UnsignedByte, 0.0)`. The value is converted to the pixel type once, so the
  /// comparison matches what the image can store.
  ///
  /// GPU side: the include converts the sampled value back to the stored scale of the mask's pixel type in its
  /// default texture format (see `GlUtils`), rounds it for integer types and compares it with the excluded value.
  class TARVONIX_LIB_EXPORT IntensityMask : public Mask, public GlMask
  {
  public:
    IntensityMask(Image::Type type, double value);

    /// 0 when `intensity` equals the excluded value, 1 otherwise.
    float maskValue(Eigen::Vector3i const& pixel, float intensity) const override;

    GlMask* glMask() override { return this; }
    GlMask const* glMask() const override { return this; }
    std::optional<std::string> source() const override;
    int setIncludeArguments(GL::Program& program, std::string const& prefix) const override;

    Image::Type type() const { return m_type; }
    double value() const { return m_value; }

  private:
    Image::Type m_type;
    double m_value;
    float m_excluded; // the value as the pixel type stores it, as callers pass intensities
  };
} // namespace Tarvonix
