// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/RegAlgorithmControllerFactory.h"

namespace Tarvonix
{
  RegAlgorithmControllerFactory::RegAlgorithmControllerFactory()
    : AlgorithmControllerFactory("Reg")
  {
  }

  RegAlgorithmControllerFactory::~RegAlgorithmControllerFactory() = default;

  AlgorithmController* RegAlgorithmControllerFactory::create(Algorithm* algorithm) const
  {
    return nullptr;
  }
} // namespace Tarvonix
