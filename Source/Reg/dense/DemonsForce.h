// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Core>

namespace Tarvonix
{
  /// The demons force of one voxel: the displacement, in world millimetres, that moves the moving image towards the
  /// fixed one where they differ by `movingValue − fixedValue` and the driving image gradient is `gradientWorld`
  /// (original intensity per millimetre, world axes):
  ///
  ///   u = −s · (m − f) · g / (|g|² + (α (m − f) / (2 h))²)
  ///
  /// after Thirion's demons with the difference term of Cachier et al., "Iconic feature based nonrigid registration:
  /// the PASHA algorithm" (2003): the second term of the denominator bounds the step, |u| ≤ s · h / α, so that
  /// α = 2 and s = 1 move no voxel of spacing h by more than half a voxel per iteration. Here s is the step scaling
  /// ("damping") and h the mean spacing of the displacement field in millimetres.
  ///
  /// Where the denominator vanishes (a flat region with equal values) the force is 0, so that no NaN reaches the
  /// field; so it is where a value or the gradient is not finite (a sample that read a voxel that is not finite lies
  /// outside its image). "DemonsReg.frag" evaluates the same formula on the GPU; this is its CPU twin.
  struct TARVONIX_REG_EXPORT DemonsForce
  {
    /// Which gradient drives the force: that of the fixed image, of the moving image (at the deformed position),
    /// or their mean.
    enum class Gradient : int
    {
      Reference = 0,
      Moving = 1,
      Symmetric = 2,
    };

    /// Denominators at or below this count as vanished (the shader uses the same bound in float).
    static constexpr double kVanishingDenominator = 1e-20;

    double alpha = 2.0;
    double stepScaling = 1.0;
    double spacingMm = 1.0;

    /// The driving gradient of `type` from the two image gradients (world axes).
    static Eigen::Vector3d drivingGradient(Gradient type, Eigen::Vector3d const& fixedGradient,
                                           Eigen::Vector3d const& movingGradient);

    /// The update u of the class comment.
    Eigen::Vector3d update(double fixedValue, double movingValue, Eigen::Vector3d const& gradientWorld) const;
  };
} // namespace Tarvonix
