// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/DataComponentBase.h"

namespace Tarvonix
{
  DataComponentBase::~DataComponentBase() = default;
} // namespace Tarvonix
