// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Dense>

#include <cmath>
#include <memory>
#include <numbers>

namespace Tarvonix::Testing
{
  /// A solid cuboid centred at the world origin, turned by Euler angles (the `Pose` convention), for box fitting:
  /// its axes are the columns of `rotation()` and its sides `extentMm`.
  struct CuboidPhantom
  {
    Eigen::Vector3d extentMm = {10.0, 20.0, 30.0};
    Eigen::Vector3d anglesDeg = {0.0, 10.0, 25.0};

    Eigen::Matrix3d rotation() const
    {
      return Pose::eulerToMat(Eigen::Vector3d::Zero(), anglesDeg).topLeftCorner<3, 3>();
    }
    bool contains(Eigen::Vector3d const& world) const
    {
      Eigen::Vector3d const local = rotation().transpose() * world;
      return (local.cwiseAbs().array() <= extentMm.array() / 2.0).all();
    }

    /// An unsigned 8-bit image with the identity pose: 1 at voxels whose centre lies inside the cuboid.
    std::unique_ptr<SharedImage> image(int voxelsPerSide, double spacingMm) const
    {
      auto pixels = TypedImage<unsigned char>::zeros(Eigen::Vector3i::Constant(voxelsPerSide));
      pixels->setSpacing(Eigen::Vector3d::Constant(spacingMm), true);
      double const origin = (0.5 - voxelsPerSide / 2.0) * spacingMm;
      for (int z = 0; z < voxelsPerSide; ++z)
        for (int y = 0; y < voxelsPerSide; ++y)
          for (int x = 0; x < voxelsPerSide; ++x)
            if (contains(Eigen::Vector3d(x, y, z) * spacingMm + Eigen::Vector3d::Constant(origin)))
              pixels->setValue(1, x, y, z);
      return std::make_unique<SharedImage>(std::move(pixels));
    }

    /// For each row of a fitted rotation (a box axis in data coordinates): the angle in degrees to the nearest cuboid
    /// axis, up to sign, and that axis's side length.
    void matchAxes(Eigen::Matrix3d const& boxRows, Eigen::Vector3d& angleDeg, Eigen::Vector3d& matchedExtent) const
    {
      Eigen::Matrix3d const axes = rotation();
      for (int i = 0; i < 3; ++i)
      {
        Eigen::Vector3d const row = boxRows.row(i).normalized();
        int best = 0;
        double bestDot = -1.0;
        for (int j = 0; j < 3; ++j)
          if (double const dot = std::abs(row.dot(axes.col(j))); dot > bestDot)
            bestDot = dot, best = j;
        angleDeg[i] = std::acos(std::min(bestDot, 1.0)) * 180.0 / std::numbers::pi;
        matchedExtent[i] = extentMm[best];
      }
    }
  };
} // namespace Tarvonix::Testing
