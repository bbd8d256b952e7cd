// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/AbstractImageRegistration.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixLib/optimization/CostFunction.h"

#include <Eigen/Dense>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Tarvonix
{
  class ImageTransformer;
  class Optimizer;
  class PointCorr;
  class SharedImage;
  class SimilarityMeasureImpl;

  /// The optimiser-driven core of every parametric transformation model (linear, linear grid, gated 4-D and the
  /// parametric deformations). It is the cost function of its optimiser: each `evaluate` writes a candidate (a pose
  /// or deformation parameters) onto the moving set and returns the similarity of the two images, computed by a
  /// measure from the embedded `SimilarityMeasureFactory` (NCC on the GPU by default).
  ///
  /// `compute` builds an `ImageTransformer` and the measure, runs the optimiser from the zero parameter vector and
  /// writes nothing back afterwards: the result is what the optimiser's last evaluation left on the moving set,
  /// which the host optimisers make at their result. With "affine" 2 and a 12-parameter optimiser without a
  /// selection of its own, a rigid run over the first 6 parameters comes first and the full run starts where it
  /// ended.
  ///
  /// Reference: the measure and the transformer take the current image of the reference set (the fixed set unless
  /// "image1IsReference" is false) as their image 1, whose grid is sampled, and that of the other set as image 2.
  /// Whatever the reference, candidates are written onto the moving set (image 2 of the registration).
  ///
  /// Parameters: "image1IsReference" (true), "preApplyTransformation" (false: with true the other image is warped
  /// onto the reference grid on the GPU before each measure evaluation), "relWorld" (false) and "affine" (0 rigid,
  /// 1 affine, 2 rigid then affine) of the linear parameters (see `updateLinearTransform`), and the sub-blocks
  /// "Optimizer" (the optimiser's own configuration; see `OptimizerFactory`) and "SimilarityMeasureFactory".
  ///
  /// Default optimiser: BOBYQA (`OptimizerNL` 34) of the model's dimension with tolerance 0.01 (of the step size),
  /// step size 1 (millimetres, degrees or percent for the linear parameters) and its outcome logged; a run also
  /// reports progress under "Registering..." and records no study.
  ///
  /// Status: -1 from construction; `compute` turns 0 into -1 when it starts and -1 into 0 when the optimiser
  /// succeeded, so a status set on the way (2 for invalid input) survives. Failures are logged with an empty
  /// category, never thrown; a failed optimisation logs "Optimization Failed" and then its reason (the optimiser's
  /// outcome, or the exception of the evaluation), and leaves the moving set at the pose it had when the run started.
  ///
  /// Degenerate images: a run refuses, before anything moves, images without a finite voxel or with one finite value
  /// only ("Reason: the moving image is constant (every finite voxel is 0)"), and says at info level how many
  /// non-finite voxels of each image its measure leaves out. Evaluations that the images leave without a value (no
  /// overlap) are judged by `scoreEvaluation`; a run whose value at the result is not finite fails.
  ///
  /// Runs on the calling thread, which must have the GL context current when the measure or the pre-apply warp
  /// uses the GPU.
  class TARVONIX_REG_EXPORT ParametricImageRegistration : public AbstractImageRegistration, public CostFunction
  {
  public:
    /// Voxels of the reference image (mean spacing) from which the optimiser no longer steps by millimetres: its
    /// default steps of 1 mm and tolerances of hundredths of a millimetre suit voxels of about a millimetre, and
    /// move voxels of metres by nothing it can measure. Beyond it, a run's millimetre parameters are taken in voxels
    /// (see `runOptimizer`). No scanner makes such voxels, nor does a coarse pyramid level of an image of them.
    static constexpr double largestMillimetreVoxel = 100.0;
    /// Voxels (mean spacing) below which the optimiser no longer steps by millimetres either: a step of 1 mm crosses
    /// several voxels of a fine scan (and many of a small-animal or microscopy image), and its tolerances stop short
    /// of their voxel's precision. Below it a run's millimetre parameters are taken in voxels as beyond
    /// `largestMillimetreVoxel`, so that the same voxels register alike whatever unit their spacing is given in, as
    /// they do at 1 mm.
    static constexpr double smallestMillimetreVoxel = 1.0;

    /// The block of the optimiser's settings in the configuration.
    static constexpr char const* optimizerBlock = "Optimizer";

    /// Values of "affine".
    enum AffineMode : int
    {
      Rigid = 0,
      Affine = 1,
      RigidThenAffine = 2,
    };

    /// Fixed and moving sets (not owned) and the number of parameters of the default optimiser.
    ParametricImageRegistration(SharedImageSet* fixed, SharedImageSet* moving, int numberOfParameters);
    ~ParametricImageRegistration() override;

    /// The base's point correspondences (which this registration then hands to its optimiser), the flags and
    /// "affine" present in the tree, a new optimiser from an "Optimizer" block (none when that cannot be made; a
    /// made one gets the progress and the model's dimension), and the measure factory's block. Nothing for null.
    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    void compute() override;
    /// Stores the progress and hands it to the current optimiser.
    void setProgress(Progress* progress) override;
    /// The text the run's progress shows: "Registering..." unless a coarse-to-fine run names the level
    /// (`levelProgressText`).
    void setProgressText(std::string text) { m_progressText = std::move(text); }
    std::string const& progressText() const { return m_progressText; }
    /// "Registering level 2 of 3...": what the progress of one level of a coarse-to-fine run shows.
    static std::string levelProgressText(int level, int levels);
    /// The optimiser's limit that ended the last successful `compute`, in words (see `Optimizer::limitReached`), that
    /// of each stage of "rigid then affine" with "the rigid stage " or "the affine stage " before it (each stage has
    /// the limits to itself); a model that runs in levels names the levels (see `setLimitReached`); empty when every
    /// run converged.
    std::string limitReached() const override { return m_limitReached; }
    /// After a successful run that left the moving image at its start (no pose a step away from it scored better,
    /// whatever the optimiser), that in one line; else empty.
    std::string resultSummary() const override { return m_stayedAtStart; }

    /// 1 (the LC2 filter) when the measure is LC2, else 0.
    int requiredPreprocessingFilter() const override;
    /// The preprocessing filter a measure of `mode` (`SimilarityMeasureFactory::Mode`) needs: 1 (the LC2
    /// gradient magnitude) for LC2, else 0.
    static int requiredPreprocessingFilter(int mode);
    /// The fixed set when image 1 is the reference, else the moving set.
    SharedImageSet* reference() const override;
    /// The optimiser's best value of its last run (of the optimiser that ran, see `optimizerForRun`), or the
    /// measure's own value at the run's result where the model measured it (see `setMeasuredValues`); NaN without
    /// an optimiser or before a run.
    double bestSimilarityValue() const override;
    /// The same for the cost at the start of the last run: the optimiser's first value or the measured one.
    double firstSimilarityValue() const;

    /// The cost of parameters x (n values): writes the candidate onto the moving set and returns the measure's
    /// value. A model that computes the gradient writes it into `gradient` when that is not null (the deformable
    /// models in runs with an analytic gradient); the others leave it unwritten, for the optimiser to estimate.
    double evaluate(int n, double const* x, double* gradient) override = 0;
    /// A hundredth of a step (0.01 mm or 0.01° of a pose): the measures compute in single precision and some bin
    /// their values, so that differences over a ten-thousandth of a step were mostly rounding (mutual information's
    /// gradient on the example pair led L-BFGS 6° off).
    double differenceStep() const override { return 1e-2; }
    /// Writes the candidate x onto the moving set as `evaluate` does, without computing the similarity (an
    /// optimiser's result whose value is known); the run's state then belongs to x. False for a model that can only
    /// evaluate (see `placeCandidate`).
    bool placeWithoutEvaluating(int n, double const* x) final;
    bool placesWithoutEvaluating() const final { return placesCandidates(); }
    /// The cost function a run hands its optimiser: this registration itself, unless a model follows a cost of its
    /// own that differs from `evaluate` where that has no slope (see `FFDImageRegistration`).
    virtual CostFunction& optimisedCost() { return *this; }
    /// The number of parameters of the model.
    virtual int numberOfParameters() const = 0;

    /// Stores the optimiser as it is (dimension and progress unchecked); null leaves the registration without one.
    virtual void setOptimizer(std::shared_ptr<Optimizer> optimizer);
    virtual std::shared_ptr<Optimizer> optimizer() const { return m_optimizer; }
    /// The fixed set makes image 1 the reference, the moving set image 2; any other set is refused (false, logged).
    virtual bool setReference(SharedImageSet* reference);
    virtual SimilarityMeasureFactory& similarityMeasureFactory() { return m_factory; }
    virtual SimilarityMeasureFactory const& similarityMeasureFactory() const { return m_factory; }
    virtual void setPreApplyTransformation(bool enabled) { m_preApplyTransformation = enabled; }
    virtual bool preApplyTransformation() const { return m_preApplyTransformation; }

    void setSimilarityMeasure(SimilarityMeasureFactory::Mode mode) { m_factory.setMode(mode); }
    SimilarityMeasureFactory::Mode similarityMeasure() const { return m_factory.mode(); }

    /// A new default optimiser of dimension n (see the class comment), with the registration's progress. Models
    /// whose parameters need other settings override it (and adjust the optimiser made at construction).
    virtual std::shared_ptr<Optimizer> createDefaultOptimizer(int n) const;
    /// Installs a default optimiser of `numberOfParameters()`.
    void setDefaultOptimizer();

    /// Point correspondences handed to the optimiser as its error measure (not owned; null for none).
    void setPointCorrespondences(PointCorr* pointCorrespondences) { m_pointCorrespondences = pointCorrespondences; }
    PointCorr* pointCorrespondences() const { return m_pointCorrespondences; }
    /// With true (the default) transformer and measure are built anew by every run and deleted at its end; with
    /// false they are kept and pointed at the images of the next run.
    void setReInitialize(bool reInitialize) { m_reInitialize = reInitialize; }
    bool reInitialize() const { return m_reInitialize; }
    /// Whether a run says at its start how many non-finite voxels of each image the measure leaves out (true by
    /// default); a run made of several (coarse levels, then the full resolution) says it once for all of them.
    void setReportsNonFiniteVoxels(bool reports) { m_reportsNonFiniteVoxels = reports; }
    bool reportsNonFiniteVoxels() const { return m_reportsNonFiniteVoxels; }
    /// Says at info level how many non-finite voxels of each image a run's measure leaves out ("left out 1
    /// non-finite voxel of the moving image"), for a run made of several.
    void reportNonFiniteVoxels();
    /// Weight images handed to the measure before each run (not owned; null for none).
    void setWeights(SharedImage const* weights1, SharedImage const* weights2);

    /// The descriptors of the images a measure of the given mode (`SimilarityMeasureFactory::Mode`) will compare
    /// (reference, then the other image), as a front end that prepares them for it (filters, converts) foresees
    /// them; without one, those of the registration's images.
    using MeasuredImagesForecast = std::function<std::pair<ImageDescriptor, ImageDescriptor>(int mode)>;
    void setMeasuredImagesForecast(MeasuredImagesForecast forecast) { m_forecast = std::move(forecast); }
    /// Why the measure's CPU twin cannot take the images the measure will compare; empty when it can or there
    /// are no images. `configuration` writes it as the attribute "cpuRefusal" of the measure's "device", so that a
    /// front end that moves measures to the CPU keeps this one where it is.
    std::string cpuRefusal() const { return inputRefusal(Device::CPU); }
    /// The same for the GPU measure, written as the attribute "gpuRefusal".
    std::string gpuRefusal() const { return inputRefusal(Device::GL); }

    /// The measure and transformer of the current run (or kept from the last one without re-initialisation).
    SimilarityMeasureImpl* similarityMeasureImpl() const { return m_measure.get(); }
    ImageTransformer* imageTransformer() const { return m_transformer.get(); }
    /// The pre-apply buffer; exists only during a run with pre-application.
    SharedImage* preApplyBuffer() const { return m_preApplyBuffer.get(); }

    // The linear parameters, shared by every model with a linear part.

    /// relWorld: with the identity as reference coordinate system, whether the parameters act in world
    /// coordinates (I0 · P) rather than in the moving image's own coordinates, i.e. about its centre (P · I0).
    bool isRelativeToWorld() const { return m_relWorld; }
    void setRelativeToWorld(bool relWorld) { m_relWorld = relWorld; }
    /// Whether "affine" is above 0.
    bool isAffine() const { return m_affine > Rigid; }
    /// "affine" 1 or 0, installing a default optimiser of the new parameter count; nothing when the flag already
    /// holds (so 2 stays 2 for true).
    void setAffine(bool affine);
    int affineMode() const { return m_affine; }
    /// The frame in which the linear parameters act (identity by default): the parameters then give
    /// I0 · R · P · R⁻¹ whatever relWorld says.
    void setReferenceCoordinateSystem(Eigen::Matrix4d const& matrix) { m_referenceCoordinateSystem = matrix; }
    Eigen::Matrix4d const& referenceCoordinateSystem() const { return m_referenceCoordinateSystem; }
    /// 2-D fixed set (kind 1): 3, or 6 when affine; otherwise 6, or 12 when affine.
    int numberOfLinearParameters() const;
    /// The moving set's matrix for linear parameters x (n values): P from x by its length (3: 2-D rigid, 6: 3-D
    /// rigid or, with "affine" not 0, 2-D affine, 12: 3-D affine, 16: the matrix column by column), composed with
    /// the matrix I0 the run started from; I0 itself for a null x or another length.
    Eigen::Matrix4d updateLinearTransform(int n, double const* x) const;

    /// The moving set's matrix when the current run started (identity before the first run).
    Eigen::Matrix4d const& initialMatrix() const { return m_initialMatrix; }
    /// The moving set's matrix when this object was constructed.
    Eigen::Matrix4d const& constructionMatrix() const { return m_constructionMatrix; }

    /// A map of world points, in millimetres.
    using WorldMap = std::function<Eigen::Vector3d(Eigen::Vector3d const&)>;

  protected:
    /// Where the moving set's deformation takes a world point at the start of the run in progress (`atStart`) or as
    /// it is now; empty for a model without one (the pose alone maps the images). The judgement of a result that
    /// moved the images' contents apart follows it.
    virtual WorldMap deformedWorld(bool /*atStart*/) const { return {}; }
    /// Writes candidate x onto the moving set as `evaluate` does, without the similarity; false (the default) for a
    /// model that can only evaluate. A model that writes candidates says so in `placesCandidates`.
    virtual bool placeCandidate(int /*n*/, double const* /*x*/) { return false; }
    virtual bool placesCandidates() const { return false; }
    /// Takes `optimisedCost` a stage closer to the cost itself after a run converged on it; false when it is as
    /// close as it gets (always, for a model that optimises the cost itself). The run then goes on from its result.
    virtual bool sharpenOptimisedCost() { return false; }
    /// How many times a converged run starts again from its end while that still gains (see `SearchContinuation`): none
    /// by default; models of few parameters, whose restart costs a few dozen evaluations, allow some. A trust-region
    /// optimiser can shrink its steps to the tolerance on a bumpy stretch of the measure, far from any optimum, where
    /// a fresh start still finds the way up (the patch measures far from the truth).
    virtual int mostRestarts() const { return 0; }
    /// Whether the model's parameters are few (a pose), so that probing the cost a step along each after a gradient
    /// run costs little (see `runOptimizer`); a deformation's thousands would not.
    virtual bool hasFewParameters() const { return false; }
    /// For models that run the optimiser themselves: the matrix the linear parameters start from.
    void setInitialMatrix(Eigen::Matrix4d const& matrix) { m_initialMatrix = matrix; }
    /// For `evaluate` of the subclasses, after the candidate has been written: the measure's value of the current
    /// state (through the pre-apply buffer when there is one), as `scoreEvaluation` turns it; 0 without a measure.
    double computeSimilarity();
    /// What the optimiser gets for an evaluation whose measure gave `value`, `poseFailure` being why the images
    /// leave the measure undefined at the pose (no overlap, or a constant image over it; empty when they do not).
    ///
    /// An optimiser may step through poses where the images overlap less, or not at all, on its way: the start of a
    /// run must be evaluable (the run's first evaluation fails the measure, and the run stops), an evaluation
    /// without a value later in the search scores worse than every evaluable one seen so far (so that the optimiser
    /// turns back), and the run fails when its result, the last evaluation, has none. A value that is not finite
    /// fails the run.
    double scoreEvaluation(double value, std::string const& poseFailure);
    /// Undoes the candidates of a failed run: gives the moving set back the matrix it had when the run started.
    /// Models that write more than the pose restore that as well.
    virtual void restoreStartState();
    /// Called by `compute` once the transformer and the measure of a run are ready, before the optimiser is chosen
    /// and run. Nothing by default.
    virtual void beginRun() {}
    /// Called by `compute` after the optimiser's run (also a failed one), before the measure is released. Nothing
    /// by default.
    virtual void endRun() {}
    /// The optimiser that runs this time (after `beginRun`): the configured one by default. A model may run
    /// another one where the configured one cannot serve the run; `bestSimilarityValue` then reports that one.
    virtual std::shared_ptr<Optimizer> optimizerForRun() { return m_optimizer; }
    /// What a parameter of the optimised vector is as a length in millimetres, which a run scales to voxels of more
    /// than `largestMillimetreVoxel` or less than `smallestMillimetreVoxel` (see `runOptimizer`).
    enum class LengthParameter
    {
      None,        ///< not a length (an angle, a scale or shear percentage)
      Translation, ///< a translation of the linear parameters, which lead the vector: its index is its axis
      Displacement ///< a displacement of a deformation model
    };
    /// What each of the n parameters is as a length: the translations of the linear parameters when n is their
    /// number, else none.
    virtual std::vector<LengthParameter> lengthParameters(int n) const;
    /// For a model whose optimiser minimises another function than the measure (an approximation of it): the
    /// measure's values at the start and at the result of the run in progress, which the run then reports in
    /// place of the optimiser's. A new run or a new optimiser forgets them.
    void setMeasuredValues(double first, double best);
    /// For a model that runs in levels: the limits that ended them, in words, in place of the last level's
    /// (`limitReached`), after a successful `compute`.
    void setLimitReached(std::string limit) { m_limitReached = std::move(limit); }

  private:
    /// Builds transformer, buffer and measure for a run; false (logged, partial objects deleted) when that fails.
    bool prepareRun(SharedImage* referenceImage, SharedImage* otherImage);
    /// Why the measure on `device` cannot take the images it will compare; empty when it can or there are none.
    std::string inputRefusal(Device device) const;
    /// What the measure's refusals and failures call its image 1 (the reference) and image 2.
    MeasuredImageNames measuredImageNames() const;
    /// Runs the optimiser from zero; why it failed, in words, or empty when it did not. On a reference image whose
    /// voxels (their mean side; the in-plane one of a slice) exceed `largestMillimetreVoxel` or fall below
    /// `smallestMillimetreVoxel`, the optimiser sees each length parameter in voxels (its values and gradient scaled
    /// in and out by `voxelLengths`), so that its steps and tolerances mean for those voxels what they mean for
    /// millimetre voxels. Each stage's end is judged by `judgeStage`; a converged run of a model of
    /// `hasFewParameters` restarts while that gains (`mostRestarts`).
    std::string runOptimizer(Optimizer& optimizer);
    /// How a stage of `runOptimizer` ended.
    struct StageVerdict
    {
      std::string failure; ///< why the stage's result is no registration; empty for a result
      bool stayed = false; ///< whether the result is the stage's start and no pose a step away scores better
    };
    /// Judges where the optimiser's last run (a stage from `stageStart`) left x. A model of many parameters fails a
    /// line search that gave up next to its start. A model of `hasFewParameters` probes the cost a step either way
    /// along each parameter (within the evaluations its limit leaves), whatever the optimiser: a search that ended on
    /// its own next to its start fails unless no pose a step away scores better (the start is then the optimum at the
    /// scale of the steps, and x is put back onto the start where it gained only round-off); a gradient search that
    /// moved fails where the cost still improves a step away by more than a hundredth of what the run gained (from
    /// `runFirstValue`). A run that a limit ended is not failed: at its start, the probes only tell whether it stayed.
    StageVerdict judgeStage(Optimizer& optimizer, std::vector<double> const& stageStart, std::vector<double>& x,
                            double runFirstValue);
    /// The millimetres of one voxel step for each of the n parameters, 1 for those that are no length: for a
    /// translation, the length along which it moves the moving image that crosses one voxel of `reference` (its
    /// spacing along that direction, seen through the reference's axes under its pose; the slice thickness of a
    /// single slice does not count); for a displacement the mean voxel side. Empty when the voxels are about a
    /// millimetre or no parameter is a length.
    std::vector<double> voxelLengths(int n, SharedImage const& reference) const;
    /// After a converged run on a smoothed cost: runs `optimizer` again from x (its result) at each sharper stage
    /// of `optimisedCost`, within the evaluations and iterations the run's limits leave, leaving x and the moving set
    /// at the last stage that converged.
    void sharpenTowardsTheCost(Optimizer& optimizer, std::vector<double>& x);

    std::shared_ptr<Optimizer> m_optimizer;
    std::shared_ptr<Optimizer> m_lastRunOptimizer; ///< the optimiser of the last run, when it was not m_optimizer
    std::optional<std::pair<double, double>> m_measuredValues; ///< first and best, when the model measured them
    SimilarityMeasureFactory m_factory{SimilarityMeasureFactory::NCC, Device::GL};
    std::unique_ptr<SimilarityMeasureImpl> m_measure;
    bool m_image1IsReference = true;
    bool m_preApplyTransformation = false;
    bool m_reInitialize = true;
    SharedImage const* m_weights1 = nullptr;
    SharedImage const* m_weights2 = nullptr;
    std::unique_ptr<SharedImage> m_preApplyBuffer;
    std::unique_ptr<ImageTransformer> m_transformer;
    PointCorr* m_pointCorrespondences = nullptr;
    MeasuredImagesForecast m_forecast;
    Eigen::Matrix4d m_initialMatrix = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d m_constructionMatrix = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d m_referenceCoordinateSystem = Eigen::Matrix4d::Identity();
    bool m_relWorld = false;
    int m_affine = Rigid;
    std::string m_limitReached;
    std::string m_stayedAtStart; ///< see `resultSummary`
    std::string m_progressText = "Registering...";
    bool m_reportsNonFiniteVoxels = true;
    // The evaluations of the run in progress (see `scoreEvaluation`).
    Optimizer* m_running = nullptr;        ///< the optimiser of the run in progress
    int m_evaluations = 0;                 ///< evaluations of the run so far
    std::optional<double> m_worstValue;    ///< the worst value of an evaluable pose so far
    std::string m_lastPoseFailure;         ///< why the last evaluation had no value; empty when it had one
  };
} // namespace Tarvonix
