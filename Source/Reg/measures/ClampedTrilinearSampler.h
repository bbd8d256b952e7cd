// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace Tarvonix
{
  /// Linear interpolation of channel 0 of an image of element type M in double precision, the sampling of the CPU
  /// mutual information (voxel centres at integers):
  /// - inside is 0 ≤ p < n per axis (n the image's size there); an image of one slice is inside at any p.z and
  ///   sampled bilinearly in that slice;
  /// - between the last voxel centre and n the position is clamped onto that centre;
  /// - the value is the `MemImage::interpolatedValue` of the position, to the bit: the eight corner weights are
  ///   products taken in x, y, z order and corners of weight 0 are not read (of an integer image);
  /// - a sample whose interpolation reaches a voxel that is not finite (not-a-number or infinite, even one that
  ///   weighs 0 there) is outside: every measure leaves such voxels out as if they lay outside the image. A
  ///   floating-point image therefore adds every corner (a finite one of weight 0 adds 0 and changes no bit), so that
  ///   a non-finite one turns the sum non-finite and one test of it covers all corners.
  template <class M>
  class ClampedTrilinearSampler
  {
  public:
    /// Positions are sampled in double precision.
    using Position = Eigen::Vector3d;

    explicit ClampedTrilinearSampler(TypedImage<M> const& image)
      : m_data(image.pointer())
      , m_size(image.width(), image.height(), image.slices())
      , m_last(image.width() - 1, image.height() - 1, image.slices() - 1)
      , m_strideX(image.channels())
      , m_strideY(m_strideX * image.width())
      , m_strideZ(m_strideY * image.height())
      , m_planar(image.slices() == 1)
    {
    }

    /// The value at `p` and the voxel that holds it (slice 0 for an image of one slice). False, with both
    /// untouched, when p is outside. Always inlined: it is the body of the measure's voxel loops.
    [[gnu::always_inline]] bool sample(Position const& p, double& value, Eigen::Vector3i& voxel) const
    {
      bool const insideXY = p.x() >= 0.0 && p.x() < m_size.x() && p.y() >= 0.0 && p.y() < m_size.y();
      if (!insideXY || (!m_planar && !(p.z() >= 0.0 && p.z() < m_size.z())))
        return false;
      Axis const x = axis(p.x(), m_last.x(), m_strideX);
      Axis const y = axis(p.y(), m_last.y(), m_strideY);
      Axis const z = m_planar ? Axis{} : axis(p.z(), m_last.z(), m_strideZ);
      M const* const corner = m_data + x.lower * m_strideX + y.lower * m_strideY + z.lower * m_strideZ;
      double result = 0.0;
      auto const add = [&](double weight, std::ptrdiff_t offset) __attribute__((always_inline))
      {
        if (!std::is_integral_v<M> || weight != 0.0)
          result += weight * static_cast<double>(corner[offset]);
      };
      double const xy00 = (1.0 - x.weight) * (1.0 - y.weight);
      double const xy10 = x.weight * (1.0 - y.weight);
      double const xy01 = (1.0 - x.weight) * y.weight;
      double const xy11 = x.weight * y.weight;
      double const z0 = 1.0 - z.weight;
      add(xy00 * z0, 0);
      add(xy10 * z0, x.next);
      add(xy01 * z0, y.next);
      add(xy11 * z0, x.next + y.next);
      add(xy00 * z.weight, z.next);
      add(xy10 * z.weight, x.next + z.next);
      add(xy01 * z.weight, y.next + z.next);
      add(xy11 * z.weight, x.next + y.next + z.next);
      if constexpr (!std::is_integral_v<M>)
        if (!std::isfinite(result))
          return false;
      value = result;
      voxel = Eigen::Vector3i(x.lower, y.lower, z.lower);
      return true;
    }

    /// A sampled intensity as a mask compares it: the value itself in single precision.
    static float maskIntensity(double value) { return static_cast<float>(value); }

  private:
    /// One axis of a sample: the lower voxel, the weight of the upper one and the element offset to it (0 on the
    /// last voxel, where the upper voxel is the lower one).
    struct Axis
    {
      int lower = 0;
      double weight = 0.0;
      std::ptrdiff_t next = 0;
    };

    /// The axis of a position 0 ≤ p < last + 1.
    [[gnu::always_inline]] static Axis axis(double p, int last, std::ptrdiff_t stride)
    {
      double const clamped = p > last ? static_cast<double>(last) : p;
      auto const lower = static_cast<int>(clamped);
      return {lower, clamped - lower, lower < last ? stride : 0};
    }

    M const* m_data;
    Eigen::Vector3i m_size;
    Eigen::Vector3i m_last;
    std::ptrdiff_t m_strideX;
    std::ptrdiff_t m_strideY;
    std::ptrdiff_t m_strideZ;
    bool m_planar;
  };
} // namespace Tarvonix
