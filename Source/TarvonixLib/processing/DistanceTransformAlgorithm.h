// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

namespace Tarvonix
{
  class SharedImageSet;

  /// The exact Euclidean distance transform of a label map's current image (voxels not 0 form the mask), in
  /// millimetres on the image's spacing; the output set takes the input's pose.
  ///
  /// Modes: 0 distance to the mask (0 inside); 1 distance to the background (0 outside); 3 signed: outside the
  /// distance to the mask, inside minus the distance to the background.
  class TARVONIX_LIB_EXPORT DistanceTransformAlgorithm : public Algorithm
  {
  public:
    enum Mode : int
    {
      ToMask = 0,
      ToBackground = 1,
      Signed = 3,
    };

    explicit DistanceTransformAlgorithm(SharedImageSet const* labels);
    void setMode(int mode) { m_mode = mode; }

    /// Status 0 on success, 1 (logged) for a missing or non-8-bit image, an unknown mode or an empty mask.
    void compute() override;
    OwningDataList takeOutput() override { return std::move(m_output); }

  private:
    SharedImageSet const* m_labels;
    int m_mode = Signed;
    OwningDataList m_output;
  };
} // namespace Tarvonix
