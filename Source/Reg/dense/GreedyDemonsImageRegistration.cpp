// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/GreedyDemonsImageRegistration.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/dense/DemonsLevelIteration.h"
#include "Reg/dense/DenseInputCheck.h"
#include "Reg/dense/GreedyLevelIterationCpu.h"
#include "Reg/dense/GreedyLnccForce.h"
#include "Reg/dense/VoxelValueSurvey.h"
#include "Reg/expressions/ImageMath.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlPass.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/processing/VectorFieldFlowAlgorithm.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/MultiAbstractInclude.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Registers two images by refining the dense deformation of the moving one, level by level, on
    // the CPU or with GL passes. compute() measures the similarity, lets the base class run the
    // levels through runRegistration, then measures again and fails the run when the result is not
    // finite. A GPU iteration derives a force from patch moments or from shifted poses, turns it
    // into an update field, combines that with the current field and smooths the result back into
    // it. The GL programs are shared by the levels and rebuilt when the moving image switches
    // between 2D and 3D.
    constexpr std::string_view g_greedyDemonsCategory = DemonsImageRegistration::kCategory;
    using Compilation = GL::Program::Compilation;

    /// One probe: the change of the moving world → image translation and the name its map is bound under.
    struct Probe
    {
      Eigen::Vector3d shift; ///< in probe steps
      char const* name;
    };
    // Counts the leading entries of kProbes that a planar image renders: the centre and the ±
    // steps in x and y. The table must therefore keep the two z probes at its end.
    constexpr int kPlanarProbes = 5;
    std::array<Probe, 7> const kProbes = {{{{0, 0, 0}, "texC"},
                                           {{1, 0, 0}, "texX1"},
                                           {{-1, 0, 0}, "texX_1"},
                                           {{0, 1, 0}, "texY1"},
                                           {{0, -1, 0}, "texY_1"},
                                           {{0, 0, 1}, "texZ1"},
                                           {{0, 0, -1}, "texZ_1"}}};

    /// A float GPU image of one channel on the fixed grid for the local value of a probe, the only channel the
    /// gradient program reads (the patch measures drop the weight they would write beside it); `cleared` gives it
    /// zeros instead of undefined contents.
    std::unique_ptr<SharedImage> newMap(ImageDescriptor const& fixed, bool cleared)
    {
      // Stays empty when the map is not cleared. The first factor is widened before multiplying,
      // so 2048 x 2048 x 1024 (2^32 values) does not overflow an int.
      std::vector<float> zeros;
      if (cleared)
        zeros.assign(static_cast<std::size_t>(fixed.width) * fixed.height * fixed.slices, 0.0f);
      auto texture = std::make_shared<GlImage>(PixelType::Float, fixed.width, fixed.height, fixed.slices, 1,
                                               cleared ? static_cast<void const*>(zeros.data()) : nullptr);
      auto map = std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(texture)));
      map->syncGl();
      return map;
    }

    std::unique_ptr<GlDenseDeformation> copyOf(GlDenseDeformation const& deformation)
    {
      // clone() returns the base type, so the pointer is released and cast down before a new owner
      // takes it. The static cast relies on the clone having the dynamic type of its source.
      return std::unique_ptr<GlDenseDeformation>(static_cast<GlDenseDeformation*>(deformation.clone().release()));
    }

    /// Puts the moving image's matrix back to the value it had before the probes, on every exit.
    class MatrixRestorer
    {
    public:
      // Takes the matrix at construction, so the restorer must be created before the first shift,
      // and the image must outlive it because a reference is held.
      explicit MatrixRestorer(SharedImage& image)
        : m_image(image)
        , m_matrix(image.matrix())
      {
      }
      ~MatrixRestorer() { m_image.setMatrix(m_matrix); }
      // A copy would write the saved matrix back a second time, at a moment of its own.
      MatrixRestorer(MatrixRestorer const&) = delete;
      MatrixRestorer& operator=(MatrixRestorer const&) = delete;
      Eigen::Matrix4d const& original() const { return m_matrix; }

    private:
      SharedImage& m_image;
      Eigen::Matrix4d m_matrix;
    };

    // Compiles at once rather than at first use, so that a shader error surfaces here as an
    // exception the caller can catch. The sampler define follows the dimension, which ties the
    // program to either 2D or 3D images.
    std::unique_ptr<GL::ImageProgram> buildProgram(std::string const& name, int dimension)
    {
      auto program =
          std::make_unique<GL::ImageProgram>(name, GL::ImageProgram::genericSamplerDefine(dimension == 3), false,
                                             GL::ImageProgram::TexCoordMode::Target, Compilation::Now);
      if (!program->isValid())
        throw std::runtime_error(name + " does not build");
      return program;
    }
  } // namespace

  GreedyDemonsImageRegistration::GreedyDemonsImageRegistration(SharedImageSet* fixed, SharedImageSet* moving)
    : DemonsImageRegistration(fixed, moving, false)
  {
    configureDefaults();
    // The result is not checked here. Without a GL context or a moving image nothing is built yet,
    // and compute() calls it again before the levels run.
    createPrograms();
  }

  GreedyDemonsImageRegistration::~GreedyDemonsImageRegistration() = default;

  // Makes sure both programs exist for the dimension of the moving image and returns whether they
  // can be used. Repeated calls are cheap: with both programs present and the dimension unchanged
  // it returns before touching GL.
  bool GreedyDemonsImageRegistration::createPrograms()
  {
    SharedImageSet const* moving = image2();
    SharedImage const* image = moving ? moving->get(-1) : nullptr;
    // Without an image there is no dimension to build for, so programs from an earlier call are
    // kept and reported as they are.
    if (!image || !image->img())
      return m_updateProgram && m_gradientProgram;
    int const dimension = image->descriptor().dimension() == 3 ? 3 : 2;
    if (m_updateProgram && m_gradientProgram && m_programsDimension == dimension)
      return true;
    // Both go together, since they must agree on the dimension. A later failure then leaves at
    // least one of them null, which makes the next call try again instead of using a mixed pair.
    m_updateProgram.reset();
    m_gradientProgram.reset();
    if (!GL::ContextManager::hasCurrentContext())
      return false;
    try
    {
      m_updateProgram = buildProgram("TarvonixReg/GreedyDemonsReg.frag", dimension);
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Error, "", "Couldn't compile demons shader");
      Log::write(Log::Debug, g_greedyDemonsCategory, "Greedy demons update shader: {}", e.what());
      return false;
    }
    try
    {
      m_gradientProgram = buildProgram("TarvonixReg/GreedyDemonsGradient.frag", dimension);
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Error, "", "Failed to compile shader program");
      Log::write(Log::Debug, g_greedyDemonsCategory, "Greedy demons gradient shader: {}", e.what());
      return false;
    }
    // Stored after both builds succeeded, so the early return above does not match a half-built
    // pair.
    m_programsDimension = dimension;
    return true;
  }

  // Accepts exactly two image sets and nothing else, the moving one first and the fixed one
  // second, which is the reverse of the constructor's order. A moving set that already has a
  // deformation of another kind is refused rather than overwritten.
  bool GreedyDemonsImageRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    std::vector<SharedImageSet*> const sets = data.getImages();
    if (sets.size() != 2 || data.size() != 2 || !sets[0] || !sets[1])
      return false;
    SharedImageSet* moving = sets[0];
    SharedImageSet* fixed = sets[1];
    Deformation* current = moving->deformation(-1);
    if (current && !dynamic_cast<GlDenseDeformation*>(current))
      return false;
    // A null `algorithm` asks about compatibility alone, so the question must be answered before
    // the moving set is given a deformation.
    if (!algorithm)
      return true;
    // runRegistration returns without doing anything when the moving image has no dense
    // deformation, so one on the image's own grid is attached before the algorithm is created.
    if (!current && moving->get(-1))
    {
      Log::write(Log::Debug, "", "Creating new deformation model for {}", moving->name());
      moving->setDeformation(GlDenseDeformation::onGridOf(*moving->get(-1)), -1);
    }
    *algorithm = new GreedyDemonsImageRegistration(fixed, moving);
    return true;
  }

  void GreedyDemonsImageRegistration::configure(Properties const* properties)
  {
    if (!properties)
      return;
    DemonsImageRegistration::configure(properties);
    // The current value goes in as the default, so a missing parameter changes nothing. Values
    // other than LC2 fall back to LNCC, which keeps the enum valid for any integer stored.
    if (int similarity = m_similarity; properties->param("similarity", similarity))
      m_similarity = similarity == LC2 ? LC2 : LNCC;
    properties->param("patchSize", m_patchSize);
    properties->param("weighting", m_weighting);
  }

  void GreedyDemonsImageRegistration::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    DemonsImageRegistration::configuration(properties);
    properties->setParam("similarity", static_cast<int>(m_similarity), 0);
    properties->setParamType("similarity", Properties::ParamType::Enum);
    properties->setParamAttribute("similarity", "values", "LNCC, LC2");
    properties->setParam("patchSize", m_patchSize, 3);
    // The patch half-width of the LNCC and LC2 measures it feeds, within their range: a negative one sizes buffers
    // beyond any memory, a wide one makes every pixel's sums endless.
    properties->setParamAttribute("patchSize", "min", "1");
    properties->setParamAttribute("patchSize", "max", "10");
    properties->setParam("weighting", m_weighting, 1.0);
  }

  // Gives the reason why the CPU iteration cannot take this pair, or nothing when it can or when
  // an image is missing. runRegistration repeats the same test with the images of its level, so a
  // new condition belongs in both places.
  std::optional<std::string> GreedyDemonsImageRegistration::cpuFallback() const
  {
    SharedImage const* const fixed = image1() ? image1()->get(-1) : nullptr;
    SharedImage const* const moving = image2() ? image2()->get(-1) : nullptr;
    if (!fixed || !moving)
      return std::nullopt;
    std::optional<std::string> unsupported = GreedyLevelIterationCpu::unsupported(*fixed, *moving);
    if (!unsupported && m_forceFromProbes)
      unsupported = "the force is asked of the probes";
    return unsupported;
  }

  // More than one channel in either image selects LC2, so a grey fixed image with a three-channel
  // moving one takes it too. The measure is built on the addresses of the images, which the
  // callers keep alive while they use it.
  std::unique_ptr<SimilarityMeasureImpl> GreedyDemonsImageRegistration::makeMeasure(SharedImage& fixed,
                                                                                    SharedImage& moving) const
  {
    if (fixed.descriptor().channels > 1 || moving.descriptor().channels > 1)
    {
      auto lc2 = std::make_unique<SimilarityMeasureLC2_GPU>(&fixed, &moving);
      lc2->setPatchSize(m_patchSize);
      return lc2;
    }
    auto lncc = std::make_unique<SimilarityMeasureLNCC_GL>(&fixed, &moving);
    lncc->setPatchSize(m_patchSize, 1, 1);
    return lncc;
  }

  // Returns the power of two by which to scale the image: a factor of 1/512 gives -9, a factor of
  // 1 gives 0, which the caller reads as no copy needed. An image without finite values or with a
  // single value has nothing to correlate and gives no exponent.
  std::optional<int> GreedyDemonsImageRegistration::similarityScaling(SharedImage const& image)
  {
    std::optional<VoxelValueSurvey> const survey = VoxelValueSurvey::of(image);
    if (!survey || survey->finite == 0 || survey->isConstant())
      return std::nullopt;
    // Largest magnitude in [1, 2): a power of two keeps every mantissa, and the local correlation does not change
    // when an image's intensities are multiplied.
    constexpr SinglePrecisionScale::Target kSimilarityRange{1, kSimilarityRangeLow, kSimilarityRangeHigh, false};
    return std::ilogb(SinglePrecisionScale::forMagnitude(survey->largestMagnitude(), kSimilarityRange));
  }

  // Measures the similarity of the two images under the current deformation. Two results are
  // special: 0 when an image or the GL context is missing, and NaN when the images cannot be
  // compared, which compute() turns into an error.
  double GreedyDemonsImageRegistration::focusedSimilarity()
  {
    SharedImage* fixed = image1() ? image1()->get(-1) : nullptr;
    SharedImage* moving = image2() ? image2()->get(-1) : nullptr;
    if (!fixed || !moving || !fixed->img() || !moving->img() || !GL::ContextManager::hasCurrentContext())
      return 0.0;
    // The measure sums products of intensities over patches in single precision: images whose values lie far from
    // 1 are compared brought near it, where neither their squares nor the products of two variances leave the float
    // range (3e38 overflows at once, 1e-30 underflows). An image with nothing to compare is not measured: the run
    // refuses it with its reason.
    std::optional<int> const fixedExponent = similarityScaling(*fixed);
    std::optional<int> const movingExponent = similarityScaling(*moving);
    if (!fixedExponent || !movingExponent)
      return std::numeric_limits<double>::quiet_NaN();
    // These owners must live to the end of the function, because `fixed` and `moving` are
    // redirected to the copies and the transformer and the measure work on those pointers.
    std::shared_ptr<SharedImage> const fixedScaled =
        *fixedExponent != 0 ? DenseInputCheck::scaledFloatCopy(*fixed, *fixedExponent) : nullptr;
    std::shared_ptr<SharedImage> const movingScaled =
        *movingExponent != 0 ? DenseInputCheck::scaledFloatCopy(*moving, *movingExponent) : nullptr;
    if (fixedScaled)
      fixed = fixedScaled.get();
    if (movingScaled)
    {
      // The copy stands in for the moving image, so it has to carry the same deformation.
      // Otherwise the values before and after the run would not reflect what the registration
      // changed.
      movingScaled->setDeformation(moving->sharedDeformation());
      moving = movingScaled.get();
    }
    ImageTransformer const transformer(fixed, moving);
    std::unique_ptr<SimilarityMeasureImpl> const measure = makeMeasure(*fixed, *moving);
    double const similarity = measure->compute(&transformer, nullptr);
    // A measure that cannot compare the images (it logged why) gives no similarity, and the run fails.
    return measure->failure().empty() ? similarity : std::numeric_limits<double>::quiet_NaN();
  }

  // Takes the finest spacing as the step, leaving out the slice distance of a single slice.
  // Spacing 0.5, 0.5, 0.3 gives 0.3 for a volume of 40 slices but 0.5 for one slice.
  double GreedyDemonsImageRegistration::probeStepMm(SharedImage const& fixed)
  {
    Eigen::Vector3d const spacing = fixed.descriptor().spacing;
    double step = std::min(spacing.x(), spacing.y());
    if (fixed.descriptor().slices >= 2 && spacing.z() < step)
      step = spacing.z();
    return step;
  }

  // Wraps the base run between two measurements. The second one must come after the levels, since
  // it replaces the best similarity and can turn a successful status into an error.
  void GreedyDemonsImageRegistration::compute()
  {
    setBestSimilarity(0.0);
    double const before = focusedSimilarity();
    // Cleared for each run, so a refusal from an earlier run does not carry over.
    m_levelRefused = false;
    if (createPrograms())
      DemonsImageRegistration::compute();
    else
    {
      Log::write(Log::Error, g_greedyDemonsCategory,
                 "The greedy demons shaders are not available, registration aborted.");
      setStatus(Error);
    }
    double const after = focusedSimilarity();
    // Images with nothing to compare were refused by the run, which said why.
    if (!std::isnan(before) || !std::isnan(after))
      Log::write(Log::Info, "", "Similarity measure before demons {:g}, after {:g}", before, after);
    setBestSimilarity(after);
    if (status() == Success && !finiteFinalSimilarity(after))
      setStatus(Error);
  }

  // Writes the local similarity at the moving image's present pose into `map`. The casts cover the
  // two measures makeMeasure can return; with another type the map would keep its old contents.
  void GreedyDemonsImageRegistration::fillProbeMap(SimilarityMeasureImpl& measure, ImageTransformer const& transformer,
                                                   SharedImage& map)
  {
    if (auto* lc2 = dynamic_cast<SimilarityMeasureLC2_GPU*>(&measure))
      lc2->compute(&transformer, nullptr, &map);
    else if (auto* lncc = dynamic_cast<SimilarityMeasureLNCC_GL*>(&measure))
      lncc->compute(&transformer, nullptr, &map);
  }

  // Runs one level and leaves the result in the moving image's deformation. The CPU path returns
  // as soon as it has finished or failed; an unsupported pair is announced and continues on the
  // GPU below.
  void GreedyDemonsImageRegistration::runRegistration(SharedImage* fixed, SharedImage* moving, Progress* progress,
                                                      bool isFinestLevel)
  {
    if (!fixed || !moving)
      return;
    auto const current = std::dynamic_pointer_cast<GlDenseDeformation>(moving->sharedDeformation());
    if (!current)
      return;
    if (p_device == kDeviceCpu)
    {
      std::optional<std::string> unsupported = GreedyLevelIterationCpu::unsupported(*fixed, *moving);
      if (!unsupported && m_forceFromProbes)
        unsupported = "the force is asked of the probes";
      if (!unsupported)
      {
        GreedyLevelIterationCpu::Settings settings;
        settings.maxIterations = p_maxIterations;
        settings.halfKernelSize = p_halfKernelSize;
        settings.patchSize = m_patchSize;
        settings.weighting = m_weighting;
        settings.diffeomorphic = p_adjustment == Diffeomorphic;
        settings.maxSquarings = flow().p_maxSquarings;
        settings.maxScaledVoxels = flow().p_maxScaledDisplacement;
        recordLevelDevice(kDeviceCpu);
        auto const start = std::chrono::steady_clock::now();
        // An empty outcome means the level failed, and it is then neither logged nor recorded.
        // Otherwise the limit counts as reached on the finest level alone, for example after 50 of
        // 50 iterations.
        std::optional<GreedyLevelIterationCpu::Outcome> const outcome =
            GreedyLevelIterationCpu(settings).run(*fixed, *moving, probeStepMm(*fixed), progress, isFinestLevel);
        if (!outcome)
        {
          failLevel();
          return;
        }
        logLevel(fixed->descriptor(), outcome->iterations, std::chrono::steady_clock::now() - start,
                 outcome->meanSimilarity);
        // The similarity of the whole run is set once the levels are done.
        recordLevel(std::nullopt, isFinestLevel && outcome->iterations >= settings.maxIterations,
                    settings.maxIterations);
        return;
      }
      sayLevelRunsOnGpu(*unsupported);
    }
    // Checked again per level, because the dimension is taken from the current moving image and
    // the references below need both programs.
    if (!createPrograms())
    {
      Log::write(Log::Error, g_greedyDemonsCategory,
                 "The greedy demons shaders are not available, registration aborted.");
      failLevel();
      return;
    }
    recordLevelDevice(kDeviceGl);
    GL::ImageProgram& update = *m_updateProgram;
    GL::ImageProgram& gradient = *m_gradientProgram;
    SharedImage& field = current->displacementField();

    // Two clones on the grid of the field serve as buffers: one receives the update, the other its
    // combination with the current field. They keep the passes from writing into the texture they
    // read.
    std::unique_ptr<GlDenseDeformation> const updateCopy = copyOf(*current);
    std::unique_ptr<GlDenseDeformation> const composition = copyOf(*current);
    ImageDescriptor const& grid = fixed->descriptor();
    GlSmoothingFilter smoothing;
    // The half width is limited to the field's largest extent minus one, but stays at least 1.
    // With an extent of 4 and a setting of 5 it becomes 3 and the kernel 7 wide.
    int const halfKernel = std::min<int>(p_halfKernelSize, std::max(1, field.descriptor().size().maxCoeff() - 1));
    smoothing.setKernelSize(2 * halfKernel + 1, -1.0);

    std::shared_ptr<GL::MultiAbstractInclude> const maskReference =
        DemonsLevelIteration::maskInclude(update, *fixed, "maskRef");
    std::shared_ptr<GL::MultiAbstractInclude> const maskMoving =
        DemonsLevelIteration::maskInclude(update, *moving, "maskMoving");

    // Volumes of one channel take the LNCC force from patch moments; LC2, planar images and callers that ask for
    // it probe the shifted poses.
    bool const analytic = !m_forceFromProbes && GreedyLnccForce::handles(*fixed, *moving);
    if (analytic && !m_lnccForce)
      m_lnccForce = std::make_unique<GreedyLnccForce>();
    std::unique_ptr<SimilarityMeasureImpl> const measure = analytic ? nullptr : makeMeasure(*fixed, *moving);
    bool const planar = grid.slices < 2;
    int const probes = planar ? kPlanarProbes : static_cast<int>(kProbes.size());
    std::vector<std::unique_ptr<SharedImage>> maps;
    // Maps that are rendered in every iteration may start undefined. The two z maps of a planar
    // image are never rendered yet still bound, so they hold equal zeros and show no difference
    // along z.
    if (!analytic)
      for (std::size_t k = 0; k < kProbes.size(); ++k)
        maps.push_back(newMap(grid, planar && static_cast<int>(k) >= kPlanarProbes));
    // The same step shifts the poses, enters the patch-moment force and goes to the update
    // program, so the three must not be given different values.
    double const step = probeStepMm(*fixed);
    // The patch-moment force leaves the patch similarity in a fourth channel, which ends a level that stopped
    // improving; the finest level asks for less progress than the coarser ones.
    GlImage force(PixelType::Float, grid.width, grid.height, grid.slices, analytic ? 4 : current->dimension(), nullptr);
    GreedyStagnation stagnation(isFinestLevel);

    // Without a description of its own: the bar keeps the level's ("Registering level 2 of 4...").
    std::unique_ptr<Progress::Task> const task = progress ? progress->addTask(p_maxIterations, "") : nullptr;
    if (task)
      task->setCancelable(true);

    auto const start = std::chrono::steady_clock::now();
    std::optional<double> lastSimilarity;
    int iterations = 0;
    // `iterations` counts completed passes, as a break skips the increment: a cancel noticed at i
    // = 3 leaves 3.
    for (int i = 0; i < p_maxIterations; ++i, ++iterations)
    {
      if (task)
      {
        task->setCurrentStep(i);
        if (task->wasCanceled())
          break;
      }
      // The probes shift the translation of the world-to-image matrix, so their axes are those of
      // the moving image. The inverse of the linear part takes such a direction back to world axes
      // for the update program.
      Eigen::Matrix3d const probeAxesToWorld = moving->matrix().topLeftCorner<3, 3>().inverse();
      bool ok = true;
      if (analytic)
      {
        ImageTransformer const transformer(fixed, moving);
        ok = m_lnccForce->compute(transformer, step, m_patchSize, force.texture());
        // The similarity belongs to the field as it was before this iteration's update. When
        // stagnation ends the loop here, the field stays the one that was just measured.
        std::optional<double> const similarity = ok ? GreedyLnccForce::meanSimilarity(force) : std::nullopt;
        if (similarity)
          lastSimilarity = *similarity;
        if (similarity && stagnation.add(*similarity))
          break;
      }
      else
      {
        {
          // The block ends the probing before the later passes run. The update below reads the
          // moving image's world-to-texture matrix and would use the last shifted pose if the
          // matrix were not yet restored.
          MatrixRestorer const restorer(*moving);
          Eigen::Matrix4d const& original = restorer.original();
          ImageTransformer const transformer(fixed, moving);
          for (int k = 0; k < probes; ++k)
          {
            // Each probe starts from the original matrix, so shifts do not add up: with a step of
            // 0.5 the x probes lie at +0.5 and -0.5, not at +0.5 and 0.
            Eigen::Matrix4d shifted = original;
            shifted.block<3, 1>(0, 3) += step * kProbes[std::size_t(k)].shift;
            moving->setMatrix(shifted);
            fillProbeMap(*measure, transformer, *maps[std::size_t(k)]);
          }
        }
        gradient.enable();
        for (std::size_t k = 0; k < kProbes.size(); ++k)
          gradient.setArgument(kProbes[k].name, static_cast<GL::Texture const*>(maps[k]->gl()));
        ok = GlPass::run(gradient, force);
      }

      // The update on the field's grid.
      update.addAbstractIncludeDefinition(static_cast<GL::AbstractInclude const&>(*current), Compilation::OnNextUse);
      update.enable();
      if (maskReference)
        maskReference->setIncludeArguments(update);
      if (maskMoving)
        maskMoving->setIncludeArguments(update);
      Eigen::Matrix4d const textureToWorld = field.textureToWorldMatrix();
      // Read from right to left: field texture coordinates go to world, then to the texture of the
      // fixed image. This lets the field's grid differ from the grid of either image.
      update.setArgument("fieldToReference", Eigen::Matrix4d(fixed->worldToTextureMatrix() * textureToWorld));
      update.setArgument("fieldToMoving", Eigen::Matrix4d(moving->worldToTextureMatrix() * textureToWorld));
      update.setArgument("texGradient", static_cast<GL::Texture const*>(&force));
      update.setArgument("texReference", static_cast<GL::Texture const*>(fixed->gl()));
      update.setArgument("texMoving", static_cast<GL::Texture const*>(moving->gl()));
      update.setArgument("weighting", static_cast<float>(m_weighting));
      update.setArgument("probeStepMm", static_cast<float>(step));
      update.setArgument("probeAxesToWorld", probeAxesToWorld);
      current->setIncludeArguments(update, moving, "deform");
      update.setArgument("textureToWorld", textureToWorld);
      SharedImage& updateField = updateCopy->displacementField();
      // An earlier failure skips the pass through the short circuit. The error is reported once,
      // at the end of the iteration.
      ok = ok && updateField.gl() && GlPass::run(update, *updateField.gl());
      updateField.setDirtyGl();

      // Both branches leave their result in `composition`: the first through the flow algorithm,
      // the second as the plain sum of the update and the current field.
      if (p_adjustment == Diffeomorphic)
        ok = ok && flow().computeForDeformations(*updateCopy, *composition, nullptr, *current);
      else
      {
        ImageMath::Array<SharedImage> sum(composition->displacementField());
        sum = ImageMath::Array<SharedImage>(updateField) + ImageMath::Array<SharedImage>(field);
      }
      GlImage* composed = composition->displacementField().gl();
      // Smoothing reads the composition and writes the live field, so the regularised result is
      // what the next iteration starts from.
      ok = ok && composed && field.gl() && smoothing.compute(*composed, *field.gl());
      field.setDirtyGl();
      // Tells users of the deformation that its field has new contents, which they could not
      // notice from a write on the GPU.
      current->setChanged();
      if (!ok)
      {
        Log::write(Log::Error, g_greedyDemonsCategory, "A greedy demons pass failed on the GPU");
        failLevel();
        break;
      }
    }
    // The iterations change the field on the GPU, so main memory is brought up to date once after
    // the loop. This also happens after a cancel or a failed pass.
    field.syncMem();
    logLevel(grid, iterations, std::chrono::steady_clock::now() - start, lastSimilarity);
    // The loop ran out only where neither the stagnation test, a cancel nor a failure ended it.
    recordLevel(std::nullopt, isFinestLevel && iterations == p_maxIterations, p_maxIterations);
  }

  // The similarity part is left out when there is no value, as on levels that probe shifted poses.
  // With one, a line reads "Level 64x64x32: 20 iterations in 1.5 s, mean local similarity
  // 0.81234".
  void GreedyDemonsImageRegistration::logLevel(ImageDescriptor const& grid, int iterations,
                                               std::chrono::duration<double> seconds,
                                               std::optional<double> meanSimilarity)
  {
    Log::write(Log::Info, g_greedyDemonsCategory, "Level {}x{}x{}: {} iterations in {:.1f} s{}", grid.width,
               grid.height, grid.slices, iterations, seconds.count(),
               meanSimilarity ? fmt::format(", mean local similarity {:.5f}", *meanSimilarity) : std::string());
  }
} // namespace Tarvonix
