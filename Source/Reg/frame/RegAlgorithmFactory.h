// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/AlgorithmFactory.h"

namespace Tarvonix
{
  /// The plugin's algorithm factory, named "Reg": the host publishes each algorithm registered here as
  /// "Reg." plus its id. The constructor registers the algorithms in menu order, then the transformation models, then
  /// the similarity measures.
  class TARVONIX_REG_EXPORT RegAlgorithmFactory : public AlgorithmFactory
  {
  public:
    RegAlgorithmFactory();
    ~RegAlgorithmFactory() override;

    /// Fills the process-wide transformation-model registry of `ImageRegistration`. Numbers already registered are
    /// refused by the registry, so a second run leaves it as it was.
    static void registerTransformationModels();
    /// Fills the process-wide similarity-measure registry (`SimilarityMeasureFactory::registry()`), by mode and
    /// device: SAD, SSD and NCC on the CPU and the GPU, then NGF on the GPU. Pairs already registered are refused
    /// by the registry, so a second run leaves it as it was.
    static void registerSimilarityMeasures();
  };
} // namespace Tarvonix
