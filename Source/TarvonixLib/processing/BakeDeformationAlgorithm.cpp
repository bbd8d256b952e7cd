// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/BakeDeformationAlgorithm.h"

#include "TarvonixLib/algorithms/AlgorithmUtils.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/processing/ImageSampling.h"
#include "TarvonixLib/data/SharedImage.h"

#include <cmath>

namespace Tarvonix
{
  // Bakes deformations by telling the base class how to sample and onto which grid.
  // samplingOptions turns the interpolation parameter into an option, and targetGrid returns the
  // frame's own grid or, when size adjustment is on and the frame has a deformation, one enlarged
  // around the displaced voxels. The enlarged grid keeps spacing and orientation; only its voxel
  // counts and the translation of its pose change.
  BakeDeformationAlgorithm::BakeDeformationAlgorithm(SharedImageSet* input)
    : BakeAlgorithm(input, "BakeDeformationAlgorithm")
  {
  }

  bool BakeDeformationAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return AlgorithmUtils::createForSingleImageSet<BakeDeformationAlgorithm>(data, algorithm);
  }

  ImageDescriptorWorld BakeDeformationAlgorithm::targetGrid(SharedImage const& frame) const
  {
    ImageDescriptorWorld grid = frame.descriptorWorld();
    Deformation const* deformation = frame.deformation();
    if (!p_adjustSize || !deformation)
      return grid;

    // Bounding box, in image coordinates, of the frame's box and of every voxel moved to where the deformation
    // shows it (half a voxel around each).
    ImageDescriptor& d = grid.descriptor;
    // Image coordinates have their origin at the middle of the frame, so its box runs from -half
    // to half. Starting from that box means the grid can grow but not shrink.
    Eigen::Vector3d const half = 0.5 * d.extent();
    Eigen::Vector3d low = -half;
    Eigen::Vector3d high = half;
    Eigen::Matrix4d const pixelToWorld = grid.pixelToWorldMatrix();
    Eigen::Matrix4d const& worldToImage = grid.matrix;
    Eigen::Vector3d const voxelHalf = 0.5 * d.spacing;
    long long const rows = static_cast<long long>(d.height) * d.slices;
#pragma omp parallel num_threads(ImageSampling::loopThreads(rows * d.width))
    {
      Eigen::Vector3d threadLow = low;
      Eigen::Vector3d threadHigh = high;
#pragma omp for schedule(static) nowait
      for (long long row = 0; row < rows; ++row)
      {
        // A row index counts through all slices: with a height of 4, row 9 is y = 1 in slice 2.
        double const z = static_cast<double>(row / d.height);
        double const y = static_cast<double>(row % d.height);
        for (int x = 0; x < d.width; ++x)
        {
          Eigen::Vector3d const world = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
          // The result at p samples the frame at p + d(p), so voxel q appears where p + d(p) = q.
          // Taking d at q instead of p avoids solving for p, and is exact only where both
          // displacements agree.
          Eigen::Vector3d const moved = world - deformation->displacement(world);
          Eigen::Vector3d const image = (worldToImage * moved.homogeneous()).head<3>();
          threadLow = threadLow.cwiseMin(image - voxelHalf);
          threadHigh = threadHigh.cwiseMax(image + voxelHalf);
        }
      }
#pragma omp critical
      {
        low = low.cwiseMin(threadLow);
        high = high.cwiseMax(threadHigh);
      }
    }

    Eigen::Vector3i size = d.size();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (int a = 0; a < 3; ++a)
    {
      if (size[a] == 1)
        continue; // a 2-D frame stays 2-D
      // Rounding up covers the whole box, and the 1e-6 keeps round-off from adding a voxel. With
      // low -50, high 53 and spacing 2, 51.5 becomes 52 voxels and the centre moves to 1.5.
      size[a] = static_cast<int>(std::ceil((high[a] - low[a]) / d.spacing[a] - 1e-6));
      centre[a] = 0.5 * (low[a] + high[a]);
    }
    d.width = size[0];
    d.height = size[1];
    d.slices = size[2];
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    // The matrix maps world to image coordinates, so the shift is applied after it, on the left.
    // It brings the middle of the grown box back to the origin, where the descriptor expects the
    // grid's centre.
    shift.block<3, 1>(0, 3) = -centre;
    grid.matrix = shift * grid.matrix;
    return grid;
  }

  std::optional<ImageSampling::Options> BakeDeformationAlgorithm::samplingOptions() const
  {
    ImageSampling::Options options;
    options.interpolation =
        p_nearestInterpolation ? ImageSampling::Interpolation::Nearest : ImageSampling::Interpolation::Linear;
    return options;
  }
} // namespace Tarvonix
