// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include "TarvonixCore/Parameter.h"

#include <memory>

namespace Tarvonix
{
  class SharedImageSet;

  /// Crops a label map (focused frame, unsigned 8-bit, one channel) to the boxes of its labels.
  ///
  /// Parameters:
  /// - "oneFramePerLabel" (false): true gives one frame per label value present, in ascending order, each cropped
  ///   to the box of that label and holding only that label's voxels (the others 0); false gives one frame, the
  ///   label map cropped to the box of all its labels.
  /// - "binaryMasks" (false): true writes 1 for the kept voxels instead of their label value.
  /// - "label" (0): the label to crop; 0 crops every label.
  /// - "marginMm" (5): background added on every side of each box, in millimetres (whole voxels, clamped to the
  ///   image), so that a registration or a distance map of a cropped frame sees some background around its label.
  ///
  /// Each frame has the spacing of the map and its own pose: the map's pose moved so that the frame's image centre
  /// lies where the box centre lies in the map, so every voxel keeps its world position. The output set has the
  /// label modality and is named after the map with " cropped".
  ///
  /// Status 0; 1 (logged) without an input, for a map that is not unsigned 8-bit with one channel, or one without
  /// any label.
  class TARVONIX_LIB_EXPORT CropLabelMapAlgorithm : public Algorithm
  {
  public:
    explicit CropLabelMapAlgorithm(SharedImageSet* labelMap);
    ~CropLabelMapAlgorithm() override;

    /// One image set whose focused frame is unsigned 8-bit.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void compute() override;
    /// The cropped set of the last `compute`.
    OwningDataList takeOutput() override;

    Parameter<bool> p_oneFramePerLabel = {"oneFramePerLabel", false, this};
    Parameter<bool> p_binaryMasks = {"binaryMasks", false, this};
    Parameter<int> p_label = {"label", 0, this};
    Parameter<double> p_marginMm = {"marginMm", 5.0, this};

  private:
    SharedImageSet* m_labelMap = nullptr;
    std::unique_ptr<SharedImageSet> m_output;
  };
} // namespace Tarvonix
