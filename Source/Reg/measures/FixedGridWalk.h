// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/MaskLookup.h"

#include <Eigen/Core>

#include <cmath>
#include <type_traits>

namespace Tarvonix
{
  /// Walks rows of the fixed grid and gives each fixed pixel its position in the moving image, as the CPU
  /// measures need it: when the transformer's mapping is affine, a row's start is mapped once and the position
  /// advances by the mapping's first column per pixel (start + x · column, in double precision); otherwise (a
  /// deformed moving image) every pixel goes through the full mapping. A null transformer maps every pixel onto
  /// itself.
  ///
  /// The affine positions may differ from the full mapping in the last bit of a double: a position cast to float
  /// is the same in practice, and one near an edge of the moving image may fall on the other side of it.
  class TARVONIX_REG_EXPORT FixedGridWalk
  {
  public:
    explicit FixedGridWalk(ImageTransformer const* transformer);

    /// Whether rows are walked by adding a column (false: pixel by pixel through the full mapping).
    bool isAffine() const { return m_affine; }

    /// Calls `visit(x, p)` for x = x0 … x1 − 1 of row (y, z), p the moving pixel position (`Eigen::Vector3d`).
    template <class Visit>
    void row(int y, int z, int x0, int x1, Visit&& visit) const
    {
      if (m_affine)
      {
        Eigen::Vector3d const start = m_origin + static_cast<double>(y) * m_stepY + static_cast<double>(z) * m_stepZ;
        for (int x = x0; x < x1; ++x)
          visit(x, Eigen::Vector3d(start + static_cast<double>(x) * m_stepX));
      }
      else
        for (int x = x0; x < x1; ++x)
          visit(x, m_mapping(Eigen::Vector3d(x, y, z)));
    }

    /// Calls `enter(x, f, m)` for the pixels x = x0 … x1 − 1 of row (y, z) that enter a measure: f = `fixedValue(x)`
    /// finite and inside the fixed mask (asked with f in single precision), a position that `sampler` finds inside
    /// the moving image (cast to the sampler's `Position` type first; the samplers count a sample that reads a
    /// non-finite voxel as outside), and its sample m inside the moving mask (asked at the voxel holding the
    /// position, with `Sampler::maskIntensity(m)`). Without `Masked` the masks are not asked at all (the caller
    /// checked that none is set); with it, unset ones answer inside. The finiteness of f is tested only when
    /// `fixedValue` returns a floating-point type: integer values are finite.
    template <bool Masked, class Sampler, class FixedValue, class Enter>
    void pairs(int y, int z, int x0, int x1, Sampler const& sampler, MaskLookup const& fixedMask,
               MaskLookup const& movingMask, FixedValue const& fixedValue, Enter&& enter) const
    {
      // Inlined into the row loop (a call per pixel would reload everything the loop keeps in registers).
      row(
          y, z, x0, x1, [&](int x, Eigen::Vector3d const& p) __attribute__((always_inline)) {
            auto const stored = fixedValue(x);
            if constexpr (!std::is_integral_v<decltype(stored)>)
              if (!std::isfinite(stored))
                return;
            auto const f = static_cast<double>(stored);
            if constexpr (Masked)
              if (!fixedMask.inside(x, y, z, static_cast<float>(f)))
                return;
            double m = 0.0;
            Eigen::Vector3i voxel;
            using Position = typename Sampler::Position;
            if (!sampler.sample(Position(p.cast<typename Position::Scalar>()), m, voxel))
              return;
            if constexpr (Masked)
              if (!movingMask.inside(voxel.x(), voxel.y(), voxel.z(), Sampler::maskIntensity(m)))
                return;
            enter(x, f, m);
          });
    }

  private:
    ImageTransformer::Mapping m_mapping;
    bool m_affine = false;
    Eigen::Vector3d m_origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d m_stepX = Eigen::Vector3d::UnitX();
    Eigen::Vector3d m_stepY = Eigen::Vector3d::UnitY();
    Eigen::Vector3d m_stepZ = Eigen::Vector3d::UnitZ();
  };
} // namespace Tarvonix
