// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Dense>

#include <vector>

/// Conversions between pose parameter vectors and 4x4 matrices.
///
/// Convention (used by every optimiser-driven registration):
/// - translations in millimetres, angles in degrees;
/// - rigid: M = T(t) * Rz(rz) * Ry(ry) * Rx(rx), i.e. the rotation about x is applied first;
/// - affine: M = T(t) * R(r) * H(h) * S(s), with S = diag(scale factors) and H unit upper triangular
///   with (h0, h1, h2) at (0,1), (0,2), (1,2). With `factors` false (the registrations' choice) the
///   scale and shear parameters are percentages of change: factor = 1 + s/100, shear = h/100, so that
///   all twelve parameters are zero at the identity and have comparable magnitudes.
namespace Tarvonix::Pose
{
  /// Rigid matrix from a translation and three Euler angles.
  TARVONIX_LIB_EXPORT Eigen::Matrix4d eulerToMat(Eigen::Vector3d const& translation, Eigen::Vector3d const& anglesDeg);
  /// Rigid matrix from (tx, ty, tz, rx, ry, rz); missing trailing entries count as 0.
  TARVONIX_LIB_EXPORT Eigen::Matrix4d eulerToMat(std::vector<double> const& parameters);
  /// Translation and Euler angles (in [-180, 180]) of the rotation part of a rigid matrix.
  /// At gimbal lock (ry = ±90°) rz is set to 0 and rx takes the whole remaining rotation.
  TARVONIX_LIB_EXPORT void matToEuler(Eigen::Matrix4d const& matrix, Eigen::Vector3d& translation,
                                      Eigen::Vector3d& anglesDeg);
  TARVONIX_LIB_EXPORT std::vector<double> matToEuler(Eigen::Matrix4d const& matrix);

  TARVONIX_LIB_EXPORT Eigen::Matrix4d affineToMat(Eigen::Vector3d const& translation, Eigen::Vector3d const& anglesDeg,
                                                  Eigen::Vector3d const& scale, Eigen::Vector3d const& shear,
                                                  bool factors = false);
  /// Affine matrix from twelve parameters (t, r, s, h); missing trailing entries count as 0.
  TARVONIX_LIB_EXPORT Eigen::Matrix4d affineToMat(std::vector<double> const& parameters, bool factors = false);
  /// Inverse of `affineToMat` for matrices whose linear part has a positive determinant; a
  /// mirroring matrix gives a negative third scale.
  TARVONIX_LIB_EXPORT std::vector<double> matToAffine(Eigen::Matrix4d const& matrix, bool factors = false);

  /// `matrix` with its last row exactly 0 0 0 1 where it lies within 1e-9 of it, as the rounding of an inverse or a
  /// product of poses leaves it (1.0000000000000002); unchanged otherwise. Poses are stored so, and so read as
  /// affine maps by every exact test.
  TARVONIX_LIB_EXPORT Eigen::Matrix4d withExactAffineRow(Eigen::Matrix4d const& matrix);

  /// Whether `matrix` is a rotation and translation only: finite, with the last row 0 0 0 1, and neither scaling nor
  /// shearing by more than 1e-4 (the Euclidean norms of the scale factors' changes and of the shears of
  /// `matToAffine`). A mirroring matrix is not rigid. Such a pose is fully described by a translation and Euler
  /// angles.
  TARVONIX_LIB_EXPORT bool isRigid(Eigen::Matrix4d const& matrix);

  /// Derivative of `eulerToMat(parameters)` with respect to parameter i (0..5): per millimetre for the
  /// translations, per degree for the angles. Zero for other indices.
  TARVONIX_LIB_EXPORT Eigen::Matrix4d eulerDerivative(int i, std::vector<double> const& parameters);
  /// Derivative of `affineToMat(parameters, factors)` with respect to parameter i (0..11), in the units of the
  /// parameters: per millimetre, per degree and, with `factors` false, per percent. Zero for other indices.
  TARVONIX_LIB_EXPORT Eigen::Matrix4d affineDerivative(int i, std::vector<double> const& parameters,
                                                       bool factors = false);

  /// How far pose `b` lies from pose `a` (both world-to-image matrices): `translationMm` is the distance the
  /// image origin moved in world coordinates, `rotationDeg` the angle (0 to 180) of the rotation that turns the
  /// image's axes from `a` to `b`. Scaling and shearing are ignored: the rotation is that of the polar
  /// decomposition of each linear part. `axis`, when given, receives the unit rotation axis in world coordinates
  /// (zero without rotation).
  TARVONIX_LIB_EXPORT void distance(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b, double& translationMm,
                                    double& rotationDeg, Eigen::Vector3d* axis = nullptr);

  /// Translation by a vector.
  TARVONIX_LIB_EXPORT Eigen::Matrix4d translation(Eigen::Vector3d const& t);
} // namespace Tarvonix::Pose
