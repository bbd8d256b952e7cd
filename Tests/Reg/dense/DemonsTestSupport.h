// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/RegTestSupport.h"

#include "Support/RegistrationPhantom.h"
#include "Support/SmoothWarp.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include <Eigen/Geometry>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Tarvonix::Testing
{
  /// The textured phantom as the fixed image and its copy sampled through a known smooth warp T as the moving one,
  /// on `voxels` voxels of `voxelMm` per axis (one slice for a planar pair), both under the world → image matrix
  /// `pose`. A planar pair lies in the plane z = 0 and its warp has no z component, so that a 2-D field can undo it.
  /// The warp's amplitude `warpMm` per component moves the body by about 1.1 × that on average.
  struct DemonsPair
  {
    DemonsPair(int voxels, double voxelMm, double warpMm, bool planar = false,
               Eigen::Matrix4d const& pose = Eigen::Matrix4d::Identity())
      : size(voxels, voxels, planar ? 1 : voxels)
      , spacing(Eigen::Vector3d::Constant(voxelMm))
      , phantom(RegistrationPhantom::textured(Eigen::Vector3d::Constant(voxels * voxelMm)))
      , warp(Eigen::Vector3d::Constant(voxels * voxelMm), warpMm)
      , isPlanar(planar)
      , worldToImage(pose)
    {
      Eigen::Matrix4d const imageToWorld = pose.inverse();
      auto const worldOf = [imageToWorld](Eigen::Vector3d const& p)
      { return (imageToWorld * p.homogeneous()).head<3>(); };
      fixed = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(
          size, spacing, [&](Eigen::Vector3d const& p) { return worldOf(p); }, 100.0)));
      moving = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(
          size, spacing, [&](Eigen::Vector3d const& p) { return truth(worldOf(p)); }, 100.0)));
      fixed->get(-1)->setMatrix(pose);
      moving->get(-1)->setMatrix(pose);
      fixed->setName("fixed");
      moving->setName("moving");
    }

    /// T(p), without its z component for a planar pair.
    Eigen::Vector3d truth(Eigen::Vector3d const& p) const
    {
      Eigen::Vector3d moved = warp(p);
      if (isPlanar)
        moved.z() = p.z();
      return moved;
    }

    /// |T(p + d(p)) − p| in millimetres over the fixed voxels p inside the body; d = 0 without a deformation.
    double meanErrorMm(Deformation const* deformation) const
    {
      Eigen::Matrix4d const pixelToWorld = fixed->get(-1)->pixelToWorldMatrix();
      double sum = 0.0;
      long count = 0;
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3d const p = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            if (!phantom.bodyContains(p))
              continue;
            Eigen::Vector3d const d = deformation ? deformation->displacement(p) : Eigen::Vector3d::Zero();
            sum += (truth(p + d) - p).norm();
            ++count;
          }
      return count > 0 ? sum / static_cast<double>(count) : 0.0;
    }

    Eigen::Vector3i size;
    Eigen::Vector3d spacing;
    RegistrationPhantom phantom;
    SmoothWarp warp;
    bool isPlanar;
    Eigen::Matrix4d worldToImage;
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
  };

  /// Every level of a run (its registration's `levelDevices()`) ran on `device`: a CPU run that handed its levels
  /// to the GPU would agree with a GPU run trivially.
  inline void expectEveryLevelOn(int device, std::vector<int> const& levelDevices)
  {
    EXPECT_THAT(levelDevices,
                ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Each(::testing::Eq(device))))
        << "levels asked to run on device " << device;
  }
} // namespace Tarvonix::Testing
