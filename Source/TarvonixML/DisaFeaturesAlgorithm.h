// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Parameter.h"

#include <string>

namespace Tarvonix
{
  class SharedImageSet;
}

namespace Tarvonix::ML
{
  /// "ML.DISAFeatures": dense contrast-invariant descriptors (`DisaDescriptor`) of the selected image of an image
  /// set. The output holds the descriptor image (float, one channel per descriptor entry, unit length per voxel,
  /// on the input's grid and pose; name "<input>_DISA") and then the companion volume: a copy of the input image
  /// covering the same region (name "<input>_companion").
  ///
  /// Parameters: "fineScaleMm" (2) and "coarseScaleMm" (4), the two scales; "model" (text, empty) and "modelPath"
  /// (text, empty): with "model" = "9999" the per-voxel model of "modelPath" (a one-input `PixelwiseModel` read
  /// from the trusted model folders when `compute` runs) adds its outputs as further channels before the
  /// normalisation. Status 0 on success; errors (category "ML.DISAFeatures") for no input, an unknown "model" and
  /// a refused model file.
  class DisaFeaturesAlgorithm : public Algorithm
  {
  public:
    explicit DisaFeaturesAlgorithm(SharedImageSet* input);
    ~DisaFeaturesAlgorithm() override;

    /// One image set.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    static std::string inputDescription() { return "one volume"; }

    void compute() override;
    OwningDataList takeOutput() override;

    Parameter<double> p_fineScaleMm = {"fineScaleMm", 2.0, this, "Fine scale (mm)"};
    Parameter<double> p_coarseScaleMm = {"coarseScaleMm", 4.0, this, "Coarse scale (mm)"};
    Parameter<std::string> p_model = {"model", "", this, "Model"};
    Parameter<std::string> p_modelPath = {"modelPath", "", this, "Model path"};

    /// The "model" value that adds the per-voxel map of "modelPath".
    static constexpr char const* modelFromFile = "9999";

  private:
    SharedImageSet* m_input;
    OwningDataList m_output;
  };
} // namespace Tarvonix::ML
