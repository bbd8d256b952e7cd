// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <cstdint>

namespace Tarvonix
{
  class MemImage;
  class SharedImage;

  /// How a measure whose constants belong to intensities on 0 … 1 (SSIM's C1 and C2, NGF's ε) brings an image
  /// there: v' = (v − minimum) / (maximum − minimum) over the image's finite stored values. The measure then gives
  /// the same value for the image times any positive factor plus any offset, whatever its pixel type.
  ///
  /// A constant image (or one without finite value) maps every value to 0.
  class TARVONIX_REG_EXPORT UnitIntensityRange
  {
  public:
    UnitIntensityRange() = default;
    UnitIntensityRange(double minimum, double maximum);

    /// The range of the finite values of every channel of `image` (`FiniteVoxels` of all channels); with `asFloat`,
    /// as a shader reads them (double images reach the GPU as floats, where values beyond the float range are
    /// infinite and left out).
    static UnitIntensityRange of(MemImage const& image, bool asFloat = false);

    double minimum() const { return m_minimum; }
    double maximum() const { return m_maximum; }
    bool isConstant() const { return !(m_maximum > m_minimum); }

    /// v' of a stored value.
    double operator()(double stored) const { return (stored - m_minimum) * m_scale; }

    /// The map for a shader in single precision that reads t = stored · `storageFactor` (the texture's
    /// normalisation, see `GlUtils::storageToNormalizedFactor`): v' = (t · x − z) · y with x the exact power of two
    /// that brings the largest magnitude near 1 (`SinglePrecisionScale::kUnitForShaders`), so that no factor leaves
    /// the normal floats even for images near the largest float or far below 1, and z the minimum in units of t · x,
    /// so that values far from zero keep their spread. (1, 0, 0) for a constant image.
    Eigen::Vector3d shaderFactors(double storageFactor) const;

  private:
    double m_minimum = 0.0;
    double m_maximum = 0.0;
    double m_scale = 0.0;
  };

  /// The `UnitIntensityRange` of an image as a GPU measure reads it (in single precision), found once and kept
  /// while the image's pixels stay the same (by its revision).
  class TARVONIX_REG_EXPORT KeptUnitIntensityRange
  {
  public:
    /// The range of `image`'s CPU copy (fetched when only the GPU copy is current); a constant range without one.
    UnitIntensityRange const& of(SharedImage const& image);
    /// Finds the range again at the next question: an image set anew may sit at the address of the one before, at
    /// its revision.
    void forget() { m_known = false; }

  private:
    SharedImage const* m_image = nullptr;
    std::uint64_t m_revision = 0;
    bool m_known = false;
    UnitIntensityRange m_range;
  };
} // namespace Tarvonix
