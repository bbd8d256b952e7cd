// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/CostFunction.h"

namespace Tarvonix
{
  CostFunction::~CostFunction() = default;
} // namespace Tarvonix
