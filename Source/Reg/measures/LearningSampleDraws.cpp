// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/LearningSampleDraws.h"

#include "TarvonixLib/data/Pose.h"

#include <cmath>
#include <numbers>

namespace Tarvonix
{
  // Turns a seeded integer sequence into random rotations and rigid motions for training samples.
  // `next` feeds `symmetric` and `rotation`, `motion` is built from `symmetric`, and `matrix`
  // makes the drawn motion a 4 x 4 transform. All draws advance one engine, so the order of calls
  // is part of what a seed reproduces.
  Eigen::Matrix4d LearningSampleMotion::matrix() const
  {
    // C⁻¹ as the translation by −c, so that zero ranges give the identity to the last bit.
    return Pose::translation(-centre) * Pose::eulerToMat(translation, rotation) * Pose::translation(centre);
  }

  LearningSampleDraws::LearningSampleDraws(std::uint64_t seed)
    : m_generator(seed)
  {
  }

  std::int64_t LearningSampleDraws::next()
  {
    // The raw engine output, which every standard library produces alike (distributions may not).
    return static_cast<std::int64_t>(m_generator.engine()() >> 33);
  }

  double LearningSampleDraws::symmetric()
  {
    // Draw 0 gives −1 and draw 2147483647 gives 1, both ends included.
    return 2.0 * static_cast<double>(next()) / MaxDraw - 1.0;
  }

  Eigen::Quaterniond LearningSampleDraws::rotation()
  {
    // Separate statements fix the order of the three draws; as arguments of one call their order
    // would be unspecified.
    double const a = static_cast<double>(next()) / MaxDraw;
    double const theta1 = 2.0 * std::numbers::pi * static_cast<double>(next()) / MaxDraw;
    double const theta2 = 2.0 * std::numbers::pi * static_cast<double>(next()) / MaxDraw;
    // r1² + r2² = 1, so the quaternion has unit length without being normalised.
    double const r1 = std::sqrt(1.0 - a);
    double const r2 = std::sqrt(a);
    return Eigen::Quaterniond(r1 * std::sin(theta1), r1 * std::cos(theta1), r2 * std::sin(theta2),
                              r2 * std::cos(theta2));
  }

  LearningSampleMotion LearningSampleDraws::motion(Eigen::Vector3d const& extentMm, double translationRange,
                                                   double rotationRange)
  {
    LearningSampleMotion drawn;
    // An extent of 200 mm puts the centre within ±50 mm. Zero ranges still use up all nine draws,
    // so changing a range does not shift later samples.
    for (int k = 0; k < 3; ++k)
      drawn.centre[k] = symmetric() * extentMm[k] / 4.0;
    for (int k = 0; k < 3; ++k)
      drawn.translation[k] = translationRange * symmetric();
    for (int k = 0; k < 3; ++k)
      drawn.rotation[k] = rotationRange * symmetric();
    return drawn;
  }
} // namespace Tarvonix
