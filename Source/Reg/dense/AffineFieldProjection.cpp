// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/AffineFieldProjection.h"

#include "Reg/expressions/ImageMath.h"

#include "TarvonixLib/data/SharedImage.h"

#include <Eigen/LU>

namespace Tarvonix
{
  namespace
  {
    using namespace ImageMath;

    /// Pivots below this fraction of the largest one (of the normal matrix scaled to a unit diagonal) count as zero:
    /// well above the rounding of float sums, far below the pivots of any grid that spans its axes.
    constexpr double kRankThreshold = 1e-6;

    /// World coordinates of the voxels of `field` relative to the grid's centre: `centredToWorld` is the field's
    /// image → world matrix without its translation.
    Coordinates<SharedImage const> centredCoordinates(SharedImage const& field, Eigen::Matrix4d const& centredToWorld)
    {
      ImageDescriptor descriptor = field.descriptor();
      descriptor.channels = 3;
      descriptor.pixelType = PixelType::Float;
      descriptor.shift = 0.0;
      descriptor.scale = 1.0;
      return Coordinates<SharedImage const>({descriptor}, {centredToWorld}, {centredToWorld.inverse()},
                                            Eigen::Vector4d::Zero(), false, CoordinateType::World);
    }

    /// The inverse of the symmetric normal matrix, or nothing when it is rank deficient. Scaling to a unit diagonal
    /// first makes the rank test independent of the grid's extent in millimetres.
    std::optional<Eigen::Matrix4d> rankCheckedInverse(Eigen::Matrix4d const& normal)
    {
      Eigen::Vector4d const diagonal = normal.diagonal();
      if ((diagonal.array() <= 0.0).any() || !diagonal.allFinite())
        return std::nullopt;
      Eigen::Matrix4d const scaling = diagonal.cwiseSqrt().cwiseInverse().asDiagonal();
      Eigen::FullPivLU<Eigen::Matrix4d> lu(scaling * normal * scaling);
      lu.setThreshold(kRankThreshold);
      if (lu.rank() < 4)
        return std::nullopt;
      return Eigen::Matrix4d(scaling * lu.inverse() * scaling);
    }
  } // namespace

  AffineFieldProjection::AffineFieldProjection(SharedImage const& field)
    : m_planar(field.descriptor().dimension() < 3)
  {
    Eigen::Matrix4d const toWorld = field.matrixToWorld();
    m_centre = toWorld.block<3, 1>(0, 3);
    m_centredToWorld = toWorld;
    m_centredToWorld.block<3, 1>(0, 3).setZero();

    auto const c = centredCoordinates(field, m_centredToWorld);
    Eigen::VectorXd const s1 = (combineChannels(c, 1.0) * internal::broadcast(Scalar<double>(1.0), 4)).sum();
    Eigen::VectorXd const s2 = (c * c * internal::broadcast(Scalar<double>(1.0), 3)).sum();
    Eigen::VectorXd const s3 =
        (c * internal::swizzle(c, {1, 2, 0}) * internal::broadcast(Scalar<double>(1.0), 3)).sum();

    Eigen::Matrix4d normal;
    // clang-format off
    normal << s2[0], s3[0], s3[2], s1[0],
              s3[0], s2[1], s3[1], s1[1],
              s3[2], s3[1], s2[2], s1[2],
              s1[0], s1[1], s1[2], s1[3];
    // clang-format on
    if (m_planar)
    {
      // A plane is fitted in (x, y, 1): z is not a free coordinate of its voxels.
      normal.row(2).setZero();
      normal.col(2).setZero();
      normal(2, 2) = 1.0;
    }
    m_inverse = rankCheckedInverse(normal);
  }

  std::optional<Eigen::Matrix4d> AffineFieldProjection::makeAffine(SharedImage& field) const
  {
    if (!m_inverse)
      return std::nullopt;
    auto const c = centredCoordinates(field, m_centredToWorld);
    auto const p = combineChannels(c, 1.0);
    Array<SharedImage> const u(field);
    std::size_t const components = m_planar ? 2 : 3;

    // Fit every component before writing any, in centred coordinates.
    Eigen::Matrix<double, 3, 4> centredRows = Eigen::Matrix<double, 3, 4>::Zero();
    for (std::size_t k = 0; k < components; ++k)
    {
      Eigen::Vector4d b =
          (internal::broadcast(internal::swizzle(u, {k}), 4) * p * internal::broadcast(Scalar<double>(1.0), 4)).sum();
      if (m_planar)
        b[2] = 0.0;
      centredRows.row(Eigen::Index(k)) = (*m_inverse * b).transpose();
    }
    for (std::size_t k = 0; k < components; ++k)
    {
      Array<SharedImage> target(field);
      internal::swizzle(target, {k}) = internal::channelSum(
          ChannelWiseScalar<double, 4>(Eigen::Vector4d(centredRows.row(Eigen::Index(k)).transpose())) * p);
    }

    // u_k = a · (p − centre) + a₃ in world coordinates p.
    Eigen::Matrix4d fit = Eigen::Matrix4d::Identity();
    for (std::size_t k = 0; k < components; ++k)
    {
      fit.block<1, 3>(Eigen::Index(k), 0) = centredRows.block<1, 3>(Eigen::Index(k), 0);
      fit(Eigen::Index(k), 3) =
          centredRows(Eigen::Index(k), 3) - centredRows.block<1, 3>(Eigen::Index(k), 0).dot(m_centre);
    }
    return fit;
  }
} // namespace Tarvonix
