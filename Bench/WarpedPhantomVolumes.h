// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../Tests/Support/RegistrationPhantom.h"
#include "../Tests/Support/SmoothWarp.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include <Eigen/Core>

#include <memory>

namespace Tarvonix::Benchmarks
{
  /// The deformable benchmarks' pair: the smooth test phantom as the fixed float volume and its copy sampled through a
  /// smooth warp T of `warpMm` per component as the moving one, on `size` voxels of `spacingMm`. Made per benchmark
  /// (not kept in a static: the volumes' GPU copies must go while the GL context still exists).
  struct WarpedPhantomVolumes
  {
    WarpedPhantomVolumes(Eigen::Vector3i const& size, Eigen::Vector3d const& spacingMm, double warpMm)
      : phantom(size.cast<double>().cwiseProduct(spacingMm))
      , warp(size.cast<double>().cwiseProduct(spacingMm), warpMm)
    {
      fixed = std::make_unique<SharedImageSet>(
          std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacingMm, Eigen::Matrix4d::Identity(), 100.0)));
      moving = std::make_unique<SharedImageSet>(
          std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(size, spacingMm, warp, 100.0)));
    }

    /// The mean of |T(p + d(p)) − p| over the body, d the moving set's current deformation.
    double meanErrorMm() const
    {
      return Testing::meanWarpErrorMm(phantom, warp, fixed->get(-1)->descriptor(), moving->deformation(-1));
    }

    Testing::RegistrationPhantom phantom;
    Testing::SmoothWarp warp;
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
  };
} // namespace Tarvonix::Benchmarks
