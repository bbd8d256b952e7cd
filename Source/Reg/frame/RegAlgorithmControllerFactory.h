// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"

namespace Tarvonix
{
  /// The plugin's panel factory, named "Reg". It answers null for every algorithm, so that the host asks
  /// its other panel factories.
  class TARVONIX_REG_EXPORT RegAlgorithmControllerFactory : public AlgorithmControllerFactory
  {
  public:
    RegAlgorithmControllerFactory();
    ~RegAlgorithmControllerFactory() override;

    AlgorithmController* create(Algorithm* algorithm) const override;
  };
} // namespace Tarvonix
