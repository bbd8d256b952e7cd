// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/core/GlPolyRigidDeformation.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Tarvonix::Testing
{
  /// An ellipsoidal structure in world millimetres: the phantom's segments.
  struct Blob
  {
    Eigen::Vector3d centre;
    Eigen::Vector3d radii;
    bool contains(Eigen::Vector3d const& p) const
    {
      return ((p - centre).array() / radii.array()).matrix().norm() <= 1.0;
    }
  };

  /// A structure of an ellipsoid and a smaller lobe beside it, so that its orientation shows clearly.
  struct Structure
  {
    Blob main;
    Blob lobe;
    Eigen::Vector3d const& centre() const { return main.centre; }
    bool contains(Eigen::Vector3d const& p) const { return main.contains(p) || lobe.contains(p); }
  };

  /// A phantom of a body with two inner structures: label 1 the body shell (body minus the structures), 2 and 3
  /// the structures.
  struct SegmentPhantom
  {
    Blob body{{0, 0, 0}, {40, 32, 26}};
    Structure left{{{-17, 3, 0}, {12, 10, 9}}, {{-9, 12, 3}, {6, 5, 5}}};
    Structure right{{{17, -4, 2}, {10, 12, 8}}, {{12, -6, 11}, {5, 5, 6}}};

    int labelAt(Eigen::Vector3d const& p) const
    {
      if (left.contains(p))
        return 2;
      if (right.contains(p))
        return 3;
      return body.contains(p) ? 1 : 0;
    }
    /// Smooth intensities: each structure its own brightness and a ramp, edges blurred over about 1.5 mm. The
    /// structures are seen at `leftPoint` and `rightPoint` (their own undeformed positions of the point), so that a
    /// moved copy of the phantom moves each structure rigidly while the body stays.
    double intensityAt(Eigen::Vector3d const& p, Eigen::Vector3d const& leftPoint,
                       Eigen::Vector3d const& rightPoint) const
    {
      auto const soft = [](Blob const& b, Eigen::Vector3d const& q)
      {
        double const rho = ((q - b.centre).array() / b.radii.array()).matrix().norm();
        return 0.5 * (1.0 - std::tanh((rho - 1.0) * b.radii.mean() / 1.5));
      };
      auto const softStructure = [&](Structure const& s, Eigen::Vector3d const& q)
      { return std::max(soft(s.main, q), soft(s.lobe, q)); };
      return 40.0 * soft(body, p) +
             (60.0 + 2.0 * (leftPoint.y() - left.centre().y())) * softStructure(left, leftPoint) +
             (110.0 + 2.0 * (rightPoint.x() - right.centre().x())) * softStructure(right, rightPoint);
    }
    double intensityAt(Eigen::Vector3d const& p) const { return intensityAt(p, p, p); }
  };

  /// A set of one image on a grid of `size` voxels of `spacing` centred at the world origin, with `value(world)`.
  template <class T, class F>
  std::unique_ptr<SharedImageSet> sampledSet(Eigen::Vector3i const& size, double spacing, F value)
  {
    auto image = std::make_unique<TypedImage<T>>(size.x(), size.y(), size.z(), 1);
    image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
    Eigen::Matrix4d const pixelToWorld = image->descriptor().pixelToImageMatrix();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          image->setValue(static_cast<T>(value((pixelToWorld * Eigen::Vector4d(x, y, z, 1)).head<3>().eval())), x, y,
                          z);
    return std::make_unique<SharedImageSet>(std::move(image));
  }

  /// The phantom's labels; without the body only the two structures (labels 2 and 3) are labelled.
  inline std::unique_ptr<SharedImageSet> labelMapOf(SegmentPhantom const& phantom, Eigen::Vector3i const& size,
                                                    double spacing, bool withBody = true)
  {
    auto set = sampledSet<unsigned char>(size, spacing,
                                         [&](Eigen::Vector3d const& p)
                                         {
                                           int const label = phantom.labelAt(p);
                                           return withBody || label != 1 ? label : 0;
                                         });
    set->setModality(Data::LabelMap);
    set->setName("labels");
    return set;
  }

  /// Rigid motion about a point: rotation by `anglesDeg` about `centre`, then `translation`.
  inline Eigen::Matrix4d motionAbout(Eigen::Vector3d const& centre, Eigen::Vector3d const& translation,
                                     Eigen::Vector3d const& anglesDeg)
  {
    Eigen::Matrix4d const r = Pose::eulerToMat(Eigen::Vector3d::Zero(), anglesDeg);
    Eigen::Affine3d to = Eigen::Affine3d::Identity(), back = Eigen::Affine3d::Identity();
    to.translate(-centre);
    back.translate(centre + translation);
    return back.matrix() * r * to.matrix();
  }
  /// The Backwards blend of the include, evaluated on the CPU from the distance volumes.
  inline Eigen::Vector3d backwardsOnCpu(GlPolyRigidDeformation const& deformation, Eigen::Vector3d const& x)
  {
    SharedImageSet const& volumes = *deformation.distanceVolumes();
    std::vector<double> d;
    for (int i = 0; i < volumes.size(); ++i)
    {
      SharedImage const& volume = *volumes.get(i);
      Eigen::Vector4d const h = volume.worldToTextureMatrix() * x.homogeneous();
      Eigen::Vector3d const tex = h.head<3>() / h[3];
      Eigen::Vector3d const inside = tex.cwiseMax(0.0).cwiseMin(1.0);
      double const beyond = ((tex - inside).array() * volume.descriptor().extent().array()).matrix().norm();
      Eigen::Vector3i const size = volume.descriptor().size();
      Eigen::Vector3d const p =
          (inside.array() * size.cast<double>().array() - 0.5).max(0.0).min((size.array() - 1).cast<double>());
      Eigen::Vector3i const lo = p.array().floor().cast<int>();
      Eigen::Vector3i const hi = (lo.array() + 1).min(size.array() - 1);
      Eigen::Vector3d const f = p - lo.cast<double>();
      MemImage const& values = *volume.mem();
      double value = 0.0;
      for (int c = 0; c < 8; ++c)
      {
        Eigen::Vector3i const at((c & 1) ? hi.x() : lo.x(), (c & 2) ? hi.y() : lo.y(), (c & 4) ? hi.z() : lo.z());
        double const w = ((c & 1) ? f.x() : 1 - f.x()) * ((c & 2) ? f.y() : 1 - f.y()) * ((c & 4) ? f.z() : 1 - f.z());
        value += w * values.valueDouble(at.x(), at.y(), at.z());
      }
      double const distance = value + beyond;
      d.push_back(distance >= 0.0 ? distance + 1e-4 : 1e-4 * std::exp(distance)); // the effective distance
    }
    double const nearest = *std::min_element(d.begin(), d.end());
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    double weights = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i)
    {
      double const w = std::pow(nearest / d[i], deformation.distanceExponential);
      Eigen::Matrix4d const inverseMotion =
          deformation.initialSegmentMatrices[i] * deformation.currentSegmentMatrices[i].inverse();
      Eigen::Vector4d const before = inverseMotion * x.homogeneous();
      sum += w * (before.head<3>() / before[3] - x);
      weights += w;
    }
    return sum / weights;
  }

} // namespace Tarvonix::Testing
