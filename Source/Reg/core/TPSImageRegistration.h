// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricDeformableRegistration.h"

namespace Tarvonix
{
  /// Thin-plate-spline registration (transformation model "TPS"): optimises the control-point displacements (world
  /// millimetres) of a `GlTPSDeformation` on the moving set with everything of `ParametricDeformableRegistration`
  /// (linear part, "Deformation" block, reset, default optimiser).
  ///
  /// The spline: `initializeTransformationModel` keeps a thin-plate spline the moving set already has (giving it the
  /// default lattice of 3 control points per axis over the moving image when it has none yet), keeps any other
  /// parametric deformation and registers that one instead, and otherwise attaches a new spline with the default
  /// lattice (27 control points, 81 parameters for a volume).
  ///
  /// Optimiser: L-BFGS (NLopt) on the analytic gradient (see `ParametricDeformableRegistration`), converged once
  /// moves fall below `gradientToleranceMm` or the cost improves by less than a relative `gradientFunctionTolerance`,
  /// at most `gradientMaxEvaluations` evaluations; where the run has no gradient, the deformable models' BOBYQA.
  class TARVONIX_REG_EXPORT TPSImageRegistration : public ParametricDeformableRegistration
  {
  public:
    /// Scale of the parameters (millimetres of control-point displacement) for the default optimiser.
    static constexpr double defaultStepMm = 1.0;
    /// L-BFGS: moves below this many millimetres count as converged.
    static constexpr double gradientToleranceMm = 0.01;
    /// L-BFGS: relative improvements of the cost below this count as converged.
    static constexpr double gradientFunctionTolerance = 1e-6;
    /// L-BFGS: cost evaluations (each with its gradient) of one run at most: the deformable models' limit, which a
    /// run that falls back to BOBYQA keeps; L-BFGS ends by its tolerances long before.
    static constexpr int gradientMaxEvaluations = defaultMaxEvaluations;

    TPSImageRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~TPSImageRegistration() override;

    /// Two image sets whose moving one has no deformation or a thin-plate spline (see
    /// `ParametricDeformableRegistration::createCompatible`).
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// Keeps, completes or attaches the moving deformation (see the class comment); refuses a fixed set with a
    /// deformation (status 2, nothing created).
    void initializeTransformationModel() override;

    /// L-BFGS with the settings above.
    std::shared_ptr<Optimizer> createDefaultOptimizer(int n) const override;
  };
} // namespace Tarvonix
