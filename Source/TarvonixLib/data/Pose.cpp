// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/Pose.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Tarvonix::Pose
{
  namespace
  {
    // Converts between 4x4 matrices and pose parameters, differentiates the matrices by those
    // parameters, and compares poses. Parameter vectors hold translation, angles in degrees about
    // x, y and z, then scale and shear, three values each. Matrices are composed as translation *
    // Rz * Ry * Rx * shear * scale, and the decompositions and derivatives rely on exactly this
    // order, so a change to one function has to be carried into the others. isRigid builds on the
    // affine decomposition.
    constexpr double kDegToRad = std::numbers::pi / 180.0;
    constexpr double kRadToDeg = 180.0 / std::numbers::pi;

    Eigen::Matrix3d rotation(Eigen::Vector3d const& anglesDeg)
    {
      Eigen::Vector3d const a = anglesDeg * kDegToRad;
      // The rightmost factor acts first: a point is turned about x, then y, then z, all about
      // fixed axes.
      return (Eigen::AngleAxisd(a.z(), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(a.y(), Eigen::Vector3d::UnitY()) *
              Eigen::AngleAxisd(a.x(), Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
    }

    Eigen::Vector3d anglesOf(Eigen::Matrix3d const& r)
    {
      // R = Rz(c) Ry(b) Rx(a): R(2,0) = -sin b, R(2,1) = cos b sin a, R(2,2) = cos b cos a,
      // R(1,0) = sin c cos b, R(0,0) = cos c cos b.
      // atan2 keeps b accurate near +-90 degrees, where asin(-R(2,0)) loses half the digits.
      double const cosB = std::hypot(r(0, 0), r(1, 0));
      double const b = std::atan2(-r(2, 0), cosB);
      double a = 0.0;
      double c = 0.0;
      if (cosB > 1e-12)
      {
        a = std::atan2(r(2, 1), r(2, 2));
        c = std::atan2(r(1, 0), r(0, 0));
      }
      else
      {
        // Gimbal lock: only a -/+ c is determined; put it all into a.
        double const sinB = b > 0.0 ? 1.0 : -1.0;
        // With b = 90, a = 30 and c = 10 degrees, r(0,1) = sin 20 and r(1,1) = cos 20, so the
        // result is a = 20, c = 0, which gives the same matrix.
        a = std::atan2(sinB * r(0, 1), r(1, 1));
      }
      return Eigen::Vector3d(a, b, c) * kRadToDeg;
    }

    Eigen::Matrix3d axisRotation(int axis, double radians)
    {
      return Eigen::AngleAxisd(radians, Eigen::Vector3d::Unit(axis)).toRotationMatrix();
    }

    /// d/dθ of the rotation by θ radians about an axis: the generator times the rotation.
    Eigen::Matrix3d axisRotationDerivative(int axis, double radians)
    {
      // The cross-product matrix of the axis. For z (axis 2), a = 0 and b = 1, so entry (1,0) is 1
      // and (0,1) is -1.
      Eigen::Matrix3d generator = Eigen::Matrix3d::Zero();
      int const a = (axis + 1) % 3;
      int const b = (axis + 2) % 3;
      generator(b, a) = 1.0;
      generator(a, b) = -1.0;
      return generator * axisRotation(axis, radians);
    }

    /// Derivative of Rz Ry Rx with respect to angle `axis` (0 x, 1 y, 2 z), per degree.
    Eigen::Matrix3d rotationDerivative(int axis, Eigen::Vector3d const& anglesDeg)
    {
      Eigen::Vector3d const a = anglesDeg * kDegToRad;
      Eigen::Matrix3d factors[3] = {axisRotation(2, a.z()), axisRotation(1, a.y()), axisRotation(0, a.x())};
      // The factors stand in z, y, x order, hence 2 - axis. Only the factor that depends on the
      // angle is replaced, and the final kDegToRad converts the derivative from per radian to per
      // degree.
      factors[2 - axis] = axisRotationDerivative(axis, a[axis]);
      return factors[0] * factors[1] * factors[2] * kDegToRad;
    }

    Eigen::Vector3d at(std::vector<double> const& p, std::size_t first)
    {
      Eigen::Vector3d v = Eigen::Vector3d::Zero();
      // Missing entries read as zero, so a short vector is allowed. Six values give an affine
      // matrix without scaling or shearing in percent mode, but with factors the zero scale makes
      // it singular.
      for (std::size_t i = 0; i < 3 && first + i < p.size(); ++i)
        v[static_cast<Eigen::Index>(i)] = p[first + i];
      return v;
    }
  } // namespace

  Eigen::Matrix4d translation(Eigen::Vector3d const& t)
  {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) = t;
    return m;
  }

  Eigen::Matrix4d eulerToMat(Eigen::Vector3d const& t, Eigen::Vector3d const& anglesDeg)
  {
    Eigen::Matrix4d m = translation(t);
    m.block<3, 3>(0, 0) = rotation(anglesDeg);
    return m;
  }

  Eigen::Matrix4d eulerToMat(std::vector<double> const& p)
  {
    return eulerToMat(at(p, 0), at(p, 3));
  }

  void matToEuler(Eigen::Matrix4d const& matrix, Eigen::Vector3d& t, Eigen::Vector3d& anglesDeg)
  {
    t = matrix.block<3, 1>(0, 3);
    anglesDeg = anglesOf(matrix.block<3, 3>(0, 0));
  }

  std::vector<double> matToEuler(Eigen::Matrix4d const& matrix)
  {
    Eigen::Vector3d t, r;
    matToEuler(matrix, t, r);
    return {t.x(), t.y(), t.z(), r.x(), r.y(), r.z()};
  }

  Eigen::Matrix4d affineToMat(Eigen::Vector3d const& t, Eigen::Vector3d const& anglesDeg, Eigen::Vector3d const& scale,
                              Eigen::Vector3d const& shear, bool factors)
  {
    // Without factors, scale is a percentage change and shear a percentage: 10 becomes a factor of
    // 1.1, and a shear of 5 becomes 0.05.
    Eigen::Vector3d const s = factors ? scale : (Eigen::Vector3d::Ones() + scale / 100.0).eval();
    Eigen::Vector3d const h = factors ? shear : (shear / 100.0).eval();
    Eigen::Matrix3d hm = Eigen::Matrix3d::Identity();
    hm(0, 1) = h[0];
    hm(0, 2) = h[1];
    hm(1, 2) = h[2];
    Eigen::Matrix4d m = translation(t);
    // Scaling acts first, then shearing, then rotation; matToAffine undoes the product in this
    // order.
    m.block<3, 3>(0, 0) = rotation(anglesDeg) * hm * s.asDiagonal();
    return m;
  }

  Eigen::Matrix4d affineToMat(std::vector<double> const& p, bool factors)
  {
    return affineToMat(at(p, 0), at(p, 3), at(p, 6), at(p, 9), factors);
  }

  Eigen::Matrix4d eulerDerivative(int i, std::vector<double> const& p)
  {
    // Starts from zero rather than identity, because the constant last row has derivative zero.
    Eigen::Matrix4d d = Eigen::Matrix4d::Zero();
    if (i >= 0 && i < 3)
      d(i, 3) = 1.0;
    else if (i >= 3 && i < 6)
      d.block<3, 3>(0, 0) = rotationDerivative(i - 3, at(p, 3));
    return d;
  }

  Eigen::Matrix4d affineDerivative(int i, std::vector<double> const& p, bool factors)
  {
    Eigen::Matrix4d d = Eigen::Matrix4d::Zero();
    if (i < 0 || i >= 12)
      return d;
    if (i < 3)
    {
      d(i, 3) = 1.0;
      return d;
    }
    // The chain-rule factor: one percent changes a scale or shear entry by 0.01.
    double const unit = factors ? 1.0 : 0.01;
    Eigen::Vector3d const scale = at(p, 6);
    Eigen::Vector3d const shear = at(p, 9);
    Eigen::Vector3d const s = factors ? scale : (Eigen::Vector3d::Ones() + scale * unit).eval();
    Eigen::Vector3d const h = shear * unit;
    Eigen::Matrix3d hm = Eigen::Matrix3d::Identity();
    hm(0, 1) = h[0];
    hm(0, 2) = h[1];
    hm(1, 2) = h[2];
    Eigen::Matrix3d r = rotation(at(p, 3));
    Eigen::Matrix3d sm = s.asDiagonal();
    if (i < 6)
      r = rotationDerivative(i - 3, at(p, 3));
    else if (i < 9)
    {
      // Only the entry of the chosen parameter varies, so the other diagonal entries vanish from
      // the derivative.
      sm.setZero();
      sm(i - 6, i - 6) = unit;
    }
    else
    {
      // Positions of the three shear values in the upper triangle, as affineToMat places them:
      // (0,1), (0,2), (1,2).
      static constexpr int row[3] = {0, 0, 1};
      static constexpr int col[3] = {1, 2, 2};
      hm.setZero();
      hm(row[i - 9], col[i - 9]) = unit;
    }
    d.block<3, 3>(0, 0) = r * hm * sm;
    return d;
  }

  std::vector<double> matToAffine(Eigen::Matrix4d const& matrix, bool factors)
  {
    // A = R * U with U = H * S upper triangular: a QR decomposition with a positive diagonal,
    // except that a mirror is carried by the last diagonal entry so that R stays a rotation.
    Eigen::Matrix3d const a = matrix.block<3, 3>(0, 0);
    Eigen::HouseholderQR<Eigen::Matrix3d> qr(a);
    Eigen::Matrix3d q = qr.householderQ();
    Eigen::Matrix3d u = qr.matrixQR().triangularView<Eigen::Upper>();
    for (int i = 0; i < 3; ++i)
    {
      // Negating row i of U and column i of Q leaves Q * U unchanged, so signs can be moved freely
      // between the two.
      if (u(i, i) < 0.0 && i < 2)
      {
        u.row(i) *= -1.0;
        q.col(i) *= -1.0;
      }
    }
    // The first two scales are already positive, so flipping the third is what remains to make Q a
    // rotation. diag(1, 1, -1) yields no rotation and scales 1, 1, -1.
    if (q.determinant() < 0.0)
    {
      u.row(2) *= -1.0;
      q.col(2) *= -1.0;
    }
    Eigen::Vector3d s = u.diagonal();
    // U = H * S multiplies each shear by the scale of its column, so dividing by that scale
    // recovers it. A zero scale gives non-finite shears.
    Eigen::Vector3d h(u(0, 1) / s[1], u(0, 2) / s[2], u(1, 2) / s[2]);
    if (!factors)
    {
      s = (s - Eigen::Vector3d::Ones()) * 100.0;
      h *= 100.0;
    }
    Eigen::Vector3d const r = anglesOf(q);
    Eigen::Vector3d const t = matrix.block<3, 1>(0, 3);
    return {t.x(), t.y(), t.z(), r.x(), r.y(), r.z(), s.x(), s.y(), s.z(), h.x(), h.y(), h.z()};
  }

  Eigen::Matrix4d withExactAffineRow(Eigen::Matrix4d const& matrix)
  {
    Eigen::RowVector4d const affineRow(0.0, 0.0, 0.0, 1.0);
    // Checked for finite values first, since NaN makes the maximum unreliable. A last row that
    // differs by more than rounding is left as it is, so a projective matrix is not turned into an
    // affine one.
    if (!matrix.row(3).allFinite() || (matrix.row(3) - affineRow).cwiseAbs().maxCoeff() > 1e-9)
      return matrix;
    Eigen::Matrix4d exact = matrix;
    exact.row(3) = affineRow;
    return exact;
  }

  bool isRigid(Eigen::Matrix4d const& matrix)
  {
    // The exact comparison works because rounding in the last row has already been replaced.
    if (!matrix.allFinite() || withExactAffineRow(matrix).row(3) != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0))
      return false;
    // A mirrored matrix fails as well: its third scale is near -1, so the scaling deviation is
    // about 2.
    std::vector<double> const affine = matToAffine(withExactAffineRow(matrix), true);
    Eigen::Vector3d const scaling(affine[6] - 1.0, affine[7] - 1.0, affine[8] - 1.0);
    Eigen::Vector3d const shearing(affine[9], affine[10], affine[11]);
    // Written so that a NaN norm fails the test.
    return scaling.norm() <= 1e-4 && shearing.norm() <= 1e-4;
  }

  void distance(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b, double& translationMm, double& rotationDeg,
                Eigen::Vector3d* axis)
  {
    // The matrices map world to image, so the inverse's last column is the world position of the
    // image origin; translationMm is the distance between the two origins.
    Eigen::Matrix4d const aToWorld = a.inverse();
    Eigen::Matrix4d const bToWorld = b.inverse();
    translationMm = (bToWorld.block<3, 1>(0, 3) - aToWorld.block<3, 1>(0, 3)).norm();

    // The rotation part of each image-to-world matrix, free of scaling and shearing.
    auto const rotationOf = [](Eigen::Matrix4d const& m) -> Eigen::Matrix3d
    {
      Eigen::JacobiSVD<Eigen::Matrix3d> svd(m.block<3, 3>(0, 0), Eigen::ComputeFullU | Eigen::ComputeFullV);
      // Dropping the singular values from U * S * V^T leaves the orthogonal matrix closest to the
      // input.
      return svd.matrixU() * svd.matrixV().transpose();
    };
    // The turn in world coordinates that takes the orientation of a to that of b.
    Eigen::AngleAxisd const turn(rotationOf(bToWorld) * rotationOf(aToWorld).transpose());
    rotationDeg = std::abs(turn.angle()) * kRadToDeg;
    // Without a turn the axis is undefined, so zero is reported instead of an arbitrary direction.
    if (axis)
      *axis = turn.angle() == 0.0 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(turn.axis());
  }
} // namespace Tarvonix::Pose
