// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/ImagewiseModel.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Parameter.h"

#include <optional>
#include <string>

namespace Tarvonix
{
  class SharedImageSet;
}

namespace Tarvonix::ML
{
  /// "Apply Imagewise Model" (id "ML.ImagewiseModel"): runs the image-wise model (`ImagewiseModel`) of the file
  /// "configPath" on the selected image of an image set; the output is a 1 × k `Tensor<2>` of its scores.
  ///
  /// Parameters and failures as for "ML.MachineLearningModel" (category "ML.ImagewiseModel").
  class ImagewiseModelAlgorithm : public Algorithm
  {
  public:
    explicit ImagewiseModelAlgorithm(SharedImageSet* input);
    ~ImagewiseModelAlgorithm() override;

    /// One image set.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    static std::string inputDescription() { return "one image"; }

    void compute() override;
    OwningDataList takeOutput() override;

    Parameter<std::string> p_configPath = {"configPath", "", this, "Model file"};
    Parameter<bool> p_printOnLog = {"Print on Log", false, this, "Print on log"};

  private:
    SharedImageSet* m_input;
    std::optional<ImagewiseModel> m_model;
    std::string m_modelPath;
    OwningDataList m_output;
  };
} // namespace Tarvonix::ML
