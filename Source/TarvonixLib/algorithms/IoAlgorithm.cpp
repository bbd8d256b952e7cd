// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/IoAlgorithm.h"

namespace Tarvonix
{
  IoAlgorithm::IoAlgorithm() = default;
  IoAlgorithm::~IoAlgorithm() = default;
  void IoAlgorithm::configureFromGlobalSettings() {}
} // namespace Tarvonix
