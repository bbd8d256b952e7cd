// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/AlgorithmFactory.h"

namespace Tarvonix
{
  /// The plugin's algorithm factory, named "Reg": the host publishes each algorithm registered here as
  /// "Reg." plus its id.
  class TARVONIX_REG_EXPORT RegAlgorithmFactory : public AlgorithmFactory
  {
  public:
    RegAlgorithmFactory();
    ~RegAlgorithmFactory() override;
  };
} // namespace Tarvonix
