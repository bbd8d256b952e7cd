// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/processing/BakeAlgorithm.h"

#include "TarvonixCore/Parameter.h"

namespace Tarvonix
{
  class SharedImage;
  class SharedImageSet;

  /// Applies the deformations of an image set's frames to their pixels: the result shows without a deformation
  /// what the deformed frames show. At a world point p of the result it holds the frame sampled at p + d(p)
  /// (see `Deformation`). Frames without a deformation are copied onto their grid unchanged.
  ///
  /// Grid: by default each frame's own grid (size, spacing, pose). With "adjustSize" the grid keeps spacing and
  /// orientation but grows to also cover where the deformation moves the frame's voxels (estimated at every voxel
  /// centre q as q − d(q)), so nothing is cut off; its centre, and with it the pose, then moves accordingly.
  ///
  /// Values: linear interpolation, or the nearest voxel with "nearestInterpolation" (always for label maps);
  /// samples outside the frame's physical box are 0. An `ExplicitMask` is baked with the pixels (nearest voxel).
  /// Output and status as for every `BakeAlgorithm`. Runs on the CPU.
  class TARVONIX_LIB_EXPORT BakeDeformationAlgorithm : public BakeAlgorithm
  {
  public:
    explicit BakeDeformationAlgorithm(SharedImageSet* input);

    /// One image set with frames.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void setAdjustSize(bool adjust) { p_adjustSize = adjust; }
    void setNearestInterpolation(bool nearest) { p_nearestInterpolation = nearest; }

    Parameter<bool> p_adjustSize = {"adjustSize", false, this, "Adjust size"};
    Parameter<bool> p_nearestInterpolation = {"nearestInterpolation", false, this, "Nearest interpolation"};

  private:
    /// Linear or nearest, as "nearestInterpolation" asks.
    std::optional<ImageSampling::Options> samplingOptions() const override;
    /// The frame's grid, grown as "adjustSize" asks.
    ImageDescriptorWorld targetGrid(SharedImage const& frame) const override;
  };
} // namespace Tarvonix
