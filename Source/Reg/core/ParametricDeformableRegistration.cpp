// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ParametricDeformableRegistration.h"

#include "Reg/core/GlPolyRigidDeformation.h"
#include "Reg/core/SimilarityGradientPass.h"
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/ParametricDeformation.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/optimization/OptimizerBFGS.h"
#include "TarvonixLib/optimization/OptimizerNL.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Optimises the parameters of the moving set's deformation, with an optional linear pose in
    // front of them in the parameter vector. compute() stores the deformation's parameters as the
    // start and hands over to the base class; each candidate then passes through writeCandidate,
    // which adds x to that start, and is scored by the image measure or by a gradient pass.
    // beginRun decides whether there is a pass and must precede optimizerForRun, which swaps a
    // gradient optimiser for a derivative-free one without it. endRun relies on the last candidate
    // written. configure() and reset() share a saved property block that describes the state to
    // return to.
    constexpr char const* kResetBlockName = "Deformation reset properties";
    constexpr char const* kUseLinearTransform = "useLinearTransform";

    std::shared_ptr<ParametricDeformation> parametricDeformationOf(SharedImageSet const* set)
    {
      // Null covers three cases alike: no set, a set without a deformation, and a deformation that
      // is not parametric.
      return set ? std::dynamic_pointer_cast<ParametricDeformation>(set->sharedDeformation(-1)) : nullptr;
    }

    /// Which of a run's images `fittedTo` describes, for messages that name the box the control points are laid
    /// over: "fixed image", "moving image", "fixed and moving images" where both have its geometry, else "image".
    std::string imagesFittedTo(GeometryFingerprint const& fittedTo, SharedImageSet const* fixed,
                               SharedImageSet const* moving)
    {
      auto const matches = [&fittedTo](SharedImageSet const* set)
      {
        SharedImage const* image = set ? set->get(-1) : nullptr;
        return image && GeometryFingerprint(image->descriptorWorld()).matches(fittedTo);
      };
      bool const isFixed = matches(fixed);
      bool const isMoving = matches(moving);
      if (isFixed && isMoving)
        return "fixed and moving images";
      return isFixed ? "fixed image" : isMoving ? "moving image" : "image";
    }
  } // namespace

  ParametricDeformableRegistration::ParametricDeformableRegistration(SharedImageSet* fixed, SharedImageSet* moving)
    : ParametricImageRegistration(fixed, moving, 0)
  {
    // The base made its optimiser before this class existed.
    setOptimizer(ParametricDeformableRegistration::createDefaultOptimizer(0));
    // The deformation is saved before prepareMovingDeformation can change which of its parameters
    // are in use, so the reset block describes it as it arrived.
    if (std::shared_ptr<ParametricDeformation> const current = parametricDeformationOf(moving))
    {
      m_resetProperties = std::make_unique<Properties>(kResetBlockName);
      current->configuration(m_resetProperties.get());
      prepareMovingDeformation(*current);
    }
  }

  ParametricDeformableRegistration::~ParametricDeformableRegistration() = default;

  std::shared_ptr<Optimizer> ParametricDeformableRegistration::createDefaultOptimizer(int n) const
  {
    return createDerivativeFreeOptimizer(n);
  }

  std::shared_ptr<Optimizer> ParametricDeformableRegistration::createDerivativeFreeOptimizer(int n) const
  {
    // The call is qualified on purpose: a subclass's createDefaultOptimizer may itself call this
    // method, as OtherParametricDeformableRegistration does, and a virtual call would then recurse
    // without end.
    std::shared_ptr<Optimizer> search = ParametricImageRegistration::createDefaultOptimizer(n);
    limitEvaluations(*search);
    return search;
  }

  std::shared_ptr<Optimizer> ParametricDeformableRegistration::createGradientOptimizer(int n, double stepSizeMm,
                                                                                       double toleranceMm,
                                                                                       double functionTolerance,
                                                                                       int maxEvaluations) const
  {
    auto search = std::make_shared<OptimizerNL>(n, OptimizerNL::Lbfgs);
    search->setStepSize(stepSizeMm);
    // The tolerance is passed on as a fraction of the step, so the step must not be zero: 0.02 mm
    // at a step of 2 mm becomes 0.01.
    search->setTolerance(toleranceMm / stepSizeMm);
    search->setFunctionTolerance(functionTolerance);
    search->setLogResult(true);
    search->setProgress(progress());
    limitEvaluations(*search, maxEvaluations);
    return search;
  }

  void ParametricDeformableRegistration::limitEvaluations(Optimizer& optimizer, int maxEvaluations)
  {
    optimizer.setMaxEvaluations(maxEvaluations);
    optimizer.setMaxIterations(maxEvaluations);
  }

  bool ParametricDeformableRegistration::needsGradient(Optimizer const& optimizer)
  {
    // An OptimizerNL needs a gradient or not depending on its algorithm, while an OptimizerBFGS
    // counts as needing one by its type. Any other optimiser is treated as derivative-free.
    if (auto const* nlopt = dynamic_cast<OptimizerNL const*>(&optimizer))
      return OptimizerNL::usesGradient(nlopt->algorithm());
    return dynamic_cast<OptimizerBFGS const*>(&optimizer) != nullptr;
  }

  std::vector<ParametricImageRegistration::LengthParameter>
  ParametricDeformableRegistration::lengthParameters(int n) const
  {
    // The linear parameters come first, as in writeCandidate. With n = 30 and k = 6, entries 0 to
    // 5 take the base class's kinds and entries 6 to 29 the deformation's. When n is smaller than
    // k the linear part is not overlaid.
    int const k = m_useLinearTransform ? numberOfLinearParameters() : 0;
    std::vector<LengthParameter> millimetres(static_cast<std::size_t>(std::max(0, n)),
                                             deformationParametersInMillimetres() ? LengthParameter::Displacement
                                                                                  : LengthParameter::None);
    if (k > 0 && k <= n)
    {
      std::vector<LengthParameter> const linear = ParametricImageRegistration::lengthParameters(k);
      std::copy(linear.begin(), linear.end(), millimetres.begin());
    }
    return millimetres;
  }

  void ParametricDeformableRegistration::prepareGradientPass()
  {
    // Each branch that rules a pass out leaves its reason in m_noGradientReason, which
    // optimizerForRun puts in its message when it replaces the optimiser.
    SimilarityMeasureImpl const* const measure = similarityMeasureImpl();
    std::shared_ptr<ParametricDeformation> const current = deformation();
    if (preApplyBuffer())
      m_noGradientReason = "the moving image is warped on the GPU before every evaluation";
    else if (reference() != image1())
      m_noGradientReason = "the moving image is the reference";
    else if (!measure || !current)
      m_noGradientReason = "there is no measure or no deformation";
    else
    {
      m_gradientPass = SimilarityGradientPass::create(*measure, *current, m_noGradientReason);
      // evaluate() hands the pass a vector sized by the deformation, so a pass that counts its
      // parameters differently is dropped here rather than used.
      if (m_gradientPass && m_gradientPass->numberOfDeformationParameters() != current->numberOfParameters())
      {
        m_gradientPass.reset();
        m_noGradientReason = "the deformation's parameters do not match its model";
      }
    }
    if (m_gradientPass)
    {
      // Control points far apart each reach far more pixels than their gradient needs: compare a lattice of rows.
      ImageDescriptor const& fixed = measure->image1()->descriptor();
      // Parameters per control point, one for each axis: 3000 parameters are 1000 points in a
      // volume and 1500 in a plane. The pixel count below is widened before multiplying, since
      // 2048 x 2048 x 1024 is 2^32 and does not fit a 32-bit int.
      int const perPoint = fixed.slices > 1 ? 3 : 2;
      m_gradientPass->setRowStride(SimilarityGradientPass::rowStrideFor(
          static_cast<std::int64_t>(fixed.width) * fixed.height * fixed.slices, current->numberOfParameters() / perPoint));
      // In a volume the stride applies to rows and to slices, so a stride of 2 compares one row in
      // 4, against one in 2 for a single slice.
      if (m_gradientPass->rowStride() > 1)
        Log::write(Log::Info, "", "The similarity gradient compares one row of fixed pixels in {}",
                   m_gradientPass->rowStride() * (fixed.slices > 1 ? m_gradientPass->rowStride() : 1));
    }
  }

  void ParametricDeformableRegistration::beginRun()
  {
    // Everything decided for an earlier run is cleared first, so that the early return below
    // cannot leave an old pass or flag in force.
    m_gradientPass.reset();
    m_noGradientReason.clear();
    m_measuresValues = false;
    m_followsOtherCost = false;
    std::shared_ptr<Optimizer> const configured = optimizer();
    if (!configured)
      return;
    if (needsGradient(*configured))
      prepareGradientPass();
    // The pass approximates the measure (mutual information through a Parzen window, for one), and a model may
    // have its optimiser follow a smoothed cost: the run then reports the cost itself, this one at the start and
    // the other at the result (see `endRun`).
    m_followsOtherCost = &optimisedCost() != this;
    // With neither a pass nor another cost, the optimiser already sees this object's own values
    // and nothing has to be measured separately.
    m_measuresValues = m_gradientPass || m_followsOtherCost;
    if (m_measuresValues)
    {
      // The pass is set aside because evaluate() would use it; without it the image measure gives
      // the value. The zero vector stands for the start, as x is an offset from it. measuredCost
      // catches whatever the evaluation throws, so the line that puts the pass back is reached
      // even then.
      std::unique_ptr<SimilarityGradientPass> pass = std::move(m_gradientPass);
      m_measuredFirst = measuredCost(std::vector<double>(static_cast<std::size_t>(configured->dimension()), 0.0));
      m_gradientPass = std::move(pass);
    }
  }

  void ParametricDeformableRegistration::endRun()
  {
    if (!m_measuresValues)
      return;
    m_measuresValues = false;
    // Dropping the pass makes evaluate() below fall through to the image measure, which gives a
    // value comparable with the one beginRun took at the start.
    m_gradientPass.reset();
    // The optimiser's last evaluation was at its result, which the moving set now holds: evaluating it again
    // without the pass changes nothing on the set.
    std::vector<double> const result = m_lastCandidate;
    // The argument is a copy of m_lastCandidate because writeCandidate assigns to that member from
    // the pointer it receives; passing the member itself would have it read the vector it is
    // overwriting.
    double const best = measuredCost(result);
    // A value that is not finite, such as the NaN measuredCost returns on failure, leaves the
    // values the run recorded itself untouched.
    if (!std::isfinite(best) || !std::isfinite(m_measuredFirst))
      return;
    // A smoothed cost can lead a little below the start of the cost itself where the start is its optimum (a
    // penalty of norms is sharpest there): the start stands then.
    if (m_followsOtherCost && best < m_measuredFirst)
    {
      Log::write(Log::Info, "", "No step from the start raised the cost ({:.6g} at the start, {:.6g} at the "
                                "optimiser's result): the registration keeps its start",
                 m_measuredFirst, best);
      // Called for its side effect: evaluating zeros writes the start pose and deformation back
      // onto the moving set. The start value is then reported twice, so 0.80 at the start and 0.79
      // at the result are recorded as 0.80 and 0.80.
      measuredCost(std::vector<double>(result.size(), 0.0));
      setMeasuredValues(m_measuredFirst, m_measuredFirst);
      return;
    }
    setMeasuredValues(m_measuredFirst, best);
  }

  double ParametricDeformableRegistration::measuredCost(std::vector<double> const& x)
  {
    try
    {
      return evaluate(static_cast<int>(x.size()), x.data(), nullptr);
    }
    catch (std::exception const& e)
    {
      // The run itself reports such a failure; the measured values are then only missing.
      Log::write(Log::Debug, "", "The measure could not evaluate the run's parameters: {}", e.what());
    }
    catch (...)
    {
      Log::write(Log::Debug, "", "The measure could not evaluate the run's parameters");
    }
    // NaN marks the failed evaluation, and endRun filters it out with isfinite. Returning 0
    // instead would look like a real similarity.
    return std::numeric_limits<double>::quiet_NaN();
  }

  std::shared_ptr<Optimizer> ParametricDeformableRegistration::optimizerForRun()
  {
    std::shared_ptr<Optimizer> configured = optimizer();
    // The test on m_gradientPass is only meaningful after beginRun has tried to make one. The
    // substitute built below is returned for the run alone; the configured optimiser stays in
    // place and is not modified.
    if (!configured || m_gradientPass || !needsGradient(*configured))
      return configured;
    std::shared_ptr<Optimizer> substitute = createDerivativeFreeOptimizer(configured->dimension());
    // Limits the caller set tighter than the substitute's own hold for it too (0 is no limit).
    auto const tighter = [](int configuredLimit, int ownLimit)
    {
      // Zero or less means no limit, so it must not win the minimum: limits of 0 and 500 give 500,
      // 200 and 500 give 200, and two zeros stay 0.
      if (configuredLimit <= 0)
        return ownLimit;
      if (ownLimit <= 0)
        return configuredLimit;
      return std::min(configuredLimit, ownLimit);
    };
    substitute->setMaxEvaluations(tighter(configured->maxEvaluations(), substitute->maxEvaluations()));
    substitute->setMaxIterations(tighter(configured->maxIterations(), substitute->maxIterations()));
    substitute->setSelection(configured->selection());
    substitute->setProgress(configured->progress());
    substitute->setProgressText(configured->progressText());
    substitute->setReportProgress(configured->reportProgress());
    substitute->setRecordStudy(configured->recordStudy());
    Log::write(Log::Info, "", "No analytic gradient in this run ({}): optimising with {} instead of {}",
               m_noGradientReason, substitute->name(), configured->name());
    return substitute;
  }

  void ParametricDeformableRegistration::prepareMovingDeformation(ParametricDeformation& deformation)
  {
    // Free-form grids and thin-plate splines optimise every control point as they are; nothing to choose.
    auto* polyRigid = dynamic_cast<GlPolyRigidDeformation*>(&deformation);
    if (!polyRigid)
      return;
    // Planar means one slice with more than one row, so an image of a single row does not count.
    // Both images of the pair must be planar before the in-plane flags are chosen; a missing image
    // leaves the default flags.
    auto const isPlanar = [](SharedImageSet const* set)
    {
      SharedImage const* image = set ? set->get(-1) : nullptr;
      return image && image->descriptor().slices <= 1 && image->descriptor().height > 1;
    };
    GlPolyRigidDeformation::RigidSegmentParameters flags;
    if (isPlanar(image1()) && isPlanar(image2()))
      flags = {false, false, false, true}; // a 2-D pair moves in its plane: two translations and one rotation
    polyRigid->setParametersToUse(flags, -1);
    // The flags change how many parameters the deformation exposes, so the optimiser's dimension
    // has to follow them. This must come after setParametersToUse, or the old count would be
    // compared.
    if (std::shared_ptr<Optimizer> const search = optimizer(); search && search->dimension() != numberOfParameters())
      search->setDimension(numberOfParameters());
  }

  std::vector<SharedImageSet*> ParametricDeformableRegistration::imagePair(DataList const& data)
  {
    // Volumes first; the list falls back to 2-D images when it holds no volume.
    std::vector<SharedImageSet*> sets = data.getImages(Data::Image3D);
    // Callers read an empty vector as no match. Requiring two entries in the whole list rejects a
    // pair that comes with further data.
    if (sets.size() != 2 || data.size() != 2 || !sets[0] || !sets[1])
      return {};
    return sets;
  }

  void ParametricDeformableRegistration::computeCoarseToFine(std::function<int()> const& coarseLevels)
  {
    // The start is copied before any coarse level runs, since the levels may overwrite both the
    // parameters and the pose. The rollback at the end depends on these copies.
    std::shared_ptr<ParametricDeformation> const start = deformation();
    std::vector<double> const startParameters = start ? start->parameters() : std::vector<double>();
    Eigen::Matrix4d const startPose = image2() ? image2()->matrix() : Eigen::Matrix4d::Identity();

    // One run for the user: its non-finite voxels are said once, not by every level.
    bool const reports = reportsNonFiniteVoxels();
    // The report has to come before the switch is turned off, and the caller's setting is put back
    // after the last level.
    if (reports)
      reportNonFiniteVoxels();
    setReportsNonFiniteVoxels(false);
    m_levelLimits.clear();
    // The returned count includes the full-resolution run below: 3 means two coarse levels came
    // before it, which then shows itself as level 3 of 3, and 1 or less means there were none.
    int const levelsRun = coarseLevels();
    // A run at full resolution only has no coarse levels to name, whichever of them ran before one failed.
    if (levelsRun <= 1)
      m_levelLimits.clear();
    // The full-resolution run is the last level: its progress says so when levels came before it.
    std::string const text = progressText();
    if (levelsRun > 1)
      setProgressText(levelProgressText(levelsRun, levelsRun));
    // The qualified call runs this class's compute(). A virtual one would enter a subclass's
    // override again, which would never end if that override is what called this method.
    ParametricDeformableRegistration::compute();
    setProgressText(text);
    setReportsNonFiniteVoxels(reports);
    if (status() == Success)
    {
      // Only a successful run adds the last level's limit. The summary over all levels then
      // replaces the limit that this run alone had set.
      m_levelLimits.record(levelsRun, limitReached());
      setLimitReached(m_levelLimits.describe(levelsRun));
    }

    // By the last level, compute() has stored the coarse result as its start, so going back to
    // that would still keep the coarse levels' changes. The copies from before them are used
    // instead, provided the deformation still has as many parameters as were saved. A non-null
    // start implies there was a moving set.
    if (levelsRun > 1 && status() == NotFinished && start &&
        static_cast<int>(startParameters.size()) == start->numberOfParameters())
    {
      start->setParameters(startParameters);
      image2()->setMatrix(startPose);
    }
  }

  std::shared_ptr<ParametricDeformation> ParametricDeformableRegistration::deformation() const
  {
    return parametricDeformationOf(image2());
  }

  int ParametricDeformableRegistration::numberOfParameters() const
  {
    // For example, a 6-parameter pose with a deformation of 375 parameters gives 381. Without a
    // deformation only the pose counts, and with that switched off the result is 0.
    std::shared_ptr<ParametricDeformation> const current = deformation();
    return (m_useLinearTransform ? numberOfLinearParameters() : 0) + (current ? current->numberOfParameters() : 0);
  }

  void ParametricDeformableRegistration::configure(Properties const* properties)
  {
    if (!properties)
      return;
    Properties const* block = properties->subProperties(deformationBlock);
    if (std::string const refusal = block ? deformationTooLarge(*block) : std::string(); !refusal.empty())
    {
      // Neither the deformation nor the reset state may take it: both would lay what cannot be held.
      Log::write(Log::Error, "", "{}", refusal);
      // Only the deformation block is discarded; the linear switch and the base class's settings
      // below are still read.
      block = nullptr;
    }
    Properties forTheseImages;
    // The pointer that comes back may refer to forTheseImages, so that object is declared outside
    // this branch and has to live as long as block is used. Null means the block was refused.
    if (block)
      block = blockForTheseImages(*block, forTheseImages);
    if (block)
    {
      if (std::shared_ptr<ParametricDeformation> const current = deformation())
        current->configure(block);
      // The reset block is updated even when the moving set has no deformation yet. An existing
      // one is cleared before copying so that keys of the earlier configuration do not survive in
      // it.
      if (!m_resetProperties)
        m_resetProperties = std::make_unique<Properties>(kResetBlockName);
      else
        m_resetProperties->clear();
      m_resetProperties->copyFrom(*block);
    }
    // Before the base, whose "Optimizer" block is sized by `numberOfParameters()`, which depends on both.
    properties->param(kUseLinearTransform, m_useLinearTransform);
    ParametricImageRegistration::configure(properties);
  }

  Properties const* ParametricDeformableRegistration::blockForTheseImages(Properties const& block,
                                                                       Properties& adjusted) const
  {
    std::shared_ptr<ParametricDeformation> const current = deformation();
    SharedImage const* const fixed = image1() ? image1()->get(-1) : nullptr;
    if (!current || !fixed)
      return &block;
    ImageDescriptorWorld const fixedImage = fixed->descriptorWorld();
    ParametricDeformation::BlockPlacement const placement = current->placementOf(block, fixedImage);
    std::optional<GeometryFingerprint> const fittedTo = current->fittedTo();
    // Nothing needs adjusting when the block places no points, places them as they already are, or
    // was saved for the geometry the deformation is fitted to.
    if (!placement.placesPoints || placement.samePlacement ||
        (placement.savedFor && fittedTo && placement.savedFor->matches(*fittedTo)))
      return &block;

    // Matching fingerprints have returned above, so two known ones must differ here. Without
    // displacements such points are laid anew; with them they are kept if they cover the fixed
    // image and refused if not. If either fingerprint is unknown, coverage alone decides.
    bool const foreign = placement.savedFor && fittedTo;
    std::string const laidOver = fittedTo ? imagesFittedTo(*fittedTo, image1(), image2()) : std::string();
    if (foreign && !placement.displaced)
    {
      Log::write(Log::Warning, "",
                 "The configuration laid its {} for an image of {}, not for this run's {} ({}): laid anew over the "
                 "{}, with the configuration's other settings",
                 placement.what, placement.savedFor->describe(), laidOver, fittedTo->describe(), laidOver);
      adjusted = current->withoutPlacement(block);
      return &adjusted;
    }
    std::string const fixedBox =
        describeBox(fixed->descriptor().extent(), fixed->matrixToWorld().topRightCorner<3, 1>());
    // A block of unknown origin that covers the image is accepted without a message; the warning
    // is for a known mismatch only.
    if (placement.coversImage)
    {
      // Displacements are a result, which is never dropped: they stay with the points they belong to.
      if (foreign)
        Log::write(Log::Warning, "",
                   "The configuration laid its {} for an image of {}, not for this run's {} ({}): kept as saved "
                   "with its displacements, since the {} {} and the fixed image spans {}",
                   placement.what, placement.savedFor->describe(), laidOver, fittedTo->describe(), placement.what,
                   placement.where, fixedBox);
      return &block;
    }
    // Reached when the points do not cover the fixed image and cannot simply be laid anew, because
    // they carry displacements or their origin is unknown. The null returned below makes
    // configure() leave the deformation and the reset block as they are.
    std::string const why = placement.savedFor
                                ? "the configuration was written for an image of " + placement.savedFor->describe()
                                : "the configuration was made for other images";
    Log::write(Log::Error, "",
               "the {} of the configuration {}, the fixed image spans {}: {}{}; leave out {} of its \"Deformation\" "
               "block to lay them over these images",
               placement.what, placement.where, fixedBox, why,
               placement.displaced ? ", and its displacements belong to those images" : "", placement.placementKeys);
    return nullptr;
  }

  std::string ParametricDeformableRegistration::deformationTooLarge(Properties const& /*block*/) const
  {
    // An empty string accepts the block; configure() treats any other text as the refusal and logs
    // it.
    return {};
  }

  void ParametricDeformableRegistration::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    if (std::shared_ptr<ParametricDeformation> const current = deformation())
    {
      Properties* block = properties->addSubProperties(deformationBlock);
      current->configuration(block);
      block->setParam("displacement", 0);
    }
    ParametricImageRegistration::configuration(properties);
    properties->setParam(kUseLinearTransform, m_useLinearTransform, false);
  }

  void ParametricDeformableRegistration::compute()
  {
    // An earlier success is withdrawn first, so that the early returns below cannot leave it
    // standing for a run that never started.
    if (status() == Success)
      setStatus(NotFinished);

    std::shared_ptr<ParametricDeformation> const current = deformation();
    std::string const movingName = image2() ? image2()->name() : std::string();
    if (!current)
    {
      Log::write(Log::Error, "", "{} is missing a deformation, registration aborted.", movingName);
      return;
    }
    if (image1() && image1()->deformation(-1))
    {
      Log::write(Log::Error, "", "Only {} can have a deformation, registration aborted.", movingName);
      return;
    }

    if (!optimizer())
      setDefaultOptimizer();
    // A deformation run always searches: an optimiser left in evaluation or sampling mode is put back.
    Optimizer& search = *optimizer();
    // Only the mode is forced; the sample range and the choice of keeping the best sample are read
    // from the optimiser and passed back unchanged.
    search.setMode(Optimizer::Optimize, search.sampleRange(), 1, search.keepBestSample());

    // This must precede the base class's run, because every candidate in it is added to these
    // values and a zero vector has to mean the present deformation.
    m_initialParameters = current->parameters();
    ParametricImageRegistration::compute();
  }

  double ParametricDeformableRegistration::evaluate(int n, double const* x, double* gradient)
  {
    if (!writeCandidate(n, x))
      return 0.0;
    int const k = m_useLinearTransform ? numberOfLinearParameters() : 0;
    // The pass is used only when the parameters left after the pose match its own count. It
    // receives m_parameters, which writeCandidate has just filled with start plus offset, and not
    // the raw offsets in x.
    if (m_gradientPass && n - k == m_gradientPass->numberOfDeformationParameters())
      return evaluateWithPass(k, x, m_parameters, gradient);
    return computeSimilarity();
  }

  ParametricImageRegistration::WorldMap ParametricDeformableRegistration::deformedWorld(bool atStart) const
  {
    std::shared_ptr<ParametricDeformation> current = deformation();
    if (!current)
      return {};
    if (atStart)
    {
      if (static_cast<int>(m_initialParameters.size()) != current->numberOfParameters())
        return {};
      // The start parameters go onto a clone, so asking for the start map does not disturb the
      // deformation the moving set is using.
      std::shared_ptr<Deformation> copy = current->clone();
      auto start = std::dynamic_pointer_cast<ParametricDeformation>(copy);
      if (!start)
        return {};
      start->setParameters(m_initialParameters);
      current = std::move(start);
    }
    // Capturing the shared pointer by value keeps the deformation alive as long as the map exists.
    // Without atStart it is the moving set's own object, so the map follows later parameter
    // changes.
    return [current](Eigen::Vector3d const& world) { return current->displacePoint(world); };
  }

  bool ParametricDeformableRegistration::placeCandidate(int n, double const* x)
  {
    return writeCandidate(n, x);
  }

  bool ParametricDeformableRegistration::writeCandidate(int n, double const* x)
  {
    int const k = m_useLinearTransform ? numberOfLinearParameters() : 0;
    // Both checks protect the pointer arithmetic below: x + k must not pass x + n, and a null x is
    // accepted only when there is nothing to read.
    if (n < k || (n > 0 && !x))
    {
      Log::write(Log::Error, "", "{} parameters cannot hold the {} of the linear part", n, k);
      return false;
    }
    // The whole vector is kept, pose included, because endRun evaluates it again as the
    // optimiser's result.
    m_lastCandidate.assign(x, x + n);
    if (m_useLinearTransform && image2())
      image2()->setMatrix(updateLinearTransform(k, x));

    std::shared_ptr<ParametricDeformation> const current = deformation();
    if (!current)
    {
      Log::write(Log::Error, "", "No deformation found!");
      return false;
    }

    auto const count = static_cast<std::size_t>(n - k);
    if (m_initialParameters.empty())
      Log::write(Log::Debug, "", "No initial displacement set");
    else if (m_initialParameters.size() != count)
    {
      Log::write(Log::Debug, "", "Wrong size of initial displacement parameters");
      // A start of the wrong length cannot be added element by element. Once cleared, this and
      // later candidates are taken as the parameters themselves, not as offsets.
      m_initialParameters.clear();
    }

    // The sum is built in a member because evaluate() passes it on to the gradient pass. A start
    // of 1.5 and an offset of 0.25 give 1.75, so repeated evaluations do not accumulate.
    std::vector<double>& parameters = m_parameters;
    parameters.assign(x + k, x + n);
    if (!m_initialParameters.empty())
      for (std::size_t i = 0; i < count; ++i)
        parameters[i] += m_initialParameters[i];
    current->setParameters(parameters);
    return true;
  }

  double ParametricDeformableRegistration::evaluateWithPass(int k, double const* x,
                                                            std::vector<double> const& parameters, double* gradient)
  {
    SharedImage const* const moving = similarityMeasureImpl() ? similarityMeasureImpl()->image2() : nullptr;
    if (!moving)
      return 0.0;
    // writeCandidate has already set the candidate's pose, so this matrix includes it.
    Eigen::Matrix4d const worldToPixel = moving->worldToPixelMatrix();
    std::vector<SimilarityGradientPass::PoseDerivative> poseDerivatives;
    if (gradient && k > 0)
    {
      // The pose is smooth in its parameters (millimetres, degrees, percent): central differences of the matrix
      // with a step of 1e-3 are exact to about 1e-12, and cover every linear parametrisation alike.
      constexpr double h = 1e-3;
      // Multiplying by the inverse of the candidate pose takes it out again and leaves the factor
      // that does not depend on x. That factor times the pose's difference quotient is the
      // derivative of the whole world-to-pixel map.
      Eigen::Matrix4d const imageToPixel = worldToPixel * updateLinearTransform(k, x).inverse();
      std::vector<double> probe(x, x + k);
      for (int j = 0; j < k; ++j)
      {
        auto const at = static_cast<std::size_t>(j);
        // Only one parameter is moved at a time: for x[j] = 2 the pose is taken at 2.001 and 1.999
        // and the difference divided by 0.002. The entry is restored before the next one is
        // probed.
        probe[at] = x[j] + h;
        Eigen::Matrix4d const plus = updateLinearTransform(k, probe.data());
        probe[at] = x[j] - h;
        Eigen::Matrix4d const minus = updateLinearTransform(k, probe.data());
        probe[at] = x[j];
        poseDerivatives.push_back((imageToPixel * (plus - minus) / (2.0 * h)).topRows<3>());
      }
    }
    double const value = m_gradientPass->evaluate(worldToPixel, parameters.data(), poseDerivatives, gradient);
    // With no pixel pairs compared, the measure's own explanation goes along with the value;
    // otherwise the text stays empty.
    bool const overlap = m_gradientPass->pairCount() > 0;
    SimilarityMeasureImpl const* const measure = similarityMeasureImpl();
    return scoreEvaluation(value, overlap || !measure ? std::string() : measure->noOverlapReason());
  }

  void ParametricDeformableRegistration::restoreStartState()
  {
    ParametricImageRegistration::restoreStartState();
    std::shared_ptr<ParametricDeformation> const current = deformation();
    // The stored start is written back only if it exists and still fits, since the deformation may
    // have changed its parameter count after compute() took it.
    if (current && !m_initialParameters.empty() &&
        static_cast<int>(m_initialParameters.size()) == current->numberOfParameters())
      current->setParameters(m_initialParameters);
  }

  void ParametricDeformableRegistration::reset()
  {
    if (image2())
      image2()->setMatrix(constructionMatrix());
    std::shared_ptr<ParametricDeformation> const current = deformation();
    if (!current)
    {
      Log::write(Log::Debug, "", "Reset failed because no deformation was set");
      return;
    }
    // The block holds the deformation found at construction or the last configuration accepted
    // since. Without either, identity is the only state to return to. The pose has been reset
    // above in both cases.
    if (m_resetProperties)
      current->configure(m_resetProperties.get());
    else
      current->setIdentity();
  }
} // namespace Tarvonix
