// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/ImagewiseModel.h"
#include "TarvonixML/ModelFileAlgorithm.h"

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
  class ImagewiseModelAlgorithm : public ModelFileAlgorithm<ImagewiseModel>
  {
  public:
    using ModelFileAlgorithm::ModelFileAlgorithm;

    /// One image set.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    static std::string inputDescription() { return "one image"; }

    void compute() override;
  };
} // namespace Tarvonix::ML
