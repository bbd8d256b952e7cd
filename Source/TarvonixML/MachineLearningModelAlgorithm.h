// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/ModelFileAlgorithm.h"
#include "TarvonixML/PixelwiseModel.h"

#include <string>

namespace Tarvonix
{
  class SharedImageSet;
}

namespace Tarvonix::ML
{
  /// "ML.MachineLearningModel": runs the per-voxel model (`PixelwiseModel`) of the file "configPath" on every
  /// frame of an image set. The output set holds one float image per frame on the frame's grid and pose, with one
  /// channel per model output (for the shipped segmentation models: the probability of each class).
  ///
  /// Parameters: "configPath" (text): the model file, resolved in the trusted model folders (`ModelLocator`) when
  /// `compute` runs, never before; "Print on Log" (bool, false): log a summary of the model.
  /// Status 0 on success; otherwise an error line (category "ML.MachineLearningModel") says why: no input, a
  /// refused or malformed model file, or frames whose channel count is not the model's.
  class MachineLearningModelAlgorithm : public ModelFileAlgorithm<PixelwiseModel>
  {
  public:
    using ModelFileAlgorithm::ModelFileAlgorithm;

    /// One image set.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    static std::string inputDescription() { return "one image or image sequence"; }

    void compute() override;
  };
} // namespace Tarvonix::ML
