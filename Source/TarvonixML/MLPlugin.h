// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"

namespace Tarvonix::ML
{
  /// The algorithms of the machine-learning plugin, published under the factory prefix "ML":
  /// "ML.MachineLearningModel" (per-voxel model), "ML.ImagewiseModel" (display name "Apply Imagewise Model") and
  /// "ML.DISAFeatures" (contrast-invariant descriptors).
  class MLAlgorithmFactory final : public AlgorithmFactory
  {
  public:
    MLAlgorithmFactory();
  };

  /// The machine-learning plugin (id "Tarvonix.ML"): small, deterministic CPU models read from parameter-tree
  /// files, which the registration plugin's learned measure and descriptor registrations run by name.
  class MLPlugin final : public TarvonixLibPlugin
  {
  public:
    static char const* id() { return "Tarvonix.ML"; }
    std::string author() const override;
    std::string description() const override;
    /// Hands the algorithm factory to the host; no panels. Always 0.
    int init() override;
  };
} // namespace Tarvonix::ML
