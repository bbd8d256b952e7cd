// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Support/RegistrationPhantom.h"
#include "Support/SampledVolume.h"

namespace Tarvonix::Testing
{
  /// A volume symmetric about a known plane, for mirror-plane estimation: the registration phantom, off-centre so that
  /// no other plane or turn matches it nearly as well, plus its own mirror image; 48³ float voxels of 2 mm.
  struct MirrorPhantom
  {
    Eigen::Vector3d point{3.0, -2.0, 1.0};
    Eigen::Vector3d normal = Eigen::Vector3d(1.0, 0.15, -0.1).normalized();

    Eigen::Vector3d reflect(Eigen::Vector3d const& w) const { return w - 2.0 * normal * normal.dot(w - point); }

    std::unique_ptr<SharedImageSet> volume() const
    {
      constexpr int size = 48;
      constexpr double spacing = 2.0;
      RegistrationPhantom const phantom(Eigen::Vector3d::Constant(size * spacing));
      Eigen::Vector3d const offCentre(0.0, 10.0, -6.0);
      return sampledVolume<float>(size, spacing, Eigen::Matrix4d::Identity(),
                                  [&](Eigen::Vector3d const& w, int)
                                  { return 500.0 * (phantom(w - offCentre) + phantom(reflect(w) - offCentre)); });
    }

    /// A guess: the normal tilted by 6° about an in-plane direction and the point moved 4 mm along the normal, as a
    /// point and two in-plane axes (second × first is the guessed normal).
    void guess(Eigen::Vector3d& guessPoint, Eigen::Vector3d& first, Eigen::Vector3d& second) const
    {
      Eigen::Vector3d const inPlane = normal.cross(Eigen::Vector3d::UnitZ()).normalized();
      Eigen::Vector3d const tilted =
          Eigen::AngleAxisd(6.0 * std::numbers::pi / 180.0, inPlane).toRotationMatrix() * normal;
      first = tilted.cross(Eigen::Vector3d::UnitY()).normalized();
      second = first.cross(tilted);
      guessPoint = point + 4.0 * normal;
    }

    /// The angle in degrees between a refined plane's normal and the true one, up to sign.
    double normalErrorDegrees(Eigen::Vector3d const& first, Eigen::Vector3d const& second) const
    {
      Eigen::Vector3d const found = second.cross(first).normalized();
      return std::acos(std::min(1.0, std::abs(found.dot(normal)))) * 180.0 / std::numbers::pi;
    }
    /// The distance in mm of a point from the true plane.
    double distanceMm(Eigen::Vector3d const& p) const { return std::abs(normal.dot(p - point)); }
  };
} // namespace Tarvonix::Testing
