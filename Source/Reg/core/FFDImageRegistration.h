// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricDeformableRegistration.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace Tarvonix
{
  class FreeFormDeformation;

  /// Free-form deformation registration (transformation model "FFD"): optimises the control-point displacements
  /// (world millimetres) of a `FreeFormDeformation` on the moving set, and subtracts a bending penalty on them,
  /// weighted by "smoothness" (0, the default, switches it off), from the similarity.
  ///
  /// The grid: `initializeTransformationModel` keeps a free-form deformation the moving set already has; otherwise
  /// it lays a new one of 3 intervals per axis (6 control points per axis, 648 parameters for a volume) over the
  /// fixed image, or over the moving image when that is smaller along some axis, and attaches it to the moving set.
  ///
  /// Optimiser: L-BFGS (NLopt) on the analytic gradient of similarity minus penalty (see
  /// `ParametricDeformableRegistration`): converged once ten improvements in a row move less than
  /// `gradientToleranceMm` or improve the cost by less than a relative `gradientFunctionTolerance` on average (twice,
  /// the second time in a fresh search from the best point), at most `gradientMaxEvaluations` evaluations. The
  /// parameters are millimetres of control-point displacement, the scale the step size of 5 mm states.
  ///
  /// Where the run has no gradient (a GPU measure, a pre-applied warp), it runs the former default instead: BOBYQA
  /// with a step size of 5 mm, convergence once moves fall below 1 mm (tolerance 0.2 of that step: the tolerance is
  /// relative to the step size in this host, and 1.0 of it would end the run at its first trust region) and at most
  /// 3000 cost evaluations (the iteration limit, which NLopt counts per evaluation, goes with it). A grid of 216
  /// control points spends 1297 evaluations on BOBYQA's first model, and every later step costs BOBYQA itself some
  /// 30 ms for 648 parameters: on the test phantom (32³ voxels of 3 mm, a warp of 4 mm, SSD on the CPU) the mean
  /// error falls from 4.7 mm to 2.3 mm after 2000 evaluations, 1.8 mm after 3000 and 1.5 mm after 5000.
  ///
  /// Coarse to fine: on images large enough, `compute` first registers halved copies of both images on coarser
  /// grids and starts the full-resolution run from their field (see `FreeFormCoarseToFine` and
  /// `FreeFormLevelSchedule`). "levels" sets the number of levels: 0 (the default) chooses it from the reference
  /// image's size (3 for a brain MRI of 1 mm voxels, 1 below 64 voxels along an axis), 1 registers at full
  /// resolution only. The grid of the last level is the one the moving set carries ("Deformation/subdivisions").
  ///
  /// Parameters, besides those of `ParametricDeformableRegistration`: "smoothness" (double, 0), "levels" (int, 0).
  class TARVONIX_REG_EXPORT FFDImageRegistration : public ParametricDeformableRegistration
  {
  public:
    /// Step size of both default optimisers, in millimetres of control-point displacement.
    static constexpr double defaultStepMm = 5.0;
    /// BOBYQA: moves below this many millimetres count as converged.
    static constexpr double convergedBelowMm = 1.0;
    /// BOBYQA: cost evaluations of one run at most.
    static constexpr int maxEvaluations = 3000;
    /// L-BFGS: moves below this many millimetres count as converged.
    static constexpr double gradientToleranceMm = 0.01;
    /// L-BFGS: relative improvements of the cost below this count as converged, once a new run from the best point
    /// gains less than this too (a single short step does not end a level, see `OptimizerNL`). On a brain MRI
    /// (181 × 217 × 181, 1 mm) under a strong warp, 1e-6 spent 170 full-resolution evaluations on a 10 mm grid for an
    /// NCC gain of 2e-4 inside the brain; 1e-5 ends there after some 30 to 40.
    static constexpr double gradientFunctionTolerance = 1e-5;
    /// L-BFGS: cost evaluations (each with its gradient) of one run at most. The same as BOBYQA's, so that a run
    /// that falls back to BOBYQA keeps it (see `ParametricDeformableRegistration`); L-BFGS ends by its tolerances
    /// long before (some 50 evaluations on the 64 × 64 × 48 example pair).
    static constexpr int gradientMaxEvaluations = maxEvaluations;
    /// The largest "regionExtent" along an axis, in multiples of the largest side of the fixed and moving images: a
    /// grid over a box that much larger has cells far larger than the images, which its control points cannot bend.
    static constexpr double kLargestRegionPerImageSide = 100.0;

    FFDImageRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~FFDImageRegistration() override;

    /// Two image sets whose moving one has no deformation or a free-form one (see
    /// `ParametricDeformableRegistration::createCompatible`).
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// Reads "smoothness" and "levels", then the base's keys.
    void configure(Properties const* properties) override;
    /// Writes "smoothness" and "levels", then the base's keys.
    void configuration(Properties* properties) const override;
    /// The coarse levels (when "levels" and the images call for them), then the run at full resolution; a failed
    /// full-resolution run gives the moving set back the grid and pose it had before the coarse levels. A run with a
    /// smoothness weight whose grid ends where it started (every bending cost more than it gained) says so with a
    /// warning and in `resultSummary`.
    void compute() override;
    /// After a run whose grid kept its start against its smoothness weight, that in words; else empty.
    std::string resultSummary() const override
    {
      std::string const stayed = ParametricDeformableRegistration::resultSummary();
      return stayed.empty() || m_keptStart.empty() ? stayed + m_keptStart : stayed + "\n" + m_keptStart;
    }
    /// "final similarity", the measure's value at the result; after a run with a smoothness weight also the
    /// bending penalty there and the cost the run optimised, the similarity minus the weighted penalty.
    ResultValues resultValues() const override;
    /// Whether `compute` judges and reports a grid that kept its start (true); a coarse level of a larger run does
    /// not, since only the whole run's grid tells.
    void setReportsKeptStart(bool reports) { m_reportsKeptStart = reports; }

    /// Keeps the moving set's free-form deformation or attaches a new grid (see the class comment); refuses a
    /// fixed set with a deformation (status 2, nothing created).
    void initializeTransformationModel() override;
    /// The similarity of x minus smoothness × `evaluateRegularization` of the grid's displacements; 0 with an error
    /// line when the moving set has no free-form deformation. In a run with an analytic gradient the gradient
    /// includes the penalty's (`evaluateRegularizationGradient`).
    double evaluate(int n, double const* x, double* gradient) override;

    virtual void setSmoothness(double smoothness) { m_smoothness = smoothness; }
    double smoothness() const { return m_smoothness; }

    /// "levels": `FreeFormLevelSchedule::automatic` (0) or a number of levels; negative values are stored as 1.
    void setLevels(int levels);
    int levels() const { return m_levels; }

    /// The bending penalty of the displacements of the moving set's grid (one per control point, index
    /// x + nx·(y + ny·z), neighbours outside the grid counting as zero): for every point the Euclidean norms of the
    /// second differences D(p+e) + D(p−e) − 2·D(p) along each grid axis and of the mixed differences
    /// 0.25·(D(p+e1+e2) − D(p+e1−e2) − D(p−e1+e2) + D(p−e1−e2)) of each pair of axes (x and y only for a planar
    /// grid: three terms per point, else six), summed and divided by the number of control points. The vectors are
    /// formed in single precision, the sum in double. 0 without a grid or for a list that does not fit it.
    virtual double evaluateRegularization(std::vector<Eigen::Vector3f> const& displacements) const;
    /// The derivative of `evaluateRegularization` with respect to each control point's displacement, into
    /// `gradient` (one vector per control point). A term whose vector is zero, where its norm has no derivative,
    /// contributes nothing. Empty without a grid or for a list that does not fit it.
    void evaluateRegularizationGradient(std::vector<Eigen::Vector3f> const& displacements,
                                        std::vector<Eigen::Vector3d>& gradient) const;

    /// The moving set's current deformation when it is a free-form one, else null.
    std::shared_ptr<FreeFormDeformation> deformation() const;

    /// L-BFGS with the settings above.
    std::shared_ptr<Optimizer> createDefaultOptimizer(int n) const override;
    /// BOBYQA with the settings above.
    std::shared_ptr<Optimizer> createDerivativeFreeOptimizer(int n) const override;

  protected:
    /// Refuses a region larger than `kLargestRegionPerImageSide` times the images' largest side (or not finite), and
    /// subdivisions whose grid a run could not hold (see `ControlPointLimit`).
    std::string deformationTooLarge(Properties const& block) const override;
    /// The grid's parameters are displacements of its control points in millimetres.
    bool deformationParametersInMillimetres() const override { return true; }

    /// The cost a run's optimiser follows: with a smoothness weight and an analytic gradient, `evaluateSmoothed`,
    /// whose penalty has a slope everywhere (see there); otherwise the cost itself.
    CostFunction& optimisedCost() override;
    /// As `evaluate`, but every norm |v| of the penalty smoothed to sqrt(|v|² + ε²) − ε, ε = `smoothingMm`. The
    /// norm has no derivative where v is 0, and at the start of a run (no displacement) every term is 0: there any
    /// step raises the exact penalty in proportion to its length, no direction ascends for the analytic gradient,
    /// and the line search fails. The smoothed penalty is a parabola there and differs from the exact one by less
    /// than ε per term.
    double evaluateSmoothed(int n, double const* x, double* gradient);
    /// ε of the smoothed penalty: the current stage's share of the grid's mean interval, in millimetres (0 without
    /// grid).
    double smoothingMm() const;
    /// A run optimises the smoothed cost with ε at `firstSmoothingShare` of the grid's interval, then, from each
    /// result, at a tenth of the ε before, down to `lastSmoothingShare`: a wide ε gives the first steps from the
    /// start their slope, a narrow one a result at which the smoothed and the exact penalty agree.
    static constexpr double firstSmoothingShare = 1e-2;
    static constexpr double lastSmoothingShare = 1e-5;
    bool sharpenOptimisedCost() override;
    /// Starts the smoothed cost at its widest stage.
    void beginRun() override;
    /// With a smoothness weight, says what the cost at the result is made of, and reports the measure's own
    /// values at the start and at the result (the cost plus the weighted penalty) as the run's similarities, so
    /// that "final similarity" compares with the measure of the deformed image whatever the weight.
    void endRun() override;

  private:
    /// Why the block's "regionExtent" (if it has one) is no size of a grid over these images; empty when it is.
    std::string regionBeyondImages(Properties const& block, bool planar) const;

    /// The registration's `evaluateSmoothed` as a cost function of its own, for the optimiser.
    class SmoothedCost final : public CostFunction
    {
    public:
      explicit SmoothedCost(FFDImageRegistration& registration)
        : m_registration(registration)
      {
      }
      double evaluate(int n, double const* x, double* gradient) override;
      bool placeWithoutEvaluating(int n, double const* x) override
      {
        return m_registration.placeWithoutEvaluating(n, x);
      }
      bool placesWithoutEvaluating() const override { return m_registration.placesWithoutEvaluating(); }

    private:
      FFDImageRegistration& m_registration;
    };

    /// The similarity of x minus smoothness × the bending penalty, exact (`evaluateRegularization`) for a
    /// `smoothingMm` of 0, else smoothed by it; the gradient with the penalty's share when asked for.
    double penalisedValue(int n, double const* x, double* gradient, double smoothingMm);
    /// The bending penalty of `evaluateRegularization`, each norm smoothed to sqrt(|v|² + ε²) − ε when `smoothingMm`
    /// (ε) is above 0; its derivative per control point into `gradient` when given (a term of norm 0 contributing
    /// nothing).
    double bendingPenalty(std::vector<Eigen::Vector3f> const& displacements, double smoothingMm,
                          std::vector<Eigen::Vector3d>* gradient) const;

    double m_smoothness = 0.0;
    std::vector<Eigen::Vector3d> m_regularizationGradient; ///< working storage of `evaluate`
    int m_levels = 0;
    SmoothedCost m_smoothedCost{*this};
    double m_smoothingShare = firstSmoothingShare; ///< of the run's current stage
    std::string m_keptStart;                       ///< see `resultSummary`
    bool m_reportsKeptStart = true;
    double m_startPenalty = 0.0; ///< the bending penalty at the start of the run in progress
    /// The smoothness weight of the last run and the bending penalty at its result; none without a weight.
    struct PenaltyAtResult
    {
      double smoothness;
      double penalty;
    };
    std::optional<PenaltyAtResult> m_penaltyAtResult;
  };
} // namespace Tarvonix
