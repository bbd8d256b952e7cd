// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricDeformableRegistration.h"

namespace Tarvonix
{
  class GlTPSDeformation;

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
  /// ten improvements in a row move less than `gradientToleranceMm` or improve the cost by less than a relative
  /// `gradientFunctionTolerance` on average (see `SearchContinuation`), at most `gradientMaxEvaluations` evaluations; where the run has no gradient, the deformable models' BOBYQA.
  ///
  /// Coarse to fine: on images large enough, `compute` first registers halved copies of both images with the same
  /// spline and starts the full-resolution run from what they found (see `ThinPlateSplineCoarseToFine`). Every
  /// pixel meets every control point, so an evaluation at full resolution costs pixels × control points distances
  /// (some 900 million per pass for a brain MRI of 1 mm voxels and 125 points); the halved levels cost an eighth and
  /// a sixty-fourth of that and bring the spline near its end. "levels" sets the number of levels as the free-form
  /// model's does: 0 (the default) chooses it from the reference image's size (3 for a brain MRI of 1 mm voxels, 1
  /// below 64 voxels along an axis), 1 registers at full resolution only.
  ///
  /// Parameters, besides those of `ParametricDeformableRegistration`: "levels" (int, 0).
  class TARVONIX_REG_EXPORT TPSImageRegistration : public ParametricDeformableRegistration
  {
  public:
    /// Scale of the parameters (millimetres of control-point displacement) for the default optimiser.
    static constexpr double defaultStepMm = 1.0;
    /// L-BFGS: moves below this many millimetres count as converged.
    static constexpr double gradientToleranceMm = 0.01;
    /// L-BFGS: relative improvements of the cost below this count as converged. Looser than the free-form model's
    /// 1e-6: every evaluation costs pixels × control points, and a spline's last improvements come slowly. On the
    /// brain of the benchmark (125 points, NCC, three levels) 1e-6 spent 67 evaluations at full resolution for an NCC
    /// inside the brain of 0.918, 1e-5 25 evaluations for 0.914.
    static constexpr double gradientFunctionTolerance = 1e-5;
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

    /// Reads "levels", then the base's keys.
    void configure(Properties const* properties) override;
    /// Writes "levels", then the base's keys.
    void configuration(Properties* properties) const override;
    /// The coarse levels (when "levels" and the images call for them), then the run at full resolution; a failed
    /// full-resolution run gives the moving set back the spline and pose it had before the coarse levels.
    void compute() override;

    /// "levels": `FreeFormLevelSchedule::automatic` (0) or a number of levels; negative values are stored as 1.
    void setLevels(int levels);
    int levels() const { return m_levels; }

    /// The moving set's current deformation when it is a thin-plate spline, else null.
    std::shared_ptr<GlTPSDeformation> spline() const;

  protected:
    /// Refuses control points whose spline a run could not hold (see `ControlPointLimit`).
    std::string deformationTooLarge(Properties const& block) const override;
    /// The spline's parameters are displacements of its points in millimetres.
    bool deformationParametersInMillimetres() const override { return true; }

  private:
    int m_levels = 0;
  };
} // namespace Tarvonix
