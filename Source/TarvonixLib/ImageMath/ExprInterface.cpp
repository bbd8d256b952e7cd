// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ExprInterface.h"

namespace Tarvonix::ImageMath::internal
{
  ExprInterface::~ExprInterface() = default;
} // namespace Tarvonix::ImageMath::internal
