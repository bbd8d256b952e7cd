// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/data/OwningDataList.h"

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
  /// The output is a new set without deformations (name, modality, components, timestamps and selection of the
  /// input), handed over by `takeOutput`. Runs on the CPU.
  class TARVONIX_LIB_EXPORT BakeDeformationAlgorithm : public Algorithm
  {
  public:
    explicit BakeDeformationAlgorithm(SharedImageSet* input);
    ~BakeDeformationAlgorithm() override;

    /// One image set with frames.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void setAdjustSize(bool adjust) { p_adjustSize = adjust; }
    void setNearestInterpolation(bool nearest) { p_nearestInterpolation = nearest; }

    void compute() override;
    OwningDataList takeOutput() override;

    Parameter<bool> p_adjustSize = {"adjustSize", false, this, "Adjust size"};
    Parameter<bool> p_nearestInterpolation = {"nearestInterpolation", false, this, "Nearest interpolation"};

  private:
    /// The frame's grid, grown as "adjustSize" asks.
    ImageDescriptorWorld targetGrid(SharedImage const& frame) const;

    SharedImageSet* m_input;
    OwningDataList m_output;
  };
} // namespace Tarvonix
