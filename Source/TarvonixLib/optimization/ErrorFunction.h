// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <vector>

namespace Tarvonix
{
  /// An independent measure of how wrong the current state of an optimisation is, for example the
  /// distances of corresponding points after a registration. Unlike the cost it is not optimised: an
  /// Optimizer asks for it after the first and after the last evaluation of a run and keeps the values
  /// (`Optimizer::error`), so that they can be reported beside the cost.
  class TARVONIX_LIB_EXPORT ErrorFunction
  {
  public:
    virtual ~ErrorFunction();

    /// Replaces `errors` by the error values of the state that the last cost evaluation left.
    virtual void evaluateError(std::vector<double>& errors) = 0;
    /// Called once when a run starts, before any evaluation; does nothing by default.
    virtual void prepareError();
  };
} // namespace Tarvonix
