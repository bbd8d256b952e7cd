// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/DisplacementJacobian.h"

#include "Reg/core/FreeFormJacobian.h"
#include "Reg/core/ThinPlateSplineJacobian.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"

namespace Tarvonix
{
  // Chooses the Jacobian implementation that matches the concrete type of a deformation and the
  // fixed image's pixel grid. The caller owns the result and must handle null, which stands for a
  // deformation without a usable Jacobian.
  DisplacementJacobian::~DisplacementJacobian() = default;

  std::unique_ptr<DisplacementJacobian> DisplacementJacobian::create(ParametricDeformation const& deformation,
                                                                     FixedPixelGrid const& grid, int threads)
  {
    if (auto const* freeForm = dynamic_cast<FreeFormDeformation const*>(&deformation))
    {
      // A grid without control points has no parameters to differentiate by.
      if (freeForm->numberOfControlPoints() == 0)
        return nullptr;
      // Tested first, because the general FreeFormJacobian below is the fallback for grids that
      // are not separable.
      if (SeparableFreeFormJacobian::isSeparable(*freeForm, grid))
        return std::make_unique<SeparableFreeFormJacobian>(*freeForm, grid, threads);
      return std::make_unique<FreeFormJacobian>(*freeForm, grid, threads);
    }
    if (auto const* spline = dynamic_cast<GlTPSDeformation const*>(&deformation))
      return std::make_unique<ThinPlateSplineJacobian>(*spline, grid, threads);
    // A deformation of any other type ends here.
    return nullptr;
  }
} // namespace Tarvonix
