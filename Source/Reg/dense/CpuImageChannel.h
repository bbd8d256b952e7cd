// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/dense/CpuDisplacementField.h"

#include "TarvonixRegExport.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Tarvonix
{
  class SharedImage;

  /// Channel 0 of an image in CPU memory, as original intensities, with where it lies: what the CPU twins of the
  /// dense iterations read, with the interpolations of the GPU passes they stand in for.
  struct TARVONIX_REG_EXPORT CpuImageChannel
  {
    Eigen::Vector3i size;
    bool is3D = true;
    std::vector<float> values;
    Eigen::Matrix4d worldToPixel;
    Eigen::Matrix4d pixelToWorld;
    /// Per image millimetre along the image's axes → per world millimetre.
    Eigen::Matrix3d axesToWorld;
    Eigen::Vector3d spacing;

    /// Nothing when the image has no CPU copy.
    static std::optional<CpuImageChannel> read(SharedImage const& image);

    std::size_t index(int x, int y, int z) const
    {
      return (static_cast<std::size_t>(z) * size.y() + static_cast<std::size_t>(y)) * size.x() +
             static_cast<std::size_t>(x);
    }

    float at(int x, int y, int z) const { return values[index(x, y, z)]; }

    /// Linear between voxel centres, clamped to the border voxels (the dense passes' own interpolation).
    [[gnu::always_inline]] float linear(Eigen::Vector3f const& pixel) const
    {
      return CpuDisplacementField::linearAt(values.data(), size, pixel);
    }

    /// The measures' interpolation: integer parts truncated toward zero, a position beyond the last voxel centre
    /// is outside, one between −1 and 0 extrapolates from the first two voxels. False outside.
    bool readInside(Eigen::Vector3f const& p, float& value) const;

    /// The gradient by central differences (one-sided at the first and last voxel, 0 along axes of one voxel),
    /// per world millimetre, on this image's grid.
    CpuDisplacementField worldGradient() const;

    /// Every voxel's value with half the central difference to its two neighbours along each axis the image spans
    /// (clamped at the border), in the image's own axes and voxels: (value, half differences x, y, z).
    std::vector<Eigen::Vector4f> valuesAndHalfDifferences() const;

    /// Every voxel's value with half the central difference to its two neighbours along each axis the image
    /// spans (clamped at the border), turned into world millimetres: (value, slope x, y, z). Linear interpolation
    /// of this at a position p gives the interpolated value and the mean slope of the interpolated image between
    /// p − 1 and p + 1 voxel, wherever those lie inside.
    std::vector<Eigen::Vector4f> valuesAndSlopes() const;

    /// Whether `pixel` and its neighbours one voxel away along each axis read unclamped.
    bool keepsOneVoxelInside(Eigen::Vector3f const& pixel) const;

    /// Whether a pixel position lies inside the image by texture coordinates in [0, 1].
    bool insideTexture(Eigen::Vector3f const& pixel) const;
  };

  /// Where a voxel of a fixed image reads the moving image through a displacement field: its world position moved
  /// by the field (read linearly at that position, or directly when the field lies on the fixed grid), in moving
  /// pixels. The mapping of the GPU measures with a dense deformation.
  class TARVONIX_REG_EXPORT CpuFixedToMoving
  {
  public:
    CpuFixedToMoving(CpuImageChannel const& fixed, CpuImageChannel const& moving, CpuDisplacementField const& field);

    [[gnu::always_inline]] Eigen::Vector3f operator()(int x, int y, int z) const
    {
      Eigen::Vector3f const voxel{float(x), float(y), float(z)};
      Eigen::Vector3f const d =
          (m_onFieldGrid ? m_field[m_field.index(x, y, z)] : m_field.linear(m_fixedToField(voxel))).head<3>();
      return m_fixedToMoving(voxel) + m_worldToMoving * d;
    }

  private:
    CpuDisplacementField const& m_field;
    CpuAffineMap m_fixedToField;
    CpuAffineMap m_fixedToMoving;
    Eigen::Matrix3f m_worldToMoving;
    bool m_onFieldGrid;
  };
} // namespace Tarvonix
