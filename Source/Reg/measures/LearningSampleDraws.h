// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixCore/Random.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cstdint>

namespace Tarvonix
{
  /// One random rigid motion of a training sample, in world millimetres and the angle unit of `Pose::eulerToMat`
  /// (degrees): the motion turns by `rotation` about the point −`centre` and moves by `translation`.
  struct LearningSampleMotion
  {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    Eigen::Vector3d rotation = Eigen::Vector3d::Zero();

    /// G = C⁻¹ · Q · C with C the translation by `centre` and Q = `Pose::eulerToMat(translation, rotation)`: the
    /// world-to-world matrix of the motion. Zero ranges give exactly the identity.
    Eigen::Matrix4d matrix() const;
  };

  /// The random numbers of the learning-data generator, drawn from a per-instance engine so that a run is
  /// reproducible: equal seeds give equal samples. Every draw is an integer k in [0, 2147483647] (the top 31 bits of
  /// the engine's output), turned into the numbers the generator uses:
  /// - a symmetric number u = 2k / 2147483647 − 1 in [−1, 1];
  /// - a uniformly random rotation (Shoemake), three draws a, θ1, θ2 in that order.
  /// A motion draws nine numbers: the centre, the translation and the angles, x, y, z each.
  class TARVONIX_REG_EXPORT LearningSampleDraws
  {
  public:
    static constexpr std::uint64_t DefaultSeed = Random::Generator::DefaultSeed;
    static constexpr double MaxDraw = 2147483647.0;

    explicit LearningSampleDraws(std::uint64_t seed = DefaultSeed);

    /// Restarts the sequence.
    void setSeed(std::uint64_t seed) { m_generator.setSeed(seed); }
    std::uint64_t seed() const { return m_generator.seed(); }

    /// The next integer in [0, 2147483647].
    std::int64_t next();
    /// 2 · next() / 2147483647 − 1.
    double symmetric();

    /// A uniformly random rotation as a unit quaternion: with a = next() / 2147483647, θ1 and θ2 = 2π next() /
    /// 2147483647 (drawn in this order), w = √(1 − a) sin θ1, x = √(1 − a) cos θ1, y = √a sin θ2, z = √a cos θ2.
    Eigen::Quaterniond rotation();

    /// Centre c_k = u · extentMm_k / 4, translation t_k = translationRange · u, angles r_k = rotationRange · u, drawn
    /// in this order (x, y, z each).
    LearningSampleMotion motion(Eigen::Vector3d const& extentMm, double translationRange, double rotationRange);

  private:
    Random::Generator m_generator;
  };
} // namespace Tarvonix
