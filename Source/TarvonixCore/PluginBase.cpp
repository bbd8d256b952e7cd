// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/PluginBase.h"

namespace Tarvonix
{
  PluginBase::~PluginBase() = default;
} // namespace Tarvonix
