// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <Eigen/Core>

#include <cstddef>

namespace Tarvonix
{
  /// Linear interpolation of a one-channel float volume with the derivative of the interpolant, for passes that
  /// differentiate a measure through the moving image. It follows the CPU measures' sampler
  /// (`FloatTrilinearSampler`) in double precision, voxel centres at integers, with one difference: inside is
  /// −1 < p < n per axis, the same margin of one voxel beyond the last centre as before the first (an axis of one
  /// voxel holds only p = 0). Between −1 and 0 the first two voxels extrapolate, between n − 1 and n the last two;
  /// a volume of one slice is sampled bilinearly whatever p.z (its z derivative is 0).
  ///
  /// The measures' sampler ends exactly on the last voxel centre, where the pixels of two images on one grid lie at
  /// the start of a registration: the smallest move then drops a whole face of pixels and the cost jumps, which
  /// stops a gradient search at its first step. The symmetric margin keeps every pixel of an unmoved pair inside.
  ///
  /// The derivative is that of the interpolant itself (not a smoothed image gradient), so that it is the exact
  /// derivative of the sampled value between voxel boundaries. On an inner voxel plane (a whole coordinate from 1 to
  /// n − 2), where the interpolant has a kink, it is the mean of the slopes on both sides: the cell above alone would
  /// give a one-sided slope to every pixel of a moving grid that coincides with the fixed one (an identity start), and
  /// with it a gradient that the cost follows in no direction.
  ///
  /// The voxel a position falls in (for mask lookups) is the truncated position, as the measures ask masks.
  class TrilinearGradientSampler
  {
  public:
    TrilinearGradientSampler() = default;
    /// `data` holds width × height × slices values, x fastest; not owned.
    TrilinearGradientSampler(float const* data, Eigen::Vector3i const& size)
      : m_data(data)
      , m_size(size)
      , m_strideY(size.x())
      , m_strideZ(static_cast<std::ptrdiff_t>(size.x()) * size.y())
      , m_planar(size.z() == 1)
    {
    }

    /// The value at p (and its voxel); false, with both untouched, outside.
    [[gnu::always_inline]] bool sample(Eigen::Vector3d const& p, double& value, Eigen::Vector3i& voxel) const
    {
      Cell c;
      if (!locate(p, c))
        return false;
      voxel = c.voxel;
      value = interpolate(c, nullptr);
      return true;
    }

    /// The value at p, its derivative with respect to p (per voxel) and its voxel; false outside.
    [[gnu::always_inline]] bool sample(Eigen::Vector3d const& p, double& value, Eigen::Vector3d& gradient,
                                       Eigen::Vector3i& voxel) const
    {
      Cell c;
      if (!locate(p, c))
        return false;
      voxel = c.voxel;
      value = interpolate(c, &gradient);
      return true;
    }

  private:
    /// The lower corner of the interpolation cell and the fractions within it. From the last voxel of an axis on,
    /// the cell is the one below with a fraction from 1 to 2 (extrapolation).
    struct Cell
    {
      Eigen::Vector3i voxel;
      std::ptrdiff_t offset;
      double fx, fy, fz;
      /// Per axis, whether p lies on an inner voxel plane (fraction 0 with a cell below).
      bool kinkX, kinkY, kinkZ;
    };

    static bool insideAxis(double p, int n)
    {
      if (n >= 2)
        return p > -1.0 && p < static_cast<double>(n);
      return p == 0.0;
    }

    /// The cell along one axis of n voxels: index and fraction.
    static void axisCell(double p, int n, int& voxel, int& corner, double& fraction)
    {
      voxel = static_cast<int>(p);
      corner = voxel;
      fraction = p - static_cast<double>(voxel);
      if (corner >= n - 1 && n >= 2)
      {
        corner = n - 2;
        fraction = p - static_cast<double>(corner);
      }
    }

    [[gnu::always_inline]] bool locate(Eigen::Vector3d const& p, Cell& c) const
    {
      if (!insideAxis(p.x(), m_size.x()) || !insideAxis(p.y(), m_size.y()))
        return false;
      if (!m_planar && !insideAxis(p.z(), m_size.z()))
        return false;
      int cx = 0, cy = 0, cz = 0;
      axisCell(p.x(), m_size.x(), c.voxel.x(), cx, c.fx);
      axisCell(p.y(), m_size.y(), c.voxel.y(), cy, c.fy);
      if (m_planar)
      {
        c.voxel.z() = 0;
        c.fz = 0.0;
      }
      else
        axisCell(p.z(), m_size.z(), c.voxel.z(), cz, c.fz);
      c.offset = cx + cy * m_strideY + cz * m_strideZ;
      c.kinkX = c.fx == 0.0 && cx >= 1;
      c.kinkY = c.fy == 0.0 && cy >= 1;
      c.kinkZ = !m_planar && m_size.z() >= 2 && c.fz == 0.0 && cz >= 1;
      return true;
    }

    /// The slopes of the trilinear interpolant along x, y and z in the cell whose lower corner is at `offset`, at the
    /// fractions of `c` (the slope along an axis does not depend on the fraction along that axis).
    [[gnu::always_inline]] Eigen::Vector3d cellSlopes(std::ptrdiff_t offset, Cell const& c) const
    {
      std::ptrdiff_t const dx = m_size.x() >= 2 ? 1 : 0;
      std::ptrdiff_t const dy = m_size.y() >= 2 ? m_strideY : 0;
      float const* const q = m_data + offset;
      float const* const r = q + m_strideZ;
      double const q00 = q[0], q10 = q[dx], q01 = q[dy], q11 = q[dx + dy];
      double const r00 = r[0], r10 = r[dx], r01 = r[dy], r11 = r[dx + dy];
      double const gx0 = (q10 - q00) + c.fy * ((q11 - q01) - (q10 - q00));
      double const gx1 = (r10 - r00) + c.fy * ((r11 - r01) - (r10 - r00));
      double const a0 = q00 + c.fx * (q10 - q00), a1 = q01 + c.fx * (q11 - q01);
      double const c0 = r00 + c.fx * (r10 - r00), c1 = r01 + c.fx * (r11 - r01);
      double const b = a0 + c.fy * (a1 - a0), e = c0 + c.fy * (c1 - c0);
      return {gx0 + c.fz * (gx1 - gx0), (a1 - a0) + c.fz * ((c1 - c0) - (a1 - a0)), e - b};
    }

    /// On the voxel planes of `c`, the mean of the slope there and the slope of the cell below along that axis.
    [[gnu::always_inline]] void balanceKinks(Cell const& c, Eigen::Vector3d& gradient) const
    {
      if (c.kinkX)
        gradient.x() = 0.5 * (gradient.x() + cellSlopes(c.offset - 1, c).x());
      if (c.kinkY)
        gradient.y() = 0.5 * (gradient.y() + cellSlopes(c.offset - m_strideY, c).y());
      if (c.kinkZ)
        gradient.z() = 0.5 * (gradient.z() + cellSlopes(c.offset - m_strideZ, c).z());
    }

    /// `balanceKinks` for a volume of one slice: bilinear slopes along x and y.
    [[gnu::always_inline]] void balancePlanarKinks(Cell const& c, Eigen::Vector3d& gradient) const
    {
      auto const slopes = [&](std::ptrdiff_t offset)
      {
        std::ptrdiff_t const dx = m_size.x() >= 2 ? 1 : 0;
        std::ptrdiff_t const dy = m_size.y() >= 2 ? m_strideY : 0;
        float const* const q = m_data + offset;
        double const q00 = q[0], q10 = q[dx], q01 = q[dy], q11 = q[dx + dy];
        return Eigen::Vector2d((q10 - q00) + c.fy * ((q11 - q01) - (q10 - q00)),
                               (q01 + c.fx * (q11 - q01)) - (q00 + c.fx * (q10 - q00)));
      };
      if (c.kinkX)
        gradient.x() = 0.5 * (gradient.x() + slopes(c.offset - 1).x());
      if (c.kinkY)
        gradient.y() = 0.5 * (gradient.y() + slopes(c.offset - m_strideY).y());
    }

    /// Trilinear value of the cell (bilinear for one slice), and its derivative when asked. An axis of one voxel
    /// has no neighbour: its neighbour counts as the same voxel (the fraction is 0 there anyway).
    [[gnu::always_inline]] double interpolate(Cell const& c, Eigen::Vector3d* gradient) const
    {
      std::ptrdiff_t const dx = m_size.x() >= 2 ? 1 : 0;
      std::ptrdiff_t const dy = m_size.y() >= 2 ? m_strideY : 0;
      float const* const q = m_data + c.offset;
      double const q00 = q[0], q10 = q[dx], q01 = q[dy], q11 = q[dx + dy];
      // Along x in the lower slice, then along y.
      double const a0 = q00 + c.fx * (q10 - q00);
      double const a1 = q01 + c.fx * (q11 - q01);
      double const b = a0 + c.fy * (a1 - a0);
      if (m_planar || m_size.z() < 2)
      {
        if (gradient)
        {
          *gradient = Eigen::Vector3d((q10 - q00) + c.fy * ((q11 - q01) - (q10 - q00)), a1 - a0, 0.0);
          if (c.kinkX || c.kinkY) [[unlikely]]
            balancePlanarKinks(c, *gradient);
        }
        return b;
      }
      float const* const r = q + m_strideZ;
      double const r00 = r[0], r10 = r[dx], r01 = r[dy], r11 = r[dx + dy];
      double const c0 = r00 + c.fx * (r10 - r00);
      double const c1 = r01 + c.fx * (r11 - r01);
      double const e = c0 + c.fy * (c1 - c0);
      if (gradient)
      {
        double const gx0 = (q10 - q00) + c.fy * ((q11 - q01) - (q10 - q00));
        double const gx1 = (r10 - r00) + c.fy * ((r11 - r01) - (r10 - r00));
        *gradient = Eigen::Vector3d(gx0 + c.fz * (gx1 - gx0), (a1 - a0) + c.fz * ((c1 - c0) - (a1 - a0)), e - b);
        if (c.kinkX || c.kinkY || c.kinkZ) [[unlikely]]
          balanceKinks(c, *gradient);
      }
      return b + c.fz * (e - b);
    }

    float const* m_data = nullptr;
    Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
    std::ptrdiff_t m_strideY = 0;
    std::ptrdiff_t m_strideZ = 0;
    bool m_planar = true;
  };
} // namespace Tarvonix
