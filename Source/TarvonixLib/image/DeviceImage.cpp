// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/DeviceImage.h"

namespace Tarvonix
{
  DeviceImage::~DeviceImage() = default;
} // namespace Tarvonix
