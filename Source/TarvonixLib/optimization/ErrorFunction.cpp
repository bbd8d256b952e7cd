// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/ErrorFunction.h"

namespace Tarvonix
{
  ErrorFunction::~ErrorFunction() = default;

  void ErrorFunction::prepareError() {}
} // namespace Tarvonix
