// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Parameter.h"

namespace Tarvonix
{
  class SharedImageSet;

  /// Simple per-frame operations on an image set, chosen by the operation code "mode":
  /// - 2 (Flip): mirrors the pixels along the axis "flip" (0 x, 1 y, 2 z). The pose stays, so the result is the
  ///   mirror image about the plane through the image centre normal to that axis. An `ExplicitMask` is mirrored
  ///   with the pixels.
  /// - 8 (Normalize): intensity normalisation to float [0, 1]: every frame's original values (stored / scale −
  ///   shift) are mapped linearly by that frame's minimum and maximum over all channels, minimum to 0 and maximum
  ///   to 1; a constant frame becomes 0. The result is a float image with shift 0 and scale 1. Min/max rather
  ///   than percentiles: the mapping is exact, invertible and leaves no value outside [0, 1].
  /// Other codes are reported (status InvalidInput).
  ///
  /// Output: with "createNew" (the default) a new set (name, modality, components, poses, timestamps and
  /// selection of the input; masks and deformations shared unless changed as above), handed over by
  /// `takeOutput`; otherwise the frames' pixels are replaced in place.
  class TARVONIX_LIB_EXPORT BasicImageProcessing : public Algorithm
  {
  public:
    enum Operation : int
    {
      Flip = 2,
      Normalize = 8,
    };

    explicit BasicImageProcessing(SharedImageSet* input);
    ~BasicImageProcessing() override;

    /// One image set with frames.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void setMode(int operation) { p_mode = operation; }
    int mode() const { return p_mode; }
    void setCreateNew(bool createNew) { p_createNew = createNew; }
    void setFlipAxis(int axis) { p_flip = axis; }

    void compute() override;
    OwningDataList takeOutput() override;

    Parameter<int> p_mode = {"mode", Normalize, this, "Operation"};
    Parameter<bool> p_createNew = {"createNew", true, this, "Create new image"};
    Parameter<int> p_flip = {"flip", 0, this, "Flip axis"};

  private:
    SharedImageSet* m_input;
    OwningDataList m_output;
  };
} // namespace Tarvonix
