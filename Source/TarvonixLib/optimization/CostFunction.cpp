// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/CostFunction.h"

namespace Tarvonix
{
  CostFunction::~CostFunction() = default;
} // namespace Tarvonix
