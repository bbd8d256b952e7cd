// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/deformations/ClDeformation.h"

namespace Tarvonix
{
  ClDeformation::~ClDeformation() = default;
} // namespace Tarvonix
