// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricDeformableRegistration.h"

namespace Tarvonix
{
  /// Registers whatever parametric deformation the moving set already carries (transformation model "Parametric"):
  /// a free-form grid, a thin-plate spline or a kind this plugin does not know, read from a file for instance. It
  /// never creates a deformation; everything else is `ParametricDeformableRegistration`'s.
  ///
  /// Default optimiser: for a free-form grid, the L-BFGS of the free-form model (`FFDImageRegistration`: its step,
  /// tolerances and analytic gradient), with the deformable models' evaluation limit so that a run without a
  /// gradient falls back to the BOBYQA of any other kind unchanged; the derivative-free default for any other kind.
  /// The choice follows the deformation the moving set carries when the optimiser is made.
  class TARVONIX_REG_EXPORT OtherParametricDeformableRegistration : public ParametricDeformableRegistration
  {
  public:
    OtherParametricDeformableRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~OtherParametricDeformableRegistration() override;

    /// Two image sets as for the other deformable models, the moving one carrying a parametric deformation at its
    /// current frame; with an out-pointer the registration is created and its model initialised.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// Refuses a fixed set with a deformation (status 2); reports a moving set without a parametric deformation.
    void initializeTransformationModel() override;

    /// L-BFGS for a free-form grid, else the derivative-free default (see the class comment).
    std::shared_ptr<Optimizer> createDefaultOptimizer(int n) const override;
  };
} // namespace Tarvonix
