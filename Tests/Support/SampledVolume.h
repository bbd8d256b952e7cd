// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Dense>

#include <functional>
#include <memory>

namespace Tarvonix::Testing
{
  /// A cube of `size`³ voxels of `spacingMm` whose voxel holds `value(world, channel)`, the world position being the
  /// voxel centre mapped through `imageToWorld`, while the image's own pose stays the identity: the pose that
  /// registers it onto a volume sampled with the identity is the inverse of `imageToWorld`.
  template <class T>
  std::unique_ptr<SharedImageSet> sampledVolume(int size, double spacingMm, Eigen::Matrix4d const& imageToWorld,
                                                std::function<double(Eigen::Vector3d const&, int)> const& value,
                                                Data::Modality modality = Data::NoModality, int channels = 1)
  {
    auto pixels = TypedImage<T>::zeros(Eigen::Vector3i::Constant(size), channels);
    pixels->setSpacing(Eigen::Vector3d::Constant(spacingMm), true);
    for (int z = 0; z < size; ++z)
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
          Eigen::Vector3d const p =
              (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5 - size / 2.0)) * spacingMm;
          Eigen::Vector3d const w = (imageToWorld * p.homogeneous()).head<3>();
          for (int c = 0; c < channels; ++c)
            pixels->setValue(static_cast<T>(value(w, c)), x, y, z, c);
        }
    auto set = std::make_unique<SharedImageSet>(std::move(pixels));
    set->setModality(modality);
    return set;
  }

  /// The three organ-like blobs of the prediction-map tests (world millimetres): class k's normalised radius at a
  /// point, below 1 inside.
  inline double organRadius(int k, Eigen::Vector3d const& w)
  {
    struct Blob
    {
      Eigen::Vector3d centre, radii;
    };
    static Blob const blobs[] = {
        {{-24, 8, 0}, {22, 14, 18}},
        {{22, -13, 10}, {11, 11, 11}},
        {{8, 24, -19}, {10, 6.5, 14}},
    };
    Blob const& b = blobs[k];
    return (w - b.centre).cwiseQuotient(b.radii).norm();
  }

  /// The class of a world position among the organ blobs (the first that holds it), −1 outside all of them.
  inline int organClass(Eigen::Vector3d const& w)
  {
    for (int k = 0; k < 3; ++k)
      if (organRadius(k, w) < 1.0)
        return k;
    return -1;
  }

  /// The probability of class k at a world position: it rises from 0 to 1 across the blob's border.
  inline double organProbability(int k, Eigen::Vector3d const& w)
  {
    return std::clamp(0.5 + 2.0 * (1.0 - organRadius(k, w)), 0.0, 1.0);
  }

  /// A liver-like label at a world position: an ellipsoid with a lobe to one side (label 1), and a kidney-like blob
  /// (label 2) below it that liver initialisation must treat as background.
  inline int liverLikeLabel(Eigen::Vector3d const& w)
  {
    Eigen::Vector3d const body = w.cwiseQuotient(Eigen::Vector3d(40, 27, 22));
    Eigen::Vector3d const lobe = (w - Eigen::Vector3d(-30, 18, 6)) / 17.0;
    if (body.squaredNorm() <= 1.0 || lobe.squaredNorm() <= 1.0)
      return 1;
    if (((w - Eigen::Vector3d(20, -40, -10)) / 12.0).squaredNorm() <= 1.0)
      return 2;
    return 0;
  }
} // namespace Tarvonix::Testing
