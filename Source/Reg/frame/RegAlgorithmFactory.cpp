// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/RegAlgorithmFactory.h"

namespace Tarvonix
{
  RegAlgorithmFactory::RegAlgorithmFactory()
    : AlgorithmFactory("Reg")
  {
  }

  RegAlgorithmFactory::~RegAlgorithmFactory() = default;
} // namespace Tarvonix
