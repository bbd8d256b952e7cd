// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/UnitIntensityRange.h"

#include "Reg/measures/FiniteVoxels.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/MemImage.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  UnitIntensityRange::UnitIntensityRange(double minimum, double maximum)
  {
    if (!(std::isfinite(minimum) && std::isfinite(maximum) && maximum >= minimum))
      return;
    m_minimum = minimum;
    m_maximum = maximum;
    // The difference of two finite doubles may exceed the double range; its half does not.
    double const halfWidth = maximum / 2.0 - minimum / 2.0;
    m_scale = halfWidth > 0.0 ? 0.5 / halfWidth : 0.0;
  }

  UnitIntensityRange UnitIntensityRange::of(MemImage const& image, bool asFloat)
  {
    FiniteVoxels const voxels = FiniteVoxels::of(image, asFloat, FiniteVoxels::Channels::All);
    return voxels.finiteCount() > 0 ? UnitIntensityRange(voxels.minimum(), voxels.maximum()) : UnitIntensityRange();
  }

  Eigen::Vector3d UnitIntensityRange::shaderFactors(double storageFactor) const
  {
    if (isConstant() || !(storageFactor > 0.0))
      return {1.0, 0.0, 0.0};
    // t · x lies near 1 (below 4 even at the largest float, where x stops at 2^-126); the range in those units is
    // at most twice that, so y is no smaller than about 1/8, and z, the minimum in those units, is a plain number.
    // The minimum is taken off before y: t · x and z are exact, and so is their difference for values far from zero
    // (1e4 + v), whose spread a difference taken after y would leave to rounding.
    double const magnitude = std::max(std::abs(m_minimum), std::abs(m_maximum)) * storageFactor;
    double const x = SinglePrecisionScale::forMagnitude(magnitude, SinglePrecisionScale::kUnitForShaders);
    double const y = m_scale / (storageFactor * x);
    double const z = m_minimum * storageFactor * x;
    return {x, y, z};
  }

  UnitIntensityRange const& KeptUnitIntensityRange::of(SharedImage const& image)
  {
    if (!m_known || m_image != &image || m_revision != image.revision())
    {
      MemImage const* const pixels = image.mem();
      // The texture holds a double image's values as floats.
      m_range = pixels ? UnitIntensityRange::of(*pixels, true) : UnitIntensityRange();
      m_image = &image;
      m_revision = image.revision();
      m_known = true;
    }
    return m_range;
  }
} // namespace Tarvonix
