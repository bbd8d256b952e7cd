// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/data/Mask.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>

namespace Tarvonix
{
  /// A mask as a voxel loop asks it, without a virtual call where the mask's kind allows: an explicit mask of
  /// the image's size is read directly, an intensity mask compares with its excluded value, any other mask is
  /// asked through `Mask::maskValue`. The answers are those of `maskValue` (non-zero is inside).
  ///
  /// Made once per evaluation on the calling thread, which also touches the mask once before worker threads
  /// share it (an explicit mask fetches its CPU copy then). Only the exact classes `ExplicitMask` and
  /// `IntensityMask` are read directly; classes derived from them may answer differently and are asked.
  class TARVONIX_REG_EXPORT MaskLookup
  {
  public:
    /// How `inside` answers.
    enum class Kind
    {
      None,      ///< no mask: every voxel is inside
      Pixels,    ///< the explicit mask's bytes, read at the voxel
      Intensity, ///< the intensity differs from the excluded value
      Virtual,   ///< `Mask::maskValue`
    };

    /// The lookup of `mask` (null: no mask) for an image of `imageSize` voxels.
    MaskLookup(Mask const* mask, Eigen::Vector3i const& imageSize);

    Kind kind() const { return m_kind; }
    bool isSet() const { return m_kind != Kind::None; }

    /// Whether voxel (x, y, z), whose intensity as the mask compares it is `intensity`, is inside. The voxel must
    /// lie in the image the lookup was made for.
    bool inside(int x, int y, int z, float intensity) const
    {
      switch (m_kind)
      {
      case Kind::None:
        return true;
      case Kind::Pixels:
        return m_pixels[(static_cast<std::ptrdiff_t>(z) * m_height + y) * m_width + x] != 0;
      case Kind::Intensity:
        return intensity != m_excluded;
      case Kind::Virtual:
        break;
      }
      return m_mask->maskValue(Eigen::Vector3i(x, y, z), intensity) != 0.0f;
    }

  private:
    Kind m_kind = Kind::None;
    Mask const* m_mask = nullptr;
    std::uint8_t const* m_pixels = nullptr;
    std::ptrdiff_t m_width = 0;
    std::ptrdiff_t m_height = 0;
    float m_excluded = 0.0f;
  };
} // namespace Tarvonix
