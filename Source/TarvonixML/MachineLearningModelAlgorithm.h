// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/PixelwiseModel.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Parameter.h"

#include <memory>
#include <optional>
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
  class MachineLearningModelAlgorithm : public Algorithm
  {
  public:
    explicit MachineLearningModelAlgorithm(SharedImageSet* input);
    ~MachineLearningModelAlgorithm() override;

    /// One image set.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    static std::string inputDescription() { return "one image or image sequence"; }

    void compute() override;
    OwningDataList takeOutput() override;

    Parameter<std::string> p_configPath = {"configPath", "", this, "Model file"};
    Parameter<bool> p_printOnLog = {"Print on Log", false, this, "Print on log"};

  private:
    SharedImageSet* m_input;
    std::optional<PixelwiseModel> m_model;
    std::string m_modelPath;
    OwningDataList m_output;
  };
} // namespace Tarvonix::ML
