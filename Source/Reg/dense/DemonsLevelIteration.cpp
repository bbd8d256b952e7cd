// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/DemonsLevelIteration.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/dense/AffineFieldProjection.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/FiniteValueMask.h"
#include "Reg/expressions/ImageMath.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"

#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlGradient.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlMask.h"
#include "TarvonixLib/gl/GlPass.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/processing/VectorFieldFlowAlgorithm.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/MultiAbstractInclude.h"
#include "TarvonixGL/Sampler.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Tarvonix
{
  namespace
  {
    // Refines the dense displacement field D of one pyramid level in place, with the similarity of
    // the channel pairs deciding when to stop. A run checks its inputs, allocates a `Working` set,
    // then loops: a shader pass per channel writes an update into U, A collects first the weighted
    // channels and later the combined field, and smoothing writes A back into D. A is separate
    // because the combination still reads D while it is written. The mask includes must be
    // registered before the first pass, and D must be marked as changed before each measurement.
    // Refused inputs and GPU failures both return no value, but only the latter set
    // `m_failedOnGpu`.
    constexpr std::string_view g_demonsLevelCategory = DemonsImageRegistration::kCategory;
    using Compilation = GL::Program::Compilation;

    std::unique_ptr<GlDenseDeformation> copyOf(GlDenseDeformation const& deformation)
    {
      // `clone` hands back a base pointer; the copy has the dynamic type of its source, so the
      // static cast holds, and `release` passes ownership to the new pointer.
      return std::unique_ptr<GlDenseDeformation>(static_cast<GlDenseDeformation*>(deformation.clone().release()));
    }

    /// A zero image on the grid of `field`, with its channels and element type.
    std::unique_ptr<SharedImage> zeroLike(SharedImage const& field)
    {
      auto image = std::make_unique<SharedImage>(field.descriptor());
      image->setMatrix(field.matrix());
      return image;
    }

    /// The mean spacing of a field in millimetres, over the axes it spans.
    double meanSpacingMm(SharedImage const& field, int dimension)
    {
      Eigen::Vector3d const spacing = field.descriptor().spacing;
      // The z spacing of a 2-D field must not count: spacing (1, 3, 5) gives 2 in 2-D, but 3 in
      // 3-D.
      return dimension == 2 ? 0.5 * (spacing.x() + spacing.y()) : spacing.mean();
    }

    /// Per image millimetre → per world millimetre: the transpose of the linear part of world → image.
    Eigen::Matrix3d gradientToWorld(SharedImage const& image)
    {
      // Chain rule: for f(M x) the gradient in x is the transposed linear part of M times the
      // gradient of f, so `matrix()` is transposed here, not inverted.
      return image.matrix().topLeftCorner<3, 3>().transpose();
    }

  } // namespace

  /// The working objects of one `run`.
  struct DemonsLevelIteration::Working
  {
    // The image pointers are borrowed from the caller of `run` and must stay valid until it
    // returns.
    std::vector<SharedImage*> fixed;
    std::vector<SharedImage*> moving;
    std::vector<double> weights;
    std::shared_ptr<GlDenseDeformation> current; ///< D
    // Holds one channel's step straight after a pass, then the weighted sum of the channels, then
    // the Adam step if that is on.
    std::unique_ptr<GlDenseDeformation> update;  ///< U
    // Used twice per iteration: as accumulator of the channel updates, then for the combined field
    // before smoothing.
    std::unique_ptr<GlDenseDeformation> sum;     ///< A
    std::unique_ptr<SharedImage> firstMoment;
    std::unique_ptr<SharedImage> secondMoment;
    // One gradient per channel, or empty when only the moving gradient drives the force.
    std::vector<std::unique_ptr<GlImage>> fixedGradients;
    // Owns the views that transformers and measures refer to by raw pointer. Members are destroyed
    // in reverse order, so declaring it before those two keeps the views alive longer than their
    // users.
    std::vector<std::shared_ptr<SharedImage>> measuredViews; ///< what the measures see, where they are not the images
    std::vector<std::unique_ptr<ImageTransformer>> transformers;
    std::vector<std::unique_ptr<SimilarityMeasureNCC_GL>> measures;
    std::unique_ptr<SharedImageSet> flowMaskSet;
    std::optional<AffineFieldProjection> affine; ///< only for the adjustment Affine
    GlSmoothingFilter smoothing;

    // Plain mean over the channels: the channel weights shape the update, not this value. There is
    // at least one measure, since `channelWeights` refuses an empty channel list before the
    // measures are made.
    double similarity()
    {
      double total = 0.0;
      for (std::size_t c = 0; c < measures.size(); ++c)
        total += measures[c]->compute(transformers[c].get());
      return total / static_cast<double>(measures.size());
    }
  };

  DemonsLevelIteration::DemonsLevelIteration(GL::ImageProgram& program, VectorFieldFlowAlgorithm& flow,
                                             Settings settings)
    : m_program(program)
    , m_flow(flow)
    , m_settings(std::move(settings))
  {
  }

  // Defined here, where `GL::Sampler` is a complete type, as destroying the owned sampler
  // requires.
  DemonsLevelIteration::~DemonsLevelIteration() = default;

  // Registers the image's mask with the program under `name` and returns the include, whose
  // arguments `renderUpdate` sets before each pass. Null means that the image has no mask usable
  // on the GPU.
  std::shared_ptr<GL::MultiAbstractInclude>
  DemonsLevelIteration::maskInclude(GL::ImageProgram& program, SharedImage const& image, std::string const& name)
  {
    GlMask* glMask = image.mask() ? image.mask()->glMask() : nullptr;
    if (!glMask)
    {
      // The program is handed in from outside and can still carry a definition from an earlier
      // level, so a level without a mask has to remove it actively.
      program.removeAbstractIncludeDefinition(GlMask::multiIncludeDefine(name), Compilation::OnNextUse);
      return nullptr;
    }
    std::shared_ptr<GL::MultiAbstractInclude> include = glMask->createMultiInclude(name);
    program.addAbstractIncludeDefinition(std::shared_ptr<GL::AbstractInclude const>(include), Compilation::OnNextUse);
    return include;
  }

  std::optional<std::vector<double>> DemonsLevelIteration::normalizedWeights(std::vector<double> const& weights, int n)
  {
    // With no weights given, each channel counts alike: n = 4 gives 0.25 four times.
    if (weights.empty())
      return std::vector<double>(static_cast<std::size_t>(n), 1.0 / n);
    if (static_cast<int>(weights.size()) != n)
    {
      Log::write(Log::Error, g_demonsLevelCategory, "Number of channel weights {} does not match number of channels {}",
                 weights.size(), n);
      return std::nullopt;
    }
    double const total = std::accumulate(weights.begin(), weights.end(), 0.0);
    // Written as a negated comparison so that a NaN sum is refused too; `total <= 0.0` would let
    // it through.
    if (!(total > 0.0) || !std::isfinite(total))
    {
      Log::write(Log::Error, g_demonsLevelCategory, "The channel weights must have a positive finite sum, not {}",
                 total);
      return std::nullopt;
    }
    // Only the ratios matter: weights 1 and 3 become 0.25 and 0.75. The sum of 1 keeps the step
    // size independent of the number of channels.
    std::vector<double> normalized = weights;
    for (double& weight : normalized)
      weight /= total;
    return normalized;
  }

  // Validates the channel lists before normalising the weights. After a success both lists have
  // the same nonzero length and hold no null pointer, which lets `run` call `front()` and index
  // both alike.
  std::optional<std::vector<double>> DemonsLevelIteration::channelWeights(Settings const& settings,
                                                                          std::vector<SharedImage*> const& fixed,
                                                                          std::vector<SharedImage*> const& moving)
  {
    int const n = static_cast<int>(fixed.size());
    if (n == 0 || std::find(fixed.begin(), fixed.end(), nullptr) != fixed.end())
    {
      Log::write(Log::Error, g_demonsLevelCategory, "Empty input images");
      return std::nullopt;
    }
    if (static_cast<int>(moving.size()) != n || std::find(moving.begin(), moving.end(), nullptr) != moving.end())
    {
      Log::write(Log::Error, g_demonsLevelCategory, "Number of channels in reference and moving images do not match");
      return std::nullopt;
    }
    return normalizedWeights(settings.channelWeights, n);
  }

  // Decides after an iteration whether the level goes on. With `tolAbs` 1e-6, a change of 5e-6
  // ends a coarser level, being below 1e-5, but not the finest one. `isLast` stays false in that
  // case, since it stands for the strict threshold or the last permitted iteration.
  DemonsLevelIteration::Ending DemonsLevelIteration::endingAfter(Settings const& settings, int iteration, double change,
                                                                 bool isFinestLevel)
  {
    Ending ending;
    ending.isLast = change < settings.tolAbs || iteration == settings.maxIterations - 1;
    // A level that converges exactly in its last permitted iteration does not count as stopped by
    // the limit. A NaN change fails both comparisons, so it runs to the last iteration without
    // setting this either.
    ending.atLimit = ending.isLast && change >= settings.tolAbs;
    ending.ends = ending.isLast || (!isFinestLevel && change < 10.0 * settings.tolAbs);
    return ending;
  }

  // Renders the demons step of one channel pair into `output`, on the grid of the displacement
  // field. Needs the mask includes that `run` registered; `fixedGradient` may be null when the
  // moving gradient alone is used.
  bool DemonsLevelIteration::renderUpdate(SharedImage& fixed, SharedImage& moving, GlDenseDeformation const& current,
                                          GlImage const* fixedGradient, SharedImage& output)
  {
    SharedImage const& field = current.displacementField();
    GlImage const* fixedGl = fixed.gl();
    GlImage const* movingGl = moving.gl();
    GlImage* outputGl = output.gl();
    if (!fixedGl || !movingGl || !outputGl)
    {
      Log::write(Log::Error, g_demonsLevelCategory, "The images of a demons step are not available on the GPU");
      return false;
    }
    // Created at the first pass and then reused. Clamping makes a lookup beyond the border return
    // the border voxel.
    if (!m_sampler)
      m_sampler = std::make_unique<GL::Sampler>(GL_CLAMP_TO_EDGE);

    if (m_maskReference)
      m_maskReference->setIncludeArguments(m_program);
    if (m_maskMoving)
      m_maskMoving->setIncludeArguments(m_program);
    m_program.addAbstractIncludeDefinition(static_cast<GL::AbstractInclude const&>(current), Compilation::OnNextUse);
    // The pass runs over the field's texture coordinates. World space links the grids, so field,
    // fixed and moving image may differ in size and pose; in each product the right-hand matrix
    // acts first.
    Eigen::Matrix4d const textureToWorld = field.textureToWorldMatrix();
    m_program.setArgument("fieldToReference", Eigen::Matrix4d(fixed.worldToTextureMatrix() * textureToWorld));
    m_program.setArgument("fieldToMoving", Eigen::Matrix4d(moving.worldToTextureMatrix() * textureToWorld));
    m_program.setArgument("textureToWorld", textureToWorld);
    m_program.setArgument("gradientType", m_settings.gradientType);
    if (fixedGradient && m_settings.gradientType != DemonsImageRegistration::Moving)
      m_program.setArgument("texGradientReference", static_cast<GL::Texture const*>(fixedGradient));
    m_program.setArgument("texReference", static_cast<GL::Texture const*>(fixedGl), m_sampler.get());
    m_program.setArgument("texMoving", static_cast<GL::Texture const*>(movingGl), m_sampler.get());
    m_program.setArgument("parameterAlpha", m_settings.alpha);
    m_program.setArgument("parameterStepScaling", m_settings.damping);
    m_program.setArgument("restrictToInputs", m_settings.restrictToInputs);
    // The two textures can store their intensities with different normalisations, so the shader
    // gets each one's shift and scale to compare them on a common footing.
    auto const [fixedShift, fixedScale] = GlUtils::shiftScaleOriginalToNormalized(*fixedGl);
    auto const [movingShift, movingScale] = GlUtils::shiftScaleOriginalToNormalized(*movingGl);
    m_program.setArgument("referenceShiftScale", Eigen::Vector2d(fixedShift, fixedScale));
    m_program.setArgument("movingShiftScale", Eigen::Vector2d(movingShift, movingScale));
    m_program.setArgument("referenceGradientToWorld", gradientToWorld(fixed));
    // The moving gradient is per pixel, unlike the precomputed fixed one, so it is divided by the
    // spacing before it is turned into world axes: a difference of 10 per voxel at 2 mm spacing
    // becomes 5 per mm.
    Eigen::Matrix3d const perPixel = moving.descriptor().spacing.cwiseInverse().asDiagonal();
    m_program.setArgument("movingPixelGradientToWorld", Eigen::Matrix3d(gradientToWorld(moving) * perPixel));
    m_program.setArgument("fieldSpacingMm", meanSpacingMm(field, current.dimension()));
    current.setIncludeArguments(m_program, &moving, "deform");

    bool const ok = GlPass::run(m_program, *outputGl);
    // Marks the GPU copy as the current one, even after a failed pass, which may have written part
    // of it.
    output.setDirtyGl();
    if (!ok)
      Log::write(Log::Error, g_demonsLevelCategory, "The demons step failed");
    return ok;
  }

  // Returns the last measured similarity, also when the user cancels; no value means that inputs
  // were refused or a GPU step failed. The field then keeps what the last completed write left in
  // it.
  std::optional<double> DemonsLevelIteration::run(std::vector<SharedImage*> const& fixed,
                                                  std::vector<SharedImage*> const& moving, Progress* progress,
                                                  bool isFinestLevel)
  {
    m_failedOnGpu = false;
    m_stoppedAtIterationLimit = false;
    int const n = static_cast<int>(fixed.size());
    std::optional<std::vector<double>> weights = channelWeights(m_settings, fixed, moving);
    if (!weights)
      return std::nullopt;
    // A deformation of another kind gives null here, as does none at all. The shared pointer keeps
    // D alive for the whole run.
    auto current = std::dynamic_pointer_cast<GlDenseDeformation>(moving.front()->sharedDeformation());
    if (!current)
    {
      Log::write(Log::Error, g_demonsLevelCategory, "Deformation is null, exiting");
      return std::nullopt;
    }

    Working w;
    w.fixed = fixed;
    w.moving = moving;
    w.weights = std::move(*weights);
    w.current = current;
    SharedImage& field = current->displacementField();
    if (m_settings.adjustment == DemonsImageRegistration::Affine)
    {
      w.affine.emplace(field);
      if (!w.affine->isSolvable())
        Log::write(Log::Warning, g_demonsLevelCategory,
                   "The grid of the displacement field admits no affine fit; the field is not made affine");
    }

    // The fixed images do not change during the level, so their gradients are computed once,
    // before the loop.
    if (m_settings.gradientType != DemonsImageRegistration::Moving)
    {
      GlGradient gradient;
      for (SharedImage* image : fixed)
      {
        ImageDescriptor const& d = image->descriptor();
        // The gradient has as many channels as the field, one per axis, and is floating point
        // because derivatives can be negative.
        auto target = std::make_unique<GlImage>(
            ImageDescriptor(PixelType::Float, d.width, d.height, d.slices, field.descriptor().channels));
        GlImage const* source = image->gl();
        if (!source || !gradient.compute(*source, *target))
        {
          Log::write(Log::Error, g_demonsLevelCategory, "The gradient of the fixed image could not be computed");
          m_failedOnGpu = true;
          return std::nullopt;
        }
        w.fixedGradients.push_back(std::move(target));
      }
    }

    // Cloning D gives both working fields its grid and element type. The values copied into U do
    // not matter, as the first pass overwrites them.
    w.update = copyOf(*current);
    w.sum = copyOf(*current);
    w.sum->setIdentity();
    // The moments start at zero on every level and are not carried over from the coarser one.
    if (m_settings.useAdam)
    {
      w.firstMoment = zeroLike(field);
      w.secondMoment = zeroLike(field);
    }
    for (int c = 0; c < n; ++c)
    {
      // The similarity leaves out the samples that are not finite, as the demons step does.
      SharedImage* measured[] = {fixed[std::size_t(c)], moving[std::size_t(c)]};
      for (SharedImage*& image : measured)
        if (std::shared_ptr<SharedImage> view = FiniteValueMask::finiteView(*image))
        {
          image = view.get();
          w.measuredViews.push_back(std::move(view));
        }
      w.transformers.push_back(std::make_unique<ImageTransformer>(measured[0], measured[1]));
      w.measures.push_back(std::make_unique<SimilarityMeasureNCC_GL>(measured[0], measured[1]));
    }
    // Also the reference for the first iteration's change, so a field that is already converged
    // can end the level after one step.
    double const initial = w.similarity();
    if (m_settings.verbose)
      Log::write(Log::Info, g_demonsLevelCategory, "Initial similarity: {}", initial);

    // The includes end with the call, whichever way it returns.
    struct MaskIncludeRelease
    {
      DemonsLevelIteration& iteration;
      ~MaskIncludeRelease()
      {
        iteration.m_maskReference.reset();
        iteration.m_maskMoving.reset();
      }
    } const release{*this};
    // The masks of the first channel pair serve the passes of all channels.
    m_maskReference = maskInclude(m_program, *fixed.front(), "maskRef");
    m_maskMoving = maskInclude(m_program, *moving.front(), "maskMoving");

    // A kernel wider than the level only costs time: clamp-to-edge already repeats the border voxels.
    Eigen::Vector3i const size = field.descriptor().size();
    // With a longest axis of 8 voxels, a requested half size of 20 is cut to 7, giving 15 weights;
    // a half size of 2 stays and gives 5.
    int const halfKernel = std::min(m_settings.halfKernelSize, std::max(1, size.maxCoeff() - 1));
    w.smoothing.setKernelSize(2 * halfKernel + 1, -1.0);
    // Without a description of its own: the bar keeps the level's ("Registering level 2 of 4...").
    std::unique_ptr<Progress::Task> task = progress ? progress->addTask(m_settings.maxIterations, "") : nullptr;
    if (task)
      task->setCancelable(true);

    // Source and target may be the same image, as they are for the Adam moments.
    auto const smoothInto = [&w](SharedImage& source, SharedImage& target)
    {
      GlImage* input = source.gl();
      GlImage* output = target.gl();
      bool const ok = input && output && w.smoothing.compute(*input, *output);
      target.setDirtyGl();
      if (!ok)
        Log::write(Log::Error, g_demonsLevelCategory, "The smoothing of a field failed");
      return ok;
    };

    auto const gpuFailure = [this]
    {
      m_failedOnGpu = true;
      return std::nullopt;
    };
    double previous = initial;
    double final = initial;
    for (int t = 0; t < m_settings.maxIterations; ++t)
    {
      if (task)
      {
        task->setCurrentStep(t);
        // Leaves the loop before anything is touched, so D stays as the last complete iteration
        // left it.
        if (task->wasCanceled())
          break;
      }
      using namespace ImageMath;
      Array<SharedImage> update(w.update->displacementField());
      Array<SharedImage> sum(w.sum->displacementField());
      Array<SharedImage> currentField(field);
      for (int c = 0; c < n; ++c)
      {
        GlImage const* gradient = w.fixedGradients.empty() ? nullptr : w.fixedGradients[std::size_t(c)].get();
        if (!renderUpdate(*fixed[std::size_t(c)], *moving[std::size_t(c)], *current, gradient,
                          w.update->displacementField()))
          return gpuFailure();
        // A single channel has the normalised weight 1, so its update is used directly.
        if (n > 1)
        {
          // The first channel assigns rather than adds, because A still holds the combined field
          // of the previous iteration. Each channel must be added before the next pass overwrites
          // U.
          if (c == 0)
            sum = update * w.weights[0];
          else
            sum = sum + update * w.weights[static_cast<std::size_t>(c)];
        }
      }
      // Moves the total back into U, which the later steps read, and frees A for the combined
      // field.
      if (n > 1)
        update = sum;

      if (m_settings.useAdam)
      {
        constexpr double kBeta1 = DemonsImageRegistration::kAdamBeta1;
        constexpr double kBeta2 = DemonsImageRegistration::kAdamBeta2;
        constexpr double kEpsilon = DemonsImageRegistration::kAdamEpsilon;
        Array<SharedImage> first(*w.firstMoment);
        Array<SharedImage> second(*w.secondMoment);
        first = first * kBeta1 + update * (1.0 - kBeta1);
        second = second * kBeta2 + update * update * (1.0 - kBeta2);
        if (!smoothInto(*w.firstMoment, *w.firstMoment) || !smoothInto(*w.secondMoment, *w.secondMoment))
          return gpuFailure();
        // Iterations count from 0 but the correction needs k ≥ 1, or it would divide by zero. At t
        // = 0 the factors are 10 and 1000: apart from the smoothing, the moments 0.1 u and 0.001
        // u² then give u / |u|, a step of about 1 per component whatever the size of u.
        double const k = t + 1.0;
        double const firstCorrection = 1.0 / (1.0 - std::pow(kBeta1, k));
        double const secondCorrection = 1.0 / (1.0 - std::pow(kBeta2, k));
        update = (first * firstCorrection) / (sqrt(second * secondCorrection) + kEpsilon);
      }

      bool const isAffine = m_settings.adjustment == DemonsImageRegistration::Affine;
      // With `affineSkip` 3 the update is projected at t = 0, 3, 6 and so on.
      if (isAffine && t % m_settings.affineSkip == 0)
      {
        w.affine->makeAffine(w.update->displacementField());
        if (m_settings.verbose)
          Log::write(Log::Debug, g_demonsLevelCategory, "{}: the update is made affine", t);
      }
      // Goes into A rather than D, so that the unsmoothed result is still there after the
      // smoothing.
      if (m_settings.adjustment == DemonsImageRegistration::Additive || isAffine)
        sum = update + currentField;
      else
      {
        if (Mask* mask = fixed.front()->mask(); mask && mask->glMask())
        {
          // The empty deleter makes this a non-owning handle: destroying the set leaves the
          // caller's image alone.
          w.flowMaskSet = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(fixed.front(), [](auto*) {}));
          m_flow.setSharedImageSetForMask(w.flowMaskSet.get());
        }
        // Composes the exponential of U with D and writes the result into A; D is only read here.
        if (!m_flow.computeForDeformations(*w.update, *w.sum, nullptr, *current))
        {
          Log::write(Log::Error, g_demonsLevelCategory, "The update could not be composed with the displacement field");
          return gpuFailure();
        }
      }
      if (!smoothInto(w.sum->displacementField(), field))
        return gpuFailure();
      // Smoothing with repeated border voxels bends an affine field near its edges, so D is
      // projected again in every iteration, whatever `affineSkip` says.
      if (isAffine)
        w.affine->makeAffine(field);
      // Announces the rewritten field before the similarity is measured through the transformers.
      current->setChanged();

      double const similarity = w.similarity();
      if (m_settings.verbose)
        Log::write(Log::Debug, g_demonsLevelCategory, "{}: {}", t, similarity);
      final = similarity;
      Ending const ending = endingAfter(m_settings, t, std::abs(similarity - previous), isFinestLevel);
      m_stoppedAtIterationLimit = ending.atLimit;
      // A still holds this iteration's field before smoothing, since smoothing only read it. A
      // second `setChanged` is needed because D is rewritten after the measurement.
      if (ending.isLast && isFinestLevel && m_settings.noSmoothingFinalStep)
      {
        currentField = sum;
        current->setChanged();
      }
      if (ending.ends)
        break;
      previous = similarity;
    }
    if (m_settings.verbose)
      Log::write(Log::Info, g_demonsLevelCategory, "Similarity: {} -> {}", initial, final);
    return final;
  }
} // namespace Tarvonix
