// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

namespace Tarvonix
{
  /// What an Optimizer optimises: a scalar cost of a parameter vector.
  ///
  /// The optimiser calls `evaluate` synchronously on the thread that runs it. An evaluation may have side
  /// effects (a registration writes the candidate pose onto its moving image); every optimiser makes its
  /// last evaluation of a run at the result it returns, so those effects then match the result.
  class TARVONIX_LIB_EXPORT CostFunction
  {
  public:
    virtual ~CostFunction();

    /// The cost of the `n` parameters `x`. When `gradient` is not null it has room for `n` values, and the
    /// function may write the partial derivatives there; an optimiser that needs them estimates those left
    /// unwritten by finite differences. A cost function may call `Optimizer::stop` of the optimiser that
    /// runs it to end the run.
    virtual double evaluate(int n, double const* x, double* gradient) = 0;
    /// The fraction of a parameter's step size at which an optimiser takes central differences of this cost: a
    /// ten-thousandth suits a smooth cost computed in double precision; a cost computed in single precision or from
    /// binned values needs a wider one, or its rounding swamps the difference.
    virtual double differenceStep() const { return 1e-4; }
    /// Leaves what an evaluation at `x` would leave besides its value (a registration's pose on its moving image)
    /// without computing the cost, for a point whose cost is known already; false where only an evaluation can.
    virtual bool placeWithoutEvaluating(int /*n*/, double const* /*x*/) { return false; }
    /// Whether `placeWithoutEvaluating` places every point it is given; an optimiser under an evaluation limit then
    /// needs to keep no evaluation back for its result.
    virtual bool placesWithoutEvaluating() const { return false; }
  };
} // namespace Tarvonix
