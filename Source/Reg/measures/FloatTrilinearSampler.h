// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace Tarvonix
{
  /// Linear interpolation of channel 0 of an image of element type M in single precision, the sampling of the
  /// pixel-wise CPU measures (voxel centres at integers):
  /// - inside is −1 < p ≤ n − 1 per axis (n the image's size there), so a position on the last voxel centre is
  ///   inside and one beyond it outside; between −1 and 0 the integer part truncates to 0 and the first two voxels
  ///   extrapolate. An axis of one voxel holds only p = 0. Not-a-number is outside;
  /// - a sample whose interpolation reads a voxel that is not finite (not-a-number or infinite, even one that
  ///   weighs 0 there) is outside too: every measure leaves such voxels out as if they lay outside the image. In
  ///   single precision a non-finite corner makes the interpolated value non-finite whatever its weight (0 · ∞ and
  ///   0 · NaN are NaN), so one test of the value covers all corners, as the GPU measures test their samples;
  /// - an image of one slice is sampled bilinearly in that slice whatever p.z;
  /// - samples outside the image are never read (a neighbour beyond the last voxel weighs 0 and counts as 0).
  /// The bounds test is one closed interval per axis, made before any integer conversion.
  template <class M>
  class FloatTrilinearSampler
  {
  public:
    /// Positions are sampled in single precision.
    using Position = Eigen::Vector3f;

    explicit FloatTrilinearSampler(TypedImage<M> const& image)
      : m_data(image.pointer())
      , m_last(image.width() - 1, image.height() - 1, image.slices() - 1)
      , m_lowest(lowestInside(image.width()), lowestInside(image.height()), lowestInside(image.slices()))
      , m_highest(static_cast<float>(m_last.x()), static_cast<float>(m_last.y()), static_cast<float>(m_last.z()))
      , m_strideX(image.channels())
      , m_strideY(m_strideX * image.width())
      , m_strideZ(m_strideY * image.height())
      , m_planar(image.slices() == 1)
    {
    }

    /// The value at `p` and the voxel that holds it (the integer parts; slice 0 for an image of one slice). False,
    /// with both untouched, when p is outside. Always inlined: it is the body of the measures' voxel loops.
    [[gnu::always_inline]] bool sample(Position const& p, double& value, Eigen::Vector3i& voxel) const
    {
      bool const insideXY =
          p.x() >= m_lowest.x() && p.x() <= m_highest.x() && p.y() >= m_lowest.y() && p.y() <= m_highest.y();
      if (!insideXY || (!m_planar && !(p.z() >= m_lowest.z() && p.z() <= m_highest.z())))
        return false;
      // Truncation toward zero, as the integer conversion does: −0.5 falls to voxel 0 with fraction −0.5.
      int const ix = static_cast<int>(p.x());
      int const iy = static_cast<int>(p.y());
      Corner const corner{p.x() - static_cast<float>(ix), p.y() - static_cast<float>(iy), ix == m_last.x(),
                          iy == m_last.y()};
      M const* const row = m_data + ix * m_strideX + iy * m_strideY;
      if (m_planar)
      {
        float const planar = bilinear(row, corner);
        if (!isFinite(planar))
          return false;
        value = static_cast<double>(planar);
        voxel = Eigen::Vector3i(ix, iy, 0);
        return true;
      }
      int const iz = static_cast<int>(p.z());
      float const fz = p.z() - static_cast<float>(iz);
      M const* const slice = row + iz * m_strideZ;
      float const b0 = bilinear(slice, corner);
      float const b1 = iz == m_last.z() ? 0.0f : bilinear(slice + m_strideZ, corner);
      float const sampled = (1.0f - fz) * b0 + fz * b1;
      if (!isFinite(sampled))
        return false;
      value = static_cast<double>(sampled);
      voxel = Eigen::Vector3i(ix, iy, iz);
      return true;
    }

    /// A sampled intensity as a mask compares it with stored values: rounded to the nearest integer for integer
    /// images, as the GPU side of masks converts sampled values.
    static float maskIntensity(double value)
    {
      if constexpr (std::is_integral_v<M>)
        return static_cast<float>(std::floor(value + 0.5));
      else
        return static_cast<float>(value);
    }

  private:
    /// Whether an interpolated value is finite; always for integer images, whose values cannot make it otherwise.
    [[gnu::always_inline]] static bool isFinite(float value)
    {
      if constexpr (std::is_integral_v<M>)
        return true;
      else
        return std::isfinite(value);
    }

    /// Where a sample lies in its slice: the fractions toward the next column and row, and whether it lies on the
    /// last column or row (whose missing neighbours weigh 0 and count as 0).
    struct Corner
    {
      float fx;
      float fy;
      bool lastX;
      bool lastY;
    };

    /// Bilinear interpolation in one slice from the voxel at `at`.
    [[gnu::always_inline]] float bilinear(M const* at, Corner const& c) const
    {
      float const q00 = static_cast<float>(at[0]);
      float const q10 = c.lastX ? 0.0f : static_cast<float>(at[m_strideX]);
      float const q01 = c.lastY ? 0.0f : static_cast<float>(at[m_strideY]);
      float const q11 = (c.lastX || c.lastY) ? 0.0f : static_cast<float>(at[m_strideX + m_strideY]);
      return ((1.0f - c.fx) * q00 + c.fx * q10) * (1.0f - c.fy) + c.fy * ((1.0f - c.fx) * q01 + c.fx * q11);
    }

    /// The lowest position inside along an axis of n voxels: just above −1, or 0 for a single voxel (where any
    /// fraction would reach beyond the only voxel). An empty axis gets 0 above its last index −1: nothing is inside.
    static float lowestInside(int n) { return n >= 2 ? std::nextafter(-1.0f, 0.0f) : 0.0f; }

    M const* m_data;
    Eigen::Vector3i m_last;
    Eigen::Vector3f m_lowest;
    Eigen::Vector3f m_highest;
    std::ptrdiff_t m_strideX;
    std::ptrdiff_t m_strideY;
    std::ptrdiff_t m_strideZ;
    bool m_planar;
  };
} // namespace Tarvonix
