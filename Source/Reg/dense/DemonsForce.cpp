// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/DemonsForce.h"

#include <cmath>

namespace Tarvonix
{
  // Chooses the gradient that drives the demons step and evaluates the force of one voxel, both
  // without stored state beyond the three settings.
  Eigen::Vector3d DemonsForce::drivingGradient(Gradient type, Eigen::Vector3d const& fixedGradient,
                                               Eigen::Vector3d const& movingGradient)
  {
    switch (type)
    {
    case Gradient::Reference:
      return fixedGradient;
    case Gradient::Moving:
      return movingGradient;
    case Gradient::Symmetric:
      break;
    }
    return 0.5 * (fixedGradient + movingGradient);
  }

  Eigen::Vector3d DemonsForce::update(double fixedValue, double movingValue, Eigen::Vector3d const& gradientWorld) const
  {
    double const difference = movingValue - fixedValue;
    double const bound = alpha * difference / (2.0 * spacingMm);
    double const denominator = gradientWorld.squaredNorm() + bound * bound;
    // Written as a negated comparison so that a NaN denominator also gives the zero step.
    if (!(denominator > kVanishingDenominator) || !std::isfinite(denominator))
      return Eigen::Vector3d::Zero();
    // With the default settings, a difference of 1 and a gradient of length 1 give 1 / (1 + 1), a
    // step of half a millimetre.
    return (-stepScaling * difference / denominator) * gradientWorld;
  }
} // namespace Tarvonix
