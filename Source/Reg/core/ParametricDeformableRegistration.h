// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/LevelLimits.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/core/RegistrationConstruction.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  class ParametricDeformation;
  class Properties;
  class SimilarityGradientPass;

  /// Optimises the parameters of the deformation that the moving set carries (a `ParametricDeformation`: free-form
  /// grid, thin-plate spline or any other kind), optionally behind a linear pose. Base of the free-form and
  /// thin-plate-spline models and of `OtherParametricDeformableRegistration`.
  ///
  /// The deformation belongs to the moving set (and is shared with its preprocessed copies); this class never owns
  /// it. Every evaluation hands the candidate parameters to it, and the transformer and the measure see it through
  /// the moving image: CPU measures through the transformer's mapping, GPU measures through the deformation's GLSL
  /// include.
  ///
  /// Parameter vector (n values): with "useLinearTransform" the first k = `numberOfLinearParameters()` values are
  /// the linear pose (see `updateLinearTransform`: millimetres, degrees, percent); the remaining n − k are offsets
  /// added to the deformation's parameters at the start of the run (for control-point kinds: world millimetres per
  /// control point and axis). The zero vector therefore changes neither pose nor deformation.
  ///
  /// Parameters, besides those of `ParametricImageRegistration`: "useLinearTransform" (false) and the sub-block
  /// "Deformation", the moving deformation's own configuration. A configured "Deformation" block is also what
  /// `reset` restores; before one is configured, `reset` restores the configuration the deformation had when this
  /// object was constructed (or the identity when it had none then).
  ///
  /// Default optimiser: that of `ParametricImageRegistration` (BOBYQA, step size 1, tolerance 0.01 of it) with at
  /// most `defaultMaxEvaluations` cost evaluations per run instead of the host's 1000. BOBYQA spends 2n + 1 of them
  /// on its first model before it takes a step (163 for a thin-plate spline of 27 points), and a spline moves its
  /// points by several millimetres in steps of about one: on the test phantom it converges after 4000 to 9000
  /// evaluations, and 1000 stopped it halfway. The free-form and thin-plate-spline models default to L-BFGS
  /// instead (see `createGradientOptimizer`).
  ///
  /// Analytic gradient: when the configured optimiser needs a gradient (`needsGradient`), a run that can give one
  /// evaluates the cost and its gradient with a `SimilarityGradientPass` on the CPU: a measure with a derivative
  /// (SSD, NCC and mutual information on the CPU), a free-form or thin-plate-spline deformation, the fixed set as
  /// the reference and no pre-applied warp. Every evaluation of such a run, with or without a gradient buffer, goes
  /// through the pass, so that value and gradient belong to one function. A run that cannot give a gradient (a GPU
  /// measure, for one) runs the derivative-free default (`createDerivativeFreeOptimizer`) in place of the configured
  /// optimiser, with an info line that says why; estimating hundreds of derivatives by differences would cost two
  /// evaluations each. The substitute keeps the configured evaluation and iteration limits where they are tighter
  /// than its own, so that a run its caller capped stays capped. The pass's value approximates the measure's (for
  /// mutual information by a Parzen window): a run with the pass evaluates the measure itself at its start and at
  /// its result, and reports those values (`firstSimilarityValue`, `bestSimilarityValue`).
  ///
  /// A run without a parametric deformation on the moving set, or with any deformation on the fixed set, is
  /// refused with an error line and leaves status -1. A failed optimisation gives the moving set back both the pose
  /// and the deformation parameters it had when the run started.
  class TARVONIX_REG_EXPORT ParametricDeformableRegistration : public ParametricImageRegistration
  {
  public:
    /// Cost evaluations of one run at most, for the default optimiser of every deformable model.
    static constexpr int defaultMaxEvaluations = 5000;
    /// The block of the configuration that configures the moving deformation.
    static constexpr char const* deformationBlock = "Deformation";

    /// The default optimiser starts with dimension 0: the concrete model creates or adopts the deformation in
    /// `initializeTransformationModel`, after which a caller may install one of `numberOfParameters()` (`compute`
    /// sizes a mismatching one itself, with a warning). The deformation's configuration at this moment becomes the
    /// reset state.
    ParametricDeformableRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~ParametricDeformableRegistration() override;

    /// A "Deformation" block configures the moving deformation (when it is parametric) and becomes the reset state,
    /// unless `deformationTooLarge` refuses it (an error line, and the deformation stays as it was); then
    /// "useLinearTransform"; then the base's keys. Nothing for null.
    ///
    /// A block saved on other images must not keep a free-form grid or thin-plate control points where those
    /// images were (see `ParametricDeformation::placementOf`). A block that places its points as the deformation
    /// has them, or that names the image the deformation was fitted to ("fittedTo"), is taken as it is. One that
    /// names another image is taken without its placement, with a warning: the points stay where the deformation
    /// laid them for these images, the block's other settings apply. Displacements are a result and never dropped:
    /// with them, and for a block that names no image (an older or hand-written file), the block is taken as it is
    /// when its points serve the fixed image (the grid covers it, the spline's points lie in or about it), and is
    /// refused otherwise, with an error line that says where they lie and where the fixed image is.
    void configure(Properties const* properties) override;
    /// The "Deformation" block (when the moving deformation is parametric), the base's keys, "useLinearTransform".
    void configuration(Properties* properties) const override;
    /// Checks the deformations, remembers the deformation's parameters as the run's start and runs the base.
    void compute() override;
    /// The pose from construction; the deformation's reset state (see the class comment).
    void reset() override;
    bool isDeformable() const override { return true; }
    /// Writes the linear part (if used) and the deformation parameters of x, then returns the similarity. A vector
    /// shorter than the linear part is refused with an error line and costs 0.
    double evaluate(int n, double const* x, double* gradient) override;
    /// The linear part (when used) plus the moving deformation's parameters (0 without one).
    int numberOfParameters() const override;
    /// The derivative-free default (`createDerivativeFreeOptimizer`); the free-form and thin-plate-spline models
    /// default to L-BFGS.
    std::shared_ptr<Optimizer> createDefaultOptimizer(int n) const override;
    /// The base's default optimiser (BOBYQA) with the evaluation limit of the deformable models: what a run uses
    /// when its optimiser needs a gradient that the run cannot give.
    virtual std::shared_ptr<Optimizer> createDerivativeFreeOptimizer(int n) const;
    /// Whether an optimiser needs the gradient of the cost: the gradient algorithms of NLopt (L-BFGS among them)
    /// and BFGS.
    static bool needsGradient(Optimizer const& optimizer);
    /// Whether the run in progress evaluates its gradient analytically (false outside runs).
    bool hasAnalyticGradient() const { return m_gradientPass != nullptr; }

    /// The moving set's current deformation when it is parametric, else null.
    std::shared_ptr<ParametricDeformation> deformation() const;

    void setUseLinear(bool useLinear) { m_useLinearTransform = useLinear; }
    bool useLinear() const { return m_useLinearTransform; }
    /// The limits the levels of the coarse-to-fine run in progress stopped at, for its coarse levels to record.
    LevelLimits& levelLimits() { return m_levelLimits; }

    /// The deformation's parameters when the current run started; empty before a run, and from the evaluation
    /// that found them of another length than the deformation part of the vector.
    std::vector<double> const& initialParameters() const { return m_initialParameters; }
    /// The configuration `reset` restores; null when the deformation had none at construction and no "Deformation"
    /// block was configured since.
    Properties const* resetProperties() const { return m_resetProperties.get(); }

    /// The data test shared by the deformable models and the dense ones: exactly two image sets (volumes, or 2-D
    /// images when the list holds no volume) and nothing else, the moving (second) set's current frame without a
    /// deformation or with one of type D. With an out-pointer a compatible pair gets a new R (see
    /// `CompatibleRegistrationConstruction`) whose `initializeTransformationModel` has run.
    template <class D, class R>
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription()
    {
      return "two image sets of one kind (volumes, or 2-D images when neither is a volume): fixed, then moving";
    }

  protected:
    /// Why the "Deformation" block `block` asks for more control points than a run can hold; empty when it does
    /// not (the default). Asked before the deformation takes the block, which lays its grid or system at once.
    virtual std::string deformationTooLarge(Properties const& block) const;
    /// A coarse-to-fine `compute`: `coarseLevels` registers the halved levels (recording the limit each stopped at in
    /// `levelLimits`) and returns how many levels the run has (1: none ran), then the full resolution runs as
    /// `compute` does. A failed run gives back the deformation and pose of the start, before the coarse levels (the
    /// base alone would undo only to where they ended). A successful one names every level that stopped at a limit
    /// in `limitReached`.
    void computeCoarseToFine(std::function<int()> const& coarseLevels);
    /// Undoes a failed run: the pose and the deformation parameters from the start of the run.
    void restoreStartState() override;
    /// The moving deformation with the parameters the run started from (`atStart`) or with its current ones.
    WorldMap deformedWorld(bool atStart) const override;
    /// Writes the linear part (if used) and the deformation parameters of x, as `evaluate` does.
    bool placeCandidate(int n, double const* x) override;
    bool placesCandidates() const override { return true; }
    /// The linear part's translations (when used), then the deformation's parameters when
    /// `deformationParametersInMillimetres`.
    std::vector<LengthParameter> lengthParameters(int n) const override;
    /// Whether the deformation's parameters are displacements in millimetres (the control-point kinds); false here.
    virtual bool deformationParametersInMillimetres() const { return false; }
    /// Makes the analytic gradient pass when the configured optimiser needs a gradient and the run can give one.
    void beginRun() override;
    /// Creates the analytic gradient pass for the run, or says in `m_noGradientReason` why there is none.
    void prepareGradientPass();
    /// Releases the gradient pass; after a run with one, or whose optimiser followed another cost than `evaluate`,
    /// evaluates the cost at the result and reports its values (see `setMeasuredValues`).
    void endRun() override;
    /// The configured optimiser, or the derivative-free default when it needs a gradient the run cannot give.
    std::shared_ptr<Optimizer> optimizerForRun() override;

    /// NLopt's L-BFGS for n parameters: convergence once ten improvements in a row move less than `toleranceMm`
    /// (per parameter) or improve the cost by less than `functionTolerance` (relative) on average (see `SearchContinuation`), at most `maxEvaluations` evaluations; the step
    /// size is the scale of the parameters (for the tolerance and for the derivative-free substitute).
    std::shared_ptr<Optimizer> createGradientOptimizer(int n, double stepSizeMm, double toleranceMm,
                                                       double functionTolerance, int maxEvaluations) const;

    /// The two sets of a list that the deformable models accept, or empty when the list does not suit (see
    /// `createCompatible`).
    static std::vector<SharedImageSet*> imagePair(DataList const& data);

  private:
    /// The "Deformation" block as a run on these images takes it (see `configure`): `block` itself, `adjusted`
    /// filled with the block less the placement of its control points, or null (an error line) for a block that
    /// cannot serve these images.
    Properties const* blockForTheseImages(Properties const& block, Properties& adjusted) const;
    /// Gives an optimiser the evaluation limit of the deformable models (and an iteration limit that does not cut
    /// it short: NLopt counts every evaluation as an iteration).
    static void limitEvaluations(Optimizer& optimizer, int maxEvaluations = defaultMaxEvaluations);
    /// The similarity (and its gradient) through the gradient pass: pose derivatives of the linear part by central
    /// differences of `updateLinearTransform` (one formula for every linear parametrisation), then the pass.
    double evaluateWithPass(int k, double const* x, std::vector<double> const& parameters, double* gradient);
    /// The cost of x through the measure (the gradient pass must be released), NaN when the evaluation throws.
    double measuredCost(std::vector<double> const& x);
    /// Writes the linear part (if used) and the deformation parameters of x onto the moving set, the latter also into
    /// `m_parameters`; false, with an error line, for a vector too short for the linear part or a set without a
    /// deformation.
    bool writeCandidate(int n, double const* x);
    /// Kind-specific preparation of the moving deformation at construction. A rigid-segment deformation chooses
    /// here which segment parameters take part (all four flags, or only the in-plane rotation for a pair of 2-D
    /// images) and sizes the optimiser to them; the control-point kinds need nothing.
    void prepareMovingDeformation(ParametricDeformation& deformation);

    std::unique_ptr<Properties> m_resetProperties;
    std::vector<double> m_initialParameters;
    bool m_useLinearTransform = false;
    std::unique_ptr<SimilarityGradientPass> m_gradientPass; ///< during a run with an analytic gradient
    std::string m_noGradientReason;                         ///< why the run in progress has none
    std::vector<double> m_parameters;                       ///< the deformation parameters of an evaluation
    std::vector<double> m_lastCandidate;                    ///< the vector of the last evaluation
    double m_measuredFirst = 0.0;                           ///< the measure's cost at the start of the run
    bool m_measuresValues = false;   ///< whether the run reports the cost's own values (see `beginRun`)
    bool m_followsOtherCost = false; ///< whether the run's optimiser follows another cost than `evaluate`
    LevelLimits m_levelLimits;       ///< the limits of the levels of a coarse-to-fine run
  };

  template <class D, class R>
  bool ParametricDeformableRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    std::vector<SharedImageSet*> const sets = imagePair(data);
    if (sets.empty())
      return false;
    if (Deformation* current = sets[1]->deformation(-1); current && !dynamic_cast<D*>(current))
      return false;
    if (algorithm)
    {
      std::unique_ptr<R> registration = CompatibleRegistrationConstruction<R>::create(sets[0], sets[1]);
      registration->initializeTransformationModel();
      *algorithm = registration.release();
    }
    return true;
  }
} // namespace Tarvonix
