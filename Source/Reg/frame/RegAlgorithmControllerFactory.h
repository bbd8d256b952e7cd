// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"

namespace Tarvonix
{
  /// The plugin's panel factory, named "Reg". It answers the plugin's algorithms from a table of algorithm classes
  /// in a fixed order: the first class the algorithm is (itself or by derivation) decides between the class's own
  /// panel and the host's default panel. Other algorithms, and null, get null, so that the host asks its other
  /// panel factories.
  class TARVONIX_REG_EXPORT RegAlgorithmControllerFactory : public AlgorithmControllerFactory
  {
  public:
    RegAlgorithmControllerFactory();
    ~RegAlgorithmControllerFactory() override;

    /// A new panel, owned by the caller, or null. The panel keeps the algorithm but does not own it.
    AlgorithmController* create(Algorithm* algorithm) const override;
  };
} // namespace Tarvonix
