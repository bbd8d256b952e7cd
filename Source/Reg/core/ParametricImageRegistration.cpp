// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ParametricImageRegistration.h"

#include "Reg/core/ImageContent.h"
#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/FiniteVoxels.h"
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/optimization/OptimizerBFGS.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/processing/PointCorrAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* kFactoryBlock = "SimilarityMeasureFactory";

    /// Restricts an optimiser to some parameters for one run and gives it back its empty selection afterwards,
    /// also when the run throws, so that the next run does not inherit the restriction.
    class TemporarySelection
    {
    public:
      TemporarySelection(Optimizer& optimizer, std::vector<bool> const& selection)
        : m_optimizer(optimizer)
      {
        m_optimizer.setSelection(selection);
      }
      ~TemporarySelection() { m_optimizer.setSelection({}); }
      TemporarySelection(TemporarySelection const&) = delete;
      TemporarySelection& operator=(TemporarySelection const&) = delete;

    private:
      Optimizer& m_optimizer;
    };

    /// Whether a run's outcome is a failure rather than a result (converged, stopped at a limit, cancelled, limited
    /// by round-off or ended by a line search that found no better point, all of which leave the best point found).
    bool failed(Optimizer const& optimizer)
    {
      return optimizer.status() == Optimizer::Failed;
    }

    /// Whether `end` lies beyond `reach` step sizes of the optimiser from `start` along some selected parameter (a
    /// relative margin, since a point at exactly the reach may land a rounding error beyond it).
    bool movedBeyond(Optimizer const& optimizer, double reach, std::vector<double> const& start,
                     std::vector<double> const& end)
    {
      reach *= 1.0 + 1e-6;
      for (std::size_t i = 0; i < start.size() && i < end.size(); ++i)
      {
        int const index = static_cast<int>(i);
        if (optimizer.isSelected(index) && std::abs(end[i] - start[i]) > reach * optimizer.stepSizeOf(index))
          return true;
      }
      return false;
    }

    /// The summary's line for a run whose result is its start, where no pose a step away scores better.
    constexpr char const* kStayedAtStart =
        "The moving image stayed at its start: the optimiser found no better pose among its first steps, and no pose a "
        "step away along each parameter scores better, so the start is the best pose this run can tell at the scale "
        "of its steps";

    /// Whether `optimizer` follows the cost's gradient (central differences of it, for a registration).
    bool followsGradient(Optimizer const& optimizer)
    {
      if (dynamic_cast<OptimizerBFGS const*>(&optimizer))
        return true;
      return dynamic_cast<OptimizerNL const*>(&optimizer) && OptimizerNL::usesGradient(optimizer.type());
    }

    /// For the stages that go on from a converged run on sharper costs: they report no progress of their own (theirs
    /// is the converged run's), a failure of theirs is no error of the run (it keeps the converged result), and the
    /// optimiser gets its limits, progress and failure logging back afterwards.
    struct QuietStages
    {
      Optimizer& optimizer;
      int const budget;
      int const iterationBudget;
      bool const reports;
      bool const failuresAreErrors;

      explicit QuietStages(Optimizer& running)
        : optimizer(running)
        , budget(running.maxEvaluations())
        , iterationBudget(running.maxIterations())
        , reports(running.reportProgress())
        , failuresAreErrors(running.failuresAreErrors())
      {
        optimizer.setReportProgress(false);
        optimizer.setFailuresAreErrors(false);
      }
      ~QuietStages()
      {
        optimizer.setMaxEvaluations(budget);
        optimizer.setMaxIterations(iterationBudget);
        optimizer.setReportProgress(reports);
        optimizer.setFailuresAreErrors(failuresAreErrors);
      }
      QuietStages(QuietStages const&) = delete;
      QuietStages& operator=(QuietStages const&) = delete;
    };

    /// "stopped at the limit of 50 evaluations": a limit in the words of `Optimizer::limitReached`.
    std::string stoppedAtTheLimit(int limit, char const* unit)
    {
      return fmt::format("stopped at the limit of {} {}{}", limit, unit, limit == 1 ? "" : "s");
    }

    /// The evaluations that the evaluation limit of `optimizer` leaves after its last run; the largest int without
    /// a limit.
    int evaluationsLeft(Optimizer const& optimizer)
    {
      int const limit = optimizer.maxEvaluations();
      return limit > 0 ? std::max(0, limit - optimizer.numberOfEvaluations()) : std::numeric_limits<int>::max();
    }

    /// The evaluations that probing a step either way along each selected parameter takes.
    int stepProbeCount(Optimizer const& optimizer)
    {
      int count = 0;
      for (int i = 0; i < optimizer.dimension(); ++i)
        count += optimizer.isSelected(i) ? 2 : 0;
      return count;
    }

    /// A point one step size away from a run's result along one parameter that the cost prefers to the result.
    struct BetterStepAway
    {
      int parameter;
      double direction; ///< +1 or −1 step
      double value;
    };

    /// The best of the points one step size away from x along each selected parameter, when it is better than `here`
    /// (the cost at x, known from the run) by more than `margin`. Probes the cost at x ± one step per selected
    /// parameter (`stepProbeCount` evaluations) and leaves x on the moving set again, placed without evaluating where
    /// the cost function can.
    std::optional<BetterStepAway> betterStepAway(Optimizer& optimizer, std::vector<double> const& x, double here,
                                                 double margin)
    {
      CostFunction* const cost = optimizer.costFunction();
      double const sign = optimizer.minimize() ? -1.0 : 1.0;
      int const n = static_cast<int>(x.size());
      std::optional<BetterStepAway> better;
      double betterValue = here;
      for (int i = 0; i < n; ++i)
      {
        if (!optimizer.isSelected(i))
          continue;
        for (double const direction : {1.0, -1.0})
        {
          std::vector<double> probe = x;
          probe[static_cast<std::size_t>(i)] += direction * optimizer.stepSizeOf(i);
          double const value = cost->evaluate(n, probe.data(), nullptr);
          if (std::isfinite(value) && sign * (value - betterValue) > 0.0)
          {
            betterValue = value;
            better = BetterStepAway{i, direction, value};
          }
        }
      }
      if (!cost->placeWithoutEvaluating(n, x.data()))
        cost->evaluate(n, x.data(), nullptr);
      Log::write(Log::Info, "",
                 "Probed a step either way along each parameter of the result: {} evaluations after "
                 "the optimiser's {}",
                 stepProbeCount(optimizer), optimizer.numberOfEvaluations());
      if (!better || !(sign * (betterValue - here) > margin))
        return std::nullopt;
      return better;
    }

    /// The better step away in words, for a reason.
    std::string describe(BetterStepAway const& better, double here)
    {
      return fmt::format("{:.6g} against {:.6g}, parameter {} moved by {:+g} of its step", better.value, here,
                         better.parameter + 1, better.direction);
    }

    /// Why a run that moved and ended on its own where the cost still improves a step away is no result: a gradient
    /// run's gradient, taken by central differences of the measure, led it nowhere; another search lost its way.
    std::string stoppedShort(Optimizer const& optimizer, BetterStepAway const& better, double here)
    {
      return fmt::format("{} stopped ({}) where the similarity still improves a step away ({}): {}; the default "
                         "BOBYQA {}",
                         optimizer.name(), optimizer.outcome(), describe(better, here),
                         followsGradient(optimizer)
                             ? "its gradient, taken by central differences of the measure, led nowhere"
                             : "the search ended short of an optimum",
                         followsGradient(optimizer) ? "needs no gradient" : "starts again from such an end");
    }

    /// Whether a run of `optimizer` that moved and ended on its own has the steps away from its result probed: every
    /// optimiser the factory makes but BOBYQA, whose restarts from its result end on the same points.
    bool checksWhereItStopped(Optimizer const& optimizer)
    {
      return followsGradient(optimizer) ||
             (OptimizerFactory::isValidType(optimizer.type()) && optimizer.type() != OptimizerNL::Bobyqa);
    }

    /// The CPU variants of LC2, LNCC and SSIM compare image 1 with image 2 pixel by pixel as both are stored and
    /// ignore the transformer: a registration that hands them the moving image unwarped would see one value
    /// whatever the pose, and end where it started.
    bool measureIgnoresTransformer(SimilarityMeasureFactory const& factory)
    {
      SimilarityMeasureFactory::Mode const mode = factory.mode();
      return factory.device() == Device::CPU &&
             (mode == SimilarityMeasureFactory::LC2 || mode == SimilarityMeasureFactory::LNCC ||
              mode == SimilarityMeasureFactory::SSIM);
    }

    /// Why the pose a run ended with is no registration: one that squeezes the moving image towards a plane or a
    /// point (or blows it up) scored by a measure that the shrinking overlap fooled; empty for a plausible one.
    std::string collapseOf(Eigen::Matrix4d const& start, Eigen::Matrix4d const& end)
    {
      constexpr double kMaxVolumeChange = 10.0;
      double const change = end.topLeftCorner<3, 3>().determinant() / start.topLeftCorner<3, 3>().determinant();
      if (std::abs(change) > 1.0 / kMaxVolumeChange && std::abs(change) < kMaxVolumeChange)
        return {};
      return fmt::format("the pose collapsed: it changes the moving image's volume by a factor of {:g}", change);
    }

    /// Why the pose a run ended with is no registration because it threw the moving image's content off the fixed
    /// image's, which a measure that scores the few pairs left (or the background) can prefer. Judged on the contents
    /// (see `ImageContent`: what differs from each image's background, whatever the boxes around them): the result
    /// fails when its contents barely overlap (less than `kLeastShare` of the smaller content, and less than two
    /// thirds of what they did at the start), or when, where both images see, they coincide less than
    /// `kLeastAgreement` and by `kLeastAgreementLoss` less than at the start (intersection over union of the two
    /// contents inside both boxes): a head slid partly out of the other image's view keeps its share of the smaller
    /// content but no longer lies on the other head. So a partial field of view aligned well is never failed, however
    /// little the images have in common, since there its contents coincide. Left alone: starts whose contents overlap
    /// in less than `kLeastShare` (too little to judge a loss against), images without content, and images of fewer
    /// than 16 pixels along one of their axes (a slice along x and y only), where a pixel's shift is a large part of
    /// the overlap. Empty for a plausible pose.
    std::string overlapLossOf(SharedImage const& fixed, SharedImage const& moving, Eigen::Matrix4d const& start,
                              Eigen::Matrix4d const& end, ParametricImageRegistration::WorldMap const& startDeformation,
                              ParametricImageRegistration::WorldMap const& endDeformation)
    {
      constexpr int kSmallestJudged = 16;
      constexpr double kLeastShare = 0.1;
      constexpr double kLeastKeptShare = 2.0 / 3.0;
      constexpr double kLeastAgreement = 0.9;
      constexpr double kLeastAgreementLoss = 0.1;
      auto const judged = [&](ImageDescriptor const& d) {
        return d.width >= kSmallestJudged && d.height >= kSmallestJudged &&
               (d.slices == 1 || d.slices >= kSmallestJudged);
      };
      MemImage const* const fixedVoxels = fixed.mem();
      MemImage const* const movingVoxels = moving.mem();
      if (!fixedVoxels || !movingVoxels || !judged(fixed.descriptor()) || !judged(moving.descriptor()))
        return {};
      ImageContent const fixedContent(*fixedVoxels);
      ImageContent const movingContent(*movingVoxels);
      // A fixed pixel falls on the moving image through the deformation (in world millimetres), then the pose.
      auto const overlapAt = [&](Eigen::Matrix4d const& movingMatrix,
                                 ParametricImageRegistration::WorldMap const& deformation) {
        Eigen::Matrix4d const worldToMovingPixel = moving.descriptor().imageToPixelMatrix() * movingMatrix;
        Eigen::Matrix4d const fixedPixelToWorld = fixed.pixelToWorldMatrix();
        Eigen::Matrix4d const pose = worldToMovingPixel * fixedPixelToWorld;
        if (!deformation)
          return contentOverlap(fixedContent, movingContent, pose);
        return contentOverlap(
            fixedContent, movingContent,
            [&](Eigen::Vector3d const& p) -> Eigen::Vector3d
            {
              Eigen::Vector3d const world = (fixedPixelToWorld * p.homogeneous()).head<3>();
              return (worldToMovingPixel * deformation(world).homogeneous()).head<3>();
            },
            pose, ContentOverlap::kDeformedSampleWork);
      };
      ContentOverlap const before = overlapAt(start, startDeformation);
      if (!(before.share >= kLeastShare))
        return {};
      ContentOverlap const after = overlapAt(end, endDeformation);
      bool const barelyOverlapping = after.share < kLeastKeptShare * before.share && after.share < kLeastShare;
      bool const noLongerCoinciding =
          after.agreement < kLeastAgreement && after.agreement < before.agreement - kLeastAgreementLoss;
      if (!barelyOverlapping && !noLongerCoinciding)
        return {};
      return fmt::format("the {} left the images' contents (where each image differs from the value its border "
                         "mostly holds) overlapping in {:.0f}% of the smaller content, against {:.0f}% at the start, "
                         "and coinciding in {:.0f}% where both images see, against {:.0f}% at the start: the similarity "
                         "measure preferred moving the images apart",
                         endDeformation ? "pose and the deformation" : "pose", 100.0 * after.share,
                         100.0 * before.share, 100.0 * after.agreement, 100.0 * before.agreement);
    }

    /// LC2 compares a single-channel image with a two-channel one (intensity and gradient magnitude), which only the
    /// front end's preprocessing makes; two single-channel images are the usual cause of its failure.
    std::string lc2Hint(SimilarityMeasureFactory::Mode mode, SharedImage const& image1, SharedImage const& image2)
    {
      if (mode != SimilarityMeasureFactory::LC2 || image1.descriptor().channels > 1 || image2.descriptor().channels > 1)
        return {};
      return "; LC2 needs one of the images with the gradient magnitude as a second channel, as the LC2 preprocessing "
             "of Reg.ImageRegistration makes it, but both images have one channel";
    }

    /// Whether an image is a single slice, which has no extent across its plane: its thickness is no step a measure
    /// can see.
    bool isSingleSlice(ImageDescriptor const& descriptor)
    {
      return descriptor.slices <= 1;
    }

    /// The mean side of an image's voxels: over the plane for a single slice, over the three axes for a volume.
    double meanVoxelSide(ImageDescriptor const& descriptor)
    {
      Eigen::Vector3d const& spacing = descriptor.spacing;
      return isSingleSlice(descriptor) ? (spacing.x() + spacing.y()) / 2.0 : spacing.mean();
    }

    /// The cost function an optimiser sees when some parameters are scaled: it evaluates `target` at x = s ∘ u and
    /// gives the gradient with respect to u (s ∘ ∂V/∂x).
    class ScaledCostFunction final : public CostFunction
    {
    public:
      ScaledCostFunction(CostFunction& target, std::vector<double> scales)
        : m_target(target)
        , m_scales(std::move(scales))
      {
      }

      double evaluate(int n, double const* u, double* gradient) override
      {
        double const value = m_target.evaluate(n, scaled(n, u), gradient);
        if (gradient)
          for (int i = 0; i < n && static_cast<std::size_t>(i) < m_scales.size(); ++i)
            gradient[i] *= m_scales[static_cast<std::size_t>(i)];
        return value;
      }

      double differenceStep() const override { return m_target.differenceStep(); }

      bool placeWithoutEvaluating(int n, double const* u) override
      {
        return m_target.placeWithoutEvaluating(n, scaled(n, u));
      }
      bool placesWithoutEvaluating() const override { return m_target.placesWithoutEvaluating(); }

    private:
      /// x = s ∘ u, held until the next call.
      double const* scaled(int n, double const* u)
      {
        m_x.assign(u, u + n);
        for (std::size_t i = 0; i < m_x.size() && i < m_scales.size(); ++i)
          m_x[i] *= m_scales[i];
        return m_x.data();
      }

      CostFunction& m_target;
      std::vector<double> m_scales;
      std::vector<double> m_x;
    };

    /// Whether the measure of `mode` compares the values themselves (their differences), so that both images must
    /// hold them in one unit.
    bool comparesValuesThemselves(int mode)
    {
      return mode == SimilarityMeasureFactory::SAD || mode == SimilarityMeasureFactory::SSD;
    }

    /// Warns when most finite values of two images that a measure of `mode` compares value by value (from their
    /// 1st to their 99th percentile, `FiniteVoxels::robustRange`) span ranges 500 times apart or more, or ranges that
    /// share no value (CT numbers against T1 values, one image offset by 1e4): they are then hardly in one unit (an
    /// image in other units, or scaled or offset on the way), and the measure's optimum has little to do with the
    /// anatomy. Percentiles, since an interpolation's overshoot or a stray voxel widens a whole range; 500, so that
    /// a unit's factor of 1000 warns whichever image holds the larger values, though their contents differ. Only a
    /// warning: the ranges may differ that much for a reason.
    void warnOfValueRanges(int mode, std::pair<double, double> const& range1, std::pair<double, double> const& range2,
                           std::pair<double, double> const& whole1, std::pair<double, double> const& whole2,
                           MeasuredImageNames const& names)
    {
      constexpr double kUnitFactor = 500.0;
      // The whole ranges are judged too, as before the percentiles: where the images' content covers a hundredth of
      // their voxels or less, the percentiles see background alone, and a stray voxel far out may be the only sign.
      constexpr double kWholeUnitFactor = 1e3;
      if (!comparesValuesThemselves(mode))
        return;
      auto const factorOf = [](std::pair<double, double> const& a, std::pair<double, double> const& b)
      {
        double const widthA = a.second - a.first;
        double const widthB = b.second - b.first;
        return widthA > 0.0 && widthB > 0.0 ? std::max(widthA, widthB) / std::min(widthA, widthB) : 0.0;
      };
      double const factor = factorOf(range1, range2);
      double const wholeFactor = factorOf(whole1, whole2);
      bool const disjoint = factor > 0.0 && (range1.second < range2.first || range2.second < range1.first);
      bool const robustFar = factor >= kUnitFactor;
      bool const wholeFar = wholeFactor >= kWholeUnitFactor;
      if (!robustFar && !wholeFar && !disjoint)
        return;
      std::string const how = robustFar || wholeFar
                                  ? fmt::format("ranges a factor of {:.3g} apart", robustFar ? factor : wholeFactor)
                                  : std::string("ranges that share no value");
      std::string const which = robustFar || !wholeFar ? "most of the {} image's values (1st to 99th percentile)"
                                                       : "the {} image's values";
      auto const [a, b] = robustFar || !wholeFar ? std::pair{range1, range2} : std::pair{whole1, whole2};
      Log::write(Log::Warning, "",
                 "{} compares the values themselves, but {} span {:g} to {:g} and the {} image's {:g} to {:g}, {}: the "
                 "images may not share a unit (NCC or MI compare images in other units)",
                 SimilarityMeasureFactory::acronym(static_cast<SimilarityMeasureFactory::Mode>(mode)),
                 fmt::format(fmt::runtime(which), names.image1), a.first, a.second, names.image2, b.first, b.second,
                 how);
    }

    /// Why images cannot be compared by any measure: no finite voxel, or one finite value only. Says how many
    /// non-finite voxels the measure leaves out of each image, and warns of value ranges a measure of `mode` cannot
    /// compare (`warnOfValueRanges`); empty when both images can be compared.
    std::string measuredImagesRefusal(SharedImage& reference, SharedImage& other, MeasuredImageNames const& names,
                                      Device device, SimilarityMeasureImpl const* measure, bool report,
                                      int mode = -1)
    {
      // A GPU measure reads the images as floats: a double image's values beyond the float range turn infinite,
      // unless the measure scales them into the float range itself.
      bool const asFloat = device == Device::GL && !(measure && measure->readsDoublesBeyondFloat());
      std::vector<std::pair<double, double>> ranges;
      std::vector<std::pair<double, double>> wholeRanges;
      for (auto const& [image, name] : {std::pair{&reference, &names.image1}, std::pair{&other, &names.image2}})
      {
        MemImage const* const pixels = image->mem();
        if (!pixels)
          continue; // a GPU-only image is judged by the measure itself
        bool const narrowed = asFloat && pixels->type() == PixelType::Double;
        FiniteVoxels const voxels = FiniteVoxels::of(*pixels, narrowed);
        ImageDescriptor const& descriptor = pixels->descriptor();
        if (report && comparesValuesThemselves(mode))
        {
          auto const [low, high] = FiniteVoxels::robustRange(*pixels, narrowed);
          ranges.emplace_back(descriptor.storedToOriginal(low), descriptor.storedToOriginal(high));
          wholeRanges.emplace_back(descriptor.storedToOriginal(voxels.minimum()),
                                   descriptor.storedToOriginal(voxels.maximum()));
        }
        if (std::int64_t const left = voxels.nonFiniteCount(); report && left > 0)
          Log::write(Log::Info, "", "left out {} non-finite voxel{} of the {} image{}", left, left == 1 ? "" : "s",
                     *name, narrowed ? " (in single precision, as the GPU measure reads it)" : "");
        if (std::string refusal = voxels.refusal(*name); !refusal.empty())
        {
          // Values below single precision read as 0 there: when that leaves the image without two values, they are
          // the reason (values beyond it are named by the refusal itself).
          if (narrowed && voxels.beyondFloatCount() == 0)
            if (std::string precision = FiniteVoxels::singlePrecisionRefusal(*pixels, *name); !precision.empty())
              return precision;
          return refusal;
        }
      }
      if (report && ranges.size() == 2)
        warnOfValueRanges(mode, ranges[0], ranges[1], wholeRanges[0], wholeRanges[1], names);
      return {};
    }
  } // namespace

  ParametricImageRegistration::ParametricImageRegistration(SharedImageSet* fixed, SharedImageSet* moving,
                                                           int numberOfParameters)
    : AbstractImageRegistration(fixed, moving)
  {
    if (moving)
      m_constructionMatrix = moving->matrix();
    m_optimizer = createDefaultOptimizer(numberOfParameters);
  }

  ParametricImageRegistration::~ParametricImageRegistration()
  {
    // The measure and the buffer may hold GL objects of the images; release them before the transformer.
    m_measure.reset();
    m_preApplyBuffer.reset();
    m_transformer.reset();
  }

  std::shared_ptr<Optimizer> ParametricImageRegistration::createDefaultOptimizer(int n) const
  {
    auto optimizer = std::make_shared<OptimizerNL>(n, OptimizerNL::Bobyqa);
    // Converged once moves fall below 1/100 of the step: 0.01 mm, 0.01 degree or 0.01 percent.
    optimizer->setTolerance(0.01);
    optimizer->setLogResult(true);
    optimizer->setStepSize(1.0);
    optimizer->setProgress(progress());
    return optimizer;
  }

  void ParametricImageRegistration::setDefaultOptimizer()
  {
    setOptimizer(createDefaultOptimizer(numberOfParameters()));
  }

  void ParametricImageRegistration::setOptimizer(std::shared_ptr<Optimizer> optimizer)
  {
    m_optimizer = std::move(optimizer);
    m_lastRunOptimizer.reset();
    m_measuredValues.reset();
  }

  void ParametricImageRegistration::setProgress(Progress* progress)
  {
    AbstractImageRegistration::setProgress(progress);
    if (m_optimizer)
      m_optimizer->setProgress(progress);
  }

  bool ParametricImageRegistration::setReference(SharedImageSet* reference)
  {
    if (reference && reference == image1())
      m_image1IsReference = true;
    else if (reference && reference == image2())
      m_image1IsReference = false;
    else
    {
      Log::write(Log::Error, "", "Invalid reference, must be either image1 or image2!");
      return false;
    }
    return true;
  }

  SharedImageSet* ParametricImageRegistration::reference() const
  {
    return m_image1IsReference ? image1() : image2();
  }

  int ParametricImageRegistration::requiredPreprocessingFilter() const
  {
    return requiredPreprocessingFilter(m_factory.mode());
  }

  int ParametricImageRegistration::requiredPreprocessingFilter(int mode)
  {
    return mode == SimilarityMeasureFactory::LC2 ? 1 : 0;
  }

  double ParametricImageRegistration::bestSimilarityValue() const
  {
    if (m_measuredValues)
      return m_measuredValues->second;
    if (m_lastRunOptimizer)
      return m_lastRunOptimizer->bestValue();
    return m_optimizer ? m_optimizer->bestValue() : std::numeric_limits<double>::quiet_NaN();
  }

  double ParametricImageRegistration::firstSimilarityValue() const
  {
    if (m_measuredValues)
      return m_measuredValues->first;
    if (m_lastRunOptimizer)
      return m_lastRunOptimizer->firstValue();
    return m_optimizer ? m_optimizer->firstValue() : std::numeric_limits<double>::quiet_NaN();
  }

  void ParametricImageRegistration::setMeasuredValues(double first, double best)
  {
    m_measuredValues.emplace(first, best);
  }

  void ParametricImageRegistration::setWeights(SharedImage const* weights1, SharedImage const* weights2)
  {
    m_weights1 = weights1;
    m_weights2 = weights2;
  }

  void ParametricImageRegistration::setAffine(bool affine)
  {
    if (affine == isAffine())
      return;
    m_affine = affine ? Affine : Rigid;
    setDefaultOptimizer();
  }

  void ParametricImageRegistration::configure(Properties const* properties)
  {
    if (!properties)
      return;
    AbstractImageRegistration::configure(properties);
    if (PointCorrAlgorithm* algorithm = pointCorrespondenceAlgorithm())
      m_pointCorrespondences = algorithm->pointCorrespondences();

    properties->param("image1IsReference", m_image1IsReference);
    properties->param("preApplyTransformation", m_preApplyTransformation);
    properties->param("relWorld", m_relWorld);
    properties->param("affine", m_affine);

    if (Properties const* block = properties->subProperties(optimizerBlock))
    {
      m_optimizer = OptimizerFactory::create(*block);
      m_lastRunOptimizer.reset();
      m_measuredValues.reset();
      if (m_optimizer)
      {
        m_optimizer->setProgress(progress());
        if (m_optimizer->dimension() != numberOfParameters())
          m_optimizer->setDimension(numberOfParameters());
      }
    }
    if (Properties const* block = properties->subProperties(kFactoryBlock))
      m_factory.configure(block);
  }

  void ParametricImageRegistration::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    AbstractImageRegistration::configuration(properties);
    properties->setParam("image1IsReference", m_image1IsReference, true);
    properties->setParam("preApplyTransformation", m_preApplyTransformation, false);
    if (m_optimizer)
    {
      Properties* const block = properties->addSubProperties(optimizerBlock);
      m_optimizer->configuration(block);
      // Rigid, then affine runs the optimiser twice, each stage within the limits on its own.
      if (hasFewParameters())
        for (auto const& [key, unit] :
             {std::pair{"maxEvaluations", "evaluations"}, std::pair{"maxIterations", "iterations"}})
          block->setParamAttribute(key, "meaning",
                                   fmt::format("0: no limit; with affine 2 (rigid, then affine) each stage may take "
                                               "this many {}",
                                               unit));
    }
    Properties* factoryBlock = properties->addSubProperties(kFactoryBlock);
    m_factory.configuration(factoryBlock);
    if (std::string const refusal = cpuRefusal(); !refusal.empty())
      factoryBlock->setParamAttribute("device", "cpuRefusal", refusal);
    if (std::string const refusal = gpuRefusal(); !refusal.empty())
      factoryBlock->setParamAttribute("device", "gpuRefusal", refusal);
    properties->setParam("relWorld", m_relWorld, false);
    properties->setParam("affine", m_affine, 0);
    properties->setParamAttribute("affine", "values", "rigid, affine, rigid then affine");
  }

  std::string ParametricImageRegistration::inputRefusal(Device device) const
  {
    std::pair<ImageDescriptor, ImageDescriptor> given;
    if (!m_forecast)
    {
      SharedImageSet const* const referenceSet = m_image1IsReference ? image1() : image2();
      SharedImageSet const* const otherSet = m_image1IsReference ? image2() : image1();
      SharedImage const* const reference = referenceSet ? referenceSet->get(-1) : nullptr;
      SharedImage const* const other = otherSet ? otherSet->get(-1) : nullptr;
      if (!reference || !other)
        return {};
      given = {reference->descriptor(), other->descriptor()};
    }
    // Each measure compares the images as they are prepared for it (LC2 a filtered reference image), so the
    // measures named as alternatives are judged on their own preparation.
    SimilarityMeasureFactory::MeasuredImages const measuredFor = [this, &given](int mode)
    { return m_forecast ? m_forecast(mode) : given; };
    return m_factory.inputRefusal(device, measuredFor, m_weights1 || m_weights2, measuredImageNames());
  }

  MeasuredImageNames ParametricImageRegistration::measuredImageNames() const
  {
    if (m_image1IsReference)
      return {"fixed", "moving"};
    return {"moving", "fixed"};
  }

  int ParametricImageRegistration::numberOfLinearParameters() const
  {
    bool const planar = image1() && image1()->kind() == Data::Image2D;
    if (planar)
      return isAffine() ? 6 : 3;
    return isAffine() ? 12 : 6;
  }

  Eigen::Matrix4d ParametricImageRegistration::updateLinearTransform(int n, double const* x) const
  {
    Eigen::Matrix4d const& initial = m_initialMatrix;
    if (!x)
      return initial;

    Eigen::Matrix4d p;
    switch (n)
    {
    case 3:
      p = Pose::eulerToMat(Eigen::Vector3d(x[0], x[1], 0.0), Eigen::Vector3d(0.0, 0.0, x[2]));
      break;
    case 6:
      // "affine" alone decides between the 2-D affine and the 3-D rigid reading of six values.
      if (isAffine())
        p = Pose::affineToMat(Eigen::Vector3d(x[0], x[1], 0.0), Eigen::Vector3d(0.0, 0.0, x[2]),
                              Eigen::Vector3d(x[3], x[4], 0.0), Eigen::Vector3d(x[5], 0.0, 0.0), false);
      else
        p = Pose::eulerToMat(std::vector<double>(x, x + 6));
      break;
    case 12:
      p = Pose::affineToMat(std::vector<double>(x, x + 12), false);
      break;
    case 16:
      p = Eigen::Map<Eigen::Matrix4d const>(x);
      break;
    default:
      return initial;
    }

    Eigen::Matrix4d const& r = m_referenceCoordinateSystem;
    if (r.isIdentity(1e-12))
      return m_relWorld ? Eigen::Matrix4d(initial * p) : Eigen::Matrix4d(p * initial);
    Eigen::Matrix4d const c = m_relWorld ? r : Eigen::Matrix4d(initial * r);
    Eigen::Matrix4d const conjugated = c * p * c.inverse();
    return m_relWorld ? Eigen::Matrix4d(initial * conjugated) : Eigen::Matrix4d(conjugated * initial);
  }

  double ParametricImageRegistration::computeSimilarity()
  {
    if (!m_measure)
      return 0.0;
    unsigned long count = 0;
    m_measure->clearPoseFailure();
    // The start must be evaluable; later poses may leave the overlap (see `scoreEvaluation`).
    m_measure->setPoseFailuresTolerated(m_evaluations > 0);
    double value = 0.0;
    if (m_preApplyBuffer)
    {
      if (m_transformer)
        m_transformer->warpMoving(m_preApplyBuffer.get(), 0);
      value = m_measure->compute(nullptr, &count);
    }
    else
      value = m_measure->compute(m_transformer.get(), &count);
    return scoreEvaluation(value, m_measure->poseFailure());
  }

  double ParametricImageRegistration::scoreEvaluation(double value, std::string const& poseFailure)
  {
    bool const first = m_evaluations++ == 0;
    bool const minimizing = m_running && m_running->minimize();
    // Worse than every value seen at an evaluable pose: the optimiser turns back to them.
    auto const worse = [&]
    {
      if (!m_worstValue)
        return 0.0;
      double const margin = std::max(1.0, std::abs(*m_worstValue));
      return minimizing ? *m_worstValue + margin : *m_worstValue - margin;
    };
    if (!poseFailure.empty())
    {
      m_lastPoseFailure = poseFailure;
      if (first && m_running)
        m_running->stop(); // the measure failed: nothing the search finds could be judged
      return worse();
    }
    m_lastPoseFailure.clear();
    if (!std::isfinite(value))
    {
      if (m_measure)
        m_measure->fail(
            fmt::format("the {} value is not finite ({})", SimilarityMeasureFactory::acronym(m_factory.mode()), value));
      if (m_running)
        m_running->stop();
      return worse();
    }
    if (!m_worstValue || (minimizing ? value > *m_worstValue : value < *m_worstValue))
      m_worstValue = value;
    return value;
  }

  bool ParametricImageRegistration::placeWithoutEvaluating(int n, double const* x)
  {
    if (!placeCandidate(n, x))
      return false;
    // The candidate placed is one the run evaluated (its result), whatever the evaluations after it met.
    m_lastPoseFailure.clear();
    return true;
  }

  void ParametricImageRegistration::restoreStartState()
  {
    if (image2())
      image2()->setMatrix(m_initialMatrix);
  }

  bool ParametricImageRegistration::prepareRun(SharedImage* referenceImage, SharedImage* otherImage)
  {
    if (m_reInitialize || !m_transformer)
      m_transformer = std::make_unique<ImageTransformer>(referenceImage, otherImage);
    else
    {
      m_transformer->setImage1(referenceImage);
      m_transformer->setImage2(otherImage);
    }

    m_preApplyBuffer.reset();
    bool const patchMeasureWarp = measureIgnoresTransformer(m_factory);
    bool const warpFirst = m_preApplyTransformation || patchMeasureWarp;
    // The CPU patch measures compare the warped image as their GPU twins compare the moving image: sampled between
    // voxel centres, so that the half voxel beyond the outer voxel centres (blended with 0 by texture filtering, an
    // edge as high as the values when they lie far from zero) is left out of every window rather than compared.
    // A warp forced on for another measure keeps texture sampling.
    m_transformer->setWarpSampling(patchMeasureWarp ? ImageTransformer::WarpSampling::BetweenVoxelCentres
                                                    : ImageTransformer::WarpSampling::Texture);
    if (warpFirst && !m_preApplyTransformation)
      Log::write(Log::Info, "",
                 "The CPU {} measure compares the images on one grid: the moving image is warped onto the "
                 "reference grid before each evaluation",
                 SimilarityMeasureFactory::acronym(m_factory.mode()));
    if (warpFirst)
    {
      try
      {
        ImageDescriptor const descriptor = m_transformer->warpDescriptor();
        auto texture = std::make_shared<GlImage>(descriptor);
        if (!texture->isValid())
          throw std::runtime_error("no GPU texture for the buffer");
        auto buffer = std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(texture)));
        buffer->setMatrix(referenceImage->matrix());
        buffer->setMask(std::make_shared<ExplicitMask>(descriptor.width, descriptor.height, descriptor.slices));
        m_preApplyBuffer = std::move(buffer);
      }
      catch (...)
      {
        Log::write(Log::Error, "", "Failed to create intermediate wrapping buffer");
        m_preApplyBuffer.reset();
        m_transformer.reset();
        return false;
      }
    }

    SharedImage* const measured = m_preApplyBuffer ? m_preApplyBuffer.get() : otherImage;
    bool generateMeasure = m_reInitialize || !m_measure;
    if (!generateMeasure)
    {
      // A kept measure that refuses the new images (another geometry) would go on comparing the old ones.
      bool const accepted1 = m_measure->setImage1(referenceImage);
      bool const accepted2 = m_measure->setImage2(measured);
      generateMeasure = !accepted1 || !accepted2;
    }
    if (generateMeasure)
    {
      m_measure.reset();
      try
      {
        m_measure = m_factory.generate(referenceImage, measured);
      }
      catch (...)
      {
        Log::write(Log::Error, "", "Failed to create Similarity Measure because of internal error");
      }
    }
    if (!m_measure)
    {
      Log::write(Log::Error, "", "Could not generate Similarity Measure for the given configuration");
      m_preApplyBuffer.reset();
      m_transformer.reset();
      return false;
    }
    m_measure->setImage2Source(m_preApplyBuffer ? otherImage : nullptr);
    m_measure->setWeights(m_weights1, m_weights2);
    m_measure->setImageNames(measuredImageNames());
    return true;
  }

  void ParametricImageRegistration::reportNonFiniteVoxels()
  {
    SharedImageSet* const referenceSet = reference();
    SharedImageSet* const otherSet = m_image1IsReference ? image2() : image1();
    SharedImage* const referenceImage = referenceSet ? referenceSet->get(-1) : nullptr;
    SharedImage* const otherImage = otherSet ? otherSet->get(-1) : nullptr;
    if (referenceImage && otherImage)
      measuredImagesRefusal(*referenceImage, *otherImage, measuredImageNames(), m_factory.device(), m_measure.get(),
                            true, m_factory.mode());
  }

  std::vector<ParametricImageRegistration::LengthParameter> ParametricImageRegistration::lengthParameters(int n) const
  {
    std::vector<LengthParameter> lengths(static_cast<std::size_t>(std::max(0, n)), LengthParameter::None);
    if (n != numberOfLinearParameters())
      return lengths;
    // The translations lead every linear parametrisation: two of a 2-D pose, three of a 3-D one.
    bool const planar = n == 3 || (n == 6 && isAffine());
    std::fill_n(lengths.begin(), planar ? 2 : 3, LengthParameter::Translation);
    return lengths;
  }

  std::vector<double> ParametricImageRegistration::voxelLengths(int n, SharedImage const& reference) const
  {
    ImageDescriptor const& descriptor = reference.descriptor();
    bool const slice = isSingleSlice(descriptor);
    Eigen::Vector3d const spacing = descriptor.spacing;
    double const meanSide = meanVoxelSide(descriptor);
    if (!(meanSide > 0.0) || (meanSide <= largestMillimetreVoxel && meanSide >= smallestMillimetreVoxel))
      return {};
    std::vector<LengthParameter> const lengths = lengthParameters(n);

    // A translation moves the moving image by a fixed world vector per millimetre of the parameter, along the axes
    // of the frame the linear parameters act in (world, the moving image's own or the reference coordinate
    // system). Its voxel length is the length along that vector that crosses one voxel of the reference, in voxel
    // units of the reference's own axes: a volume turned in its header steps each parameter by the spacing its
    // direction meets.
    int const linearCount = numberOfLinearParameters();
    std::vector<double> const zero(static_cast<std::size_t>(linearCount), 0.0);
    Eigen::Matrix4d const start = updateLinearTransform(linearCount, zero.data());
    Eigen::Matrix3d const worldToReference = reference.matrix().block<3, 3>(0, 0);
    Eigen::Vector3d inverseSpacing = spacing.cwiseInverse();
    if (slice)
      inverseSpacing.z() = 0.0;
    auto const translationVoxel = [&](int axis)
    {
      std::vector<double> unit = zero;
      unit[static_cast<std::size_t>(axis)] = 1.0;
      Eigen::Matrix4d const moved = updateLinearTransform(linearCount, unit.data());
      Eigen::Vector3d const worldShift = (moved.inverse() * start).block<3, 1>(0, 3);
      double const voxelsPerUnit = inverseSpacing.cwiseProduct(worldToReference * worldShift).norm();
      return voxelsPerUnit > 0.0 && std::isfinite(voxelsPerUnit) ? 1.0 / voxelsPerUnit : meanSide;
    };

    std::vector<double> voxels(lengths.size(), 1.0);
    bool anyLength = false;
    for (std::size_t i = 0; i < lengths.size(); ++i)
    {
      if (lengths[i] == LengthParameter::Translation && static_cast<int>(i) < linearCount)
        voxels[i] = translationVoxel(static_cast<int>(i));
      else if (lengths[i] != LengthParameter::None)
        voxels[i] = meanSide;
      anyLength = anyLength || lengths[i] != LengthParameter::None;
    }
    return anyLength ? voxels : std::vector<double>{};
  }

  std::string ParametricImageRegistration::runOptimizer(Optimizer& optimizer)
  {
    int const n = optimizer.dimension();
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    m_running = &optimizer;
    struct Running
    {
      Optimizer*& running;
      ~Running() { running = nullptr; }
    } const running{m_running};

    CostFunction& optimised = optimisedCost();
    // Voxels below or far above a millimetre: the optimiser steps by voxels along the length parameters.
    std::optional<ScaledCostFunction> scaled;
    SharedImageSet const* const referenceSet = reference();
    SharedImage const* const referenceImage = referenceSet ? referenceSet->get(-1) : nullptr;
    if (std::vector<double> voxels = referenceImage ? voxelLengths(n, *referenceImage) : std::vector<double>{};
        !voxels.empty())
    {
      ImageDescriptor const& descriptor = referenceImage->descriptor();
      Eigen::Vector3d const& spacing = descriptor.spacing;
      double const meanSide = meanVoxelSide(descriptor);
      std::string const sides = isSingleSlice(descriptor) ? fmt::format("{:g} x {:g}", spacing.x(), spacing.y())
                                      : fmt::format("{:g} x {:g} x {:g}", spacing.x(), spacing.y(), spacing.z());
      Log::write(Log::Info, "", "The voxels of {} mm are {} a millimetre: the optimiser steps by voxels", sides,
                 meanSide > largestMillimetreVoxel ? "far above" : "below");
      scaled.emplace(optimised, std::move(voxels));
    }
    // The study recording stays as the caller set it: callers that register pair after pair read the record of
    // each run (the motion analysis takes its pose parameters and costs from it).
    optimizer.setCostFunction(scaled ? static_cast<CostFunction*>(&*scaled) : &optimised);
    // The registration names a failure of the optimiser as its own reason: the optimiser's line would say it twice.
    struct Unscaled // the optimiser must not keep the scaled or smoothed function, nor this, beyond the run
    {
      Optimizer& optimizer;
      CostFunction* registration;
      bool failuresAreErrors;
      int restarts;
      double restartsGainFrom;
      double valueOrigin;
      double valueResolution;
      ~Unscaled()
      {
        optimizer.setCostFunction(registration);
        optimizer.setFailuresAreErrors(failuresAreErrors);
        optimizer.setRestarts(restarts, restartsGainFrom);
        optimizer.setValueOrigin(valueOrigin);
        optimizer.setValueResolution(valueResolution);
      }
    } const unscaled{optimizer, this, optimizer.failuresAreErrors(), optimizer.restarts(),
                     optimizer.restartGainsFrom(), optimizer.valueOrigin(), optimizer.valueResolution()};
    optimizer.setFailuresAreErrors(false);
    // SAD and SSD score 1 − a mean difference in units that keep small values apart: beside the 1, a difference of
    // values ×1e-6 is some 1e-3, which a tolerance relative to the whole value would judge converged at its start.
    int const measureMode = similarityMeasureFactory().mode();
    optimizer.setValueOrigin(
        measureMode == SimilarityMeasureFactory::SAD || measureMode == SimilarityMeasureFactory::SSD ? 1.0 : 0.0);
    // The measures read the images in single precision: their values hold as much.
    optimizer.setValueResolution(std::numeric_limits<float>::epsilon());
    optimizer.setPointCorrespondences(m_pointCorrespondences);

    auto const failure = [&optimizer](char const* stage)
    { return fmt::format("{}{} failed: {}", stage, optimizer.name(), optimizer.outcome()); };
    // The first value of the whole run, from which the restarts measure what it gained.
    std::optional<double> runFirstValue;
    std::vector<double> const runStart = x;
    bool const inStages = optimizer.dimension() == 12 && m_affine == RigidThenAffine && optimizer.selection().empty();
    optimizer.setRestarts(0);
    try
    {
      if (inStages)
      {
        std::vector<bool> rigidOnly(12, false);
        std::fill(rigidOnly.begin(), rigidOnly.begin() + 6, true);
        TemporarySelection const selection(optimizer, rigidOnly);
        std::vector<double> const rigidStart = x;
        optimizer.execute(x);
        runFirstValue = optimizer.firstValue();
        if (failed(optimizer))
          return failure("the rigid stage: ");
        if (std::string const rigidFailure = judgeStage(optimizer, rigidStart, x, *runFirstValue).failure;
            !rigidFailure.empty())
          return "the rigid stage: " + rigidFailure;
        if (!m_measure || !m_measure->failure().empty())
          return {}; // the run fails on the measure's reason
        if (!optimizer.limitReached().empty())
          m_limitReached = "the rigid stage " + optimizer.limitReached();
      }
      // The full run starts where the rigid one ended, with an evaluation limit of its own. A run of few parameters
      // that converged starts again from its result while that gains (the search's continuation does it, within the
      // run's evaluations).
      std::vector<double> const fullStart = x;
      m_measuredValues.reset(); // the rigid stage's values are not the run's
      optimizer.setRestarts(mostRestarts(), runFirstValue.value_or(std::numeric_limits<double>::quiet_NaN()));
      optimizer.execute(x);
      optimizer.setRestarts(0);
      if (failed(optimizer))
        return failure("");
      StageVerdict const verdict = judgeStage(optimizer, fullStart, x, runFirstValue.value_or(optimizer.firstValue()));
      if (!verdict.failure.empty())
        return verdict.failure;
      if (verdict.stayed && x == runStart)
        m_stayedAtStart = kStayedAtStart;
      if (!optimizer.limitReached().empty())
        m_limitReached += (m_limitReached.empty() ? "" : "; ") + std::string(inStages ? "the affine stage " : "") +
                          optimizer.limitReached();
      else
        sharpenTowardsTheCost(optimizer, x);
      return {};
    }
    catch (std::exception const& e)
    {
      return fmt::format("the optimisation ended with an exception: {}", e.what());
    }
    catch (...)
    {
      return "the optimisation ended with an unknown exception";
    }
  }

  ParametricImageRegistration::StageVerdict
  ParametricImageRegistration::judgeStage(Optimizer& optimizer, std::vector<double> const& stageStart,
                                          std::vector<double>& x, double runFirstValue)
  {
    // Only a search says something by where it ended: a run that evaluated or sampled its start stays there, and a
    // stopped one (cancelled, or ended by the measure's failure, which the run then names) ended where it was.
    CostFunction* const cost = optimizer.costFunction();
    if (optimizer.mode() != Optimizer::Optimize || !cost || optimizer.status() == Optimizer::Stopped ||
        (m_measure && !m_measure->failure().empty()))
      return {};
    // Within twice the larger of the tolerance and the difference probes' distance the run took no step: its best
    // point is the start, one of the probes around it or a trial about as near.
    bool const nearStart =
        !movedBeyond(optimizer, 2.0 * std::max(optimizer.tolerance(), cost->differenceStep()), stageStart, x);
    bool const lineSearchFailed = optimizer.resultCode() == Optimizer::LineSearchFailed;
    std::string const noStep = fmt::format("{} took no step from its start: {}", optimizer.name(), optimizer.outcome());
    // Thousands of parameters are not probed: a line search that gave up next to its start is no result.
    if (!hasFewParameters())
      return {lineSearchFailed && nearStart ? noStep : std::string(), false};

    int const n = static_cast<int>(x.size());
    double here = optimizer.bestValue();
    // A result next to the start that gained no more than the round-off of the value over it (a difference probe of
    // a measure read in single precision, where the start is its optimum) is the start: the run did not move.
    if (nearStart && x != stageStart && optimizer.firstPoint() == stageStart &&
        !optimizer.gainsBeyondRoundOff(optimizer.firstValue(), here))
    {
      x = stageStart;
      here = optimizer.firstValue();
      if (!cost->placeWithoutEvaluating(n, x.data()))
        here = cost->evaluate(n, x.data(), nullptr);
      setMeasuredValues(optimizer.firstValue(), here);
    }
    bool const atStart = x == stageStart;
    int const left = evaluationsLeft(optimizer);
    int const probes = stepProbeCount(optimizer);
    if (!optimizer.limitReached().empty())
      // The limit says why the run ended where it did; where it leaves room for the steps away, they tell whether a
      // start the run never left is the best pose at their scale all the same.
      return {{}, atStart && probes <= left && !betterStepAway(optimizer, x, here, 0.0)};

    // Every search that ends on its own next to its start may have started at its optimum, which only the steps away
    // tell: a line search that gave up, a search without gradient whose first steps found nothing better, a gradient
    // that vanished there, a population that drew in around the start.
    if (nearStart)
    {
      if (probes > left)
        return {fmt::format("{}; the {} evaluation{} its limit of {} leaves {} too few to probe a step either way "
                            "along each parameter ({}), which tells whether the start is the optimum: raise the "
                            "limit",
                            noStep, left, left == 1 ? "" : "s", optimizer.maxEvaluations(), left == 1 ? "is" : "are",
                            probes),
                false};
      std::optional<BetterStepAway> const better = betterStepAway(optimizer, x, here, 0.0);
      if (!better)
        return {{}, atStart};
      if (followsGradient(optimizer) && !lineSearchFailed)
        return {stoppedShort(optimizer, *better, here), false};
      return {fmt::format("{}; the similarity still improves a step away ({})", noStep, describe(*better, here)),
              false};
    }
    // A search that moved and ended on its own may have stopped short of any optimum: a gradient taken by central
    // differences of a measure that is flat between voxels or binned led it to a halt (mutual information from 8 mm
    // off stopped unmoved), or a search without gradient lost its way (PRAXIS with mutual information stopped 0.06 mm
    // from its start on a brain slice pair). The steps away tell, where the cost still improves by more than a
    // hundredth of what the run gained. BOBYQA is spared them: its restarts from the result end on the same points.
    if (!checksWhereItStopped(optimizer))
      return {};
    if (probes > left)
    {
      Log::write(Log::Info, "",
                 "The {} evaluations left under the limit of {} are too few to probe the result a step "
                 "either way along each parameter ({}): where the search stopped is not checked",
                 left, optimizer.maxEvaluations(), probes);
      return {};
    }
    constexpr double kLeastShare = 0.01;
    double const sign = optimizer.minimize() ? -1.0 : 1.0;
    double const runGain = std::max(0.0, sign * (here - runFirstValue));
    if (std::optional<BetterStepAway> const better = betterStepAway(optimizer, x, here, kLeastShare * runGain))
      return {stoppedShort(optimizer, *better, here), false};
    return {};
  }

  void ParametricImageRegistration::sharpenTowardsTheCost(Optimizer& optimizer, std::vector<double>& x)
  {
    // Every stage runs from the result of the one before, within what is left of the run's evaluations and
    // iterations. The stages are short and their progress is the converged run's: they open no task of their own.
    QuietStages const stages(optimizer);
    int const budget = stages.budget;
    int const iterationBudget = stages.iterationBudget;
    int used = optimizer.numberOfEvaluations();
    int iterated = optimizer.numberOfIterations();
    while ((budget == 0 || used < budget) && (iterationBudget == 0 || iterated < iterationBudget) &&
           sharpenOptimisedCost())
    {
      if (budget > 0)
        optimizer.setMaxEvaluations(budget - used);
      if (iterationBudget > 0)
        optimizer.setMaxIterations(iterationBudget - iterated);
      std::vector<double> const before = x;
      optimizer.execute(x);
      used += optimizer.numberOfEvaluations();
      iterated += optimizer.numberOfIterations();
      if (failed(optimizer))
      {
        // The stage before converged: its result stands, and the set shows it again.
        Log::write(Log::Debug, "", "A sharper stage of the optimised cost ended without a result: {}",
                   optimizer.outcome());
        x = before;
        CostFunction* const cost = optimizer.costFunction();
        if (!cost->placeWithoutEvaluating(static_cast<int>(x.size()), x.data()))
          cost->evaluate(static_cast<int>(x.size()), x.data(), nullptr);
        return;
      }
      if (!optimizer.limitReached().empty())
      {
        // The stage ran on what the run's limits left it: the limit it reached is the run's.
        std::string reached = optimizer.limitReached();
        if (budget > 0 && used >= budget)
          reached = stoppedAtTheLimit(budget, "evaluation");
        else if (iterationBudget > 0 && iterated >= iterationBudget)
          reached = stoppedAtTheLimit(iterationBudget, "iteration");
        m_limitReached += (m_limitReached.empty() ? "" : "; ") + reached;
        return;
      }
    }
  }

  std::string ParametricImageRegistration::levelProgressText(int level, int levels)
  {
    return fmt::format("Registering level {} of {}...", level, levels);
  }

  void ParametricImageRegistration::compute()
  {
    if (status() == Success)
      setStatus(NotFinished);
    m_limitReached.clear();
    m_stayedAtStart.clear();

    if (m_optimizer && m_optimizer->dimension() != numberOfParameters())
    {
      Log::write(Log::Warning, "", "Optimizer has wrong number of parameters");
      // Parameters of another count would be read as another model (six values as a 2-D affine pose, sixteen as a
      // raw matrix starting at zero): run with the model's own count instead.
      m_optimizer->setDimension(numberOfParameters());
    }
    if (image2())
      m_initialMatrix = image2()->matrix();

    if (!m_optimizer)
    {
      Log::write(Log::Warning, "", "No optimizer set");
      return;
    }
    SharedImageSet* const referenceSet = reference();
    SharedImageSet* const otherSet = m_image1IsReference ? image2() : image1();
    SharedImage* const referenceImage = referenceSet ? referenceSet->get(-1) : nullptr;
    SharedImage* const otherImage = otherSet ? otherSet->get(-1) : nullptr;
    if (!referenceImage || !otherImage)
    {
      Log::write(Log::Error, "", "Required images not set, cancelling registration");
      return;
    }

    m_optimizer->setProgressText(m_progressText);
    m_optimizer->setReportProgress(true);

    if (!prepareRun(referenceImage, otherImage))
      return;
    // Images the measure cannot take are refused before anything moves, with the measure's own reason.
    if (std::string const refusal = m_factory.inputRefusal(m_factory.device(), referenceImage->descriptor(),
                                                           otherImage->descriptor(), false, measuredImageNames());
        !refusal.empty())
    {
      Log::write(Log::Error, "", "Optimization Failed");
      Log::write(Log::Error, "", "Reason: the similarity measure cannot take the images: {}", refusal);
      m_measure.reset();
      m_transformer.reset();
      m_preApplyBuffer.reset();
      return;
    }

    // What the measure would find out only by failing every evaluation, or not at all: images without two finite
    // values. Voxels that are not finite are left out, once said.
    if (std::string const refusal =
            measuredImagesRefusal(*referenceImage, *otherImage, measuredImageNames(), m_factory.device(),
                                  m_measure.get(), m_reportsNonFiniteVoxels, m_factory.mode());
        !refusal.empty())
    {
      Log::write(Log::Error, "", "Optimization Failed");
      Log::write(Log::Error, "", "Reason: {}", refusal);
      m_measure.reset();
      m_transformer.reset();
      m_preApplyBuffer.reset();
      return;
    }

    m_measure->clearFailure();
    m_measure->clearPoseFailure();
    m_measure->setPoseFailuresTolerated(false);
    m_evaluations = 0;
    m_worstValue.reset();
    m_lastPoseFailure.clear();
    m_measuredValues.reset();
    beginRun();
    std::shared_ptr<Optimizer> const runner = optimizerForRun();
    m_lastRunOptimizer = runner != m_optimizer ? runner : nullptr;
    std::string reason = runner ? runOptimizer(*runner) : std::string("no optimiser for the run");
    endRun();
    // A measure that could not evaluate the images scored a constant: the optimum found means nothing.
    if (reason.empty() && m_measure && !m_measure->failure().empty())
      reason = "the similarity measure could not evaluate the images: " + m_measure->failure();
    if (reason.empty() && !m_lastPoseFailure.empty())
      reason = "the similarity measure could not evaluate the images at the result: " + m_lastPoseFailure;
    if (double const best = bestSimilarityValue(); reason.empty() && m_evaluations > 0 && !std::isfinite(best))
      reason = fmt::format("the similarity value at the result is not finite ({})", best);
    if (reason.empty())
      reason = collapseOf(m_initialMatrix, image2() ? image2()->matrix() : m_initialMatrix);
    if (reason.empty() && image1() && image2() && image1()->get(-1) && image2()->get(-1))
      reason = overlapLossOf(*image1()->get(-1), *image2()->get(-1), m_initialMatrix, image2()->matrix(),
                             deformedWorld(true), deformedWorld(false));
    if (reason.empty())
    {
      if (status() == NotFinished)
        setStatus(Success);
    }
    else
    {
      m_limitReached.clear();
      m_stayedAtStart.clear();
      Log::write(Log::Error, "", "Optimization Failed");
      Log::write(Log::Error, "", "Reason: {}{}", reason, lc2Hint(m_factory.mode(), *referenceImage, *otherImage));
      // An interrupted run leaves whatever candidate it evaluated last; a failed registration moves nothing.
      restoreStartState();
    }

    if (m_reInitialize)
    {
      m_measure.reset();
      m_transformer.reset();
    }
    m_preApplyBuffer.reset();
  }
} // namespace Tarvonix
