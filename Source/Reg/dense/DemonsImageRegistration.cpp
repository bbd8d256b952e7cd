// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/DemonsImageRegistration.h"

#include "Reg/core/ParametricDeformableRegistration.h"
#include "Reg/dense/DemonsLevelIteration.h"
#include "Reg/dense/DemonsLevelIterationCpu.h"
#include "Reg/dense/DenseInputCheck.h"
#include "Reg/expressions/ImageMath.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlMask.h"
#include "TarvonixLib/processing/ImagePyramid.h"
#include "TarvonixLib/processing/SplitChannelsAlgorithm.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Tarvonix
{
  namespace
  {
    // Runs a demons registration from coarse to fine and leaves the result in the dense
    // deformation of the moving image set. Setting the moving set gives it such a deformation if
    // it has none, and compute refuses to run without one. After its checks, compute separates the
    // channels, builds pyramids of the images and the displacement field, and hands each level to
    // a CPU or GPU iteration that refines that level's field. The field is then carried to the
    // next finer level. During this the moving side holds temporary level deformations, which a
    // scope guard replaces with the real one on exit.
    constexpr std::string_view g_demonsCategory = DemonsImageRegistration::kCategory;

    /// The channel images of one side of the registration, with whatever owns them when they were made here.
    struct ChannelImages
    {
      std::vector<std::shared_ptr<SharedImage>> images;
      std::vector<std::unique_ptr<SharedImageSet>> owners;

      std::vector<SharedImage*> raw() const
      {
        std::vector<SharedImage*> out;
        for (auto const& image : images)
          out.push_back(image.get());
        return out;
      }
    };

    // In multi-image mode each image of the set counts as one channel; otherwise the channels of
    // the single image count. An image without data gives 0, which registerLevels refuses.
    int channelCount(SharedImageSet const& set, bool multiImageMode)
    {
      if (multiImageMode)
        return set.size();
      SharedImage const* image = set.get(-1);
      return image && image->img() ? image->descriptor().channels : 0;
    }

    /// The single-channel images of `set` in channel order (see `DemonsImageRegistration::compute`).
    ChannelImages channelImagesOf(SharedImageSet& set, int channels, bool multiImageMode)
    {
      ChannelImages result;
      // One channel needs no split, so the set's own image is used and shared, not a separate
      // channel image. The same path serves multi-channel images that are registered whole,
      // because the caller then passes a count of 1.
      if (channels == 1)
        result.images.push_back(set.getShared(-1));
      else if (multiImageMode)
        for (int k = 0; k < set.size(); ++k)
          result.images.push_back(set.getShared(k));
      else
      {
        SplitChannelsAlgorithm split(&set);
        split.compute();
        // The empty result is how a failed split is reported: its size no longer matches the
        // channel count, and registerLevels stops on that.
        if (split.status() != Algorithm::Success)
          return {};
        OwningDataList output = split.takeOutput();
        // The sets made by the split are kept next to their images, so they live as long as the
        // channel list does.
        result.owners = output.extractAllImages();
        for (auto const& channelSet : result.owners)
          result.images.push_back(channelSet->getShared(-1));
      }
      return result;
    }

    /// Whether the masks of every channel image are the first one's (or all absent).
    bool consistentMasks(std::vector<std::shared_ptr<SharedImage>> const& images)
    {
      // Compares which mask object is attached, not its voxels, so two separate masks with equal
      // content count as different. An empty list passes without `front` being called.
      return std::all_of(images.begin(), images.end(),
                         [&](auto const& image) { return image->mask() == images.front()->mask(); });
    }

    /// What `compute` changes on the moving side and gives back on every exit, also by an exception: the dense
    /// deformation D on the moving set and channel images (the level deformations replace it for a while), and the
    /// mask of D's field (the registration's field mask lives only as long as its mask image).
    class MovingSideRestorer
    {
    public:
      // The deformation must not be null, because its field mask is read here. Build the guard
      // before the field gets its registration mask; otherwise it would remember that one as the
      // mask to restore.
      MovingSideRestorer(SharedImageSet& moving, int frame, std::shared_ptr<GlDenseDeformation> deformation,
                         std::vector<std::shared_ptr<SharedImage>> channelImages)
        : m_moving(moving)
        , m_frame(frame)
        , m_deformation(std::move(deformation))
        , m_channelImages(std::move(channelImages))
        , m_fieldMask(m_deformation->displacementField().sharedMask())
      {
      }
      // Runs on normal returns and while an exception unwinds. D gets its earlier field mask back,
      // then replaces the level deformation on the channel images and on the moving set.
      ~MovingSideRestorer()
      {
        m_deformation->displacementField().setMask(m_fieldMask);
        for (auto const& image : m_channelImages)
          image->setDeformation(m_deformation);
        m_moving.setDeformation(m_deformation, m_frame);
      }
      // Not copyable, since a copy going out of scope would put D back in the middle of a run.
      MovingSideRestorer(MovingSideRestorer const&) = delete;
      MovingSideRestorer& operator=(MovingSideRestorer const&) = delete;

    private:
      // Held by reference, so the moving set must outlive the guard.
      SharedImageSet& m_moving;
      int m_frame;
      std::shared_ptr<GlDenseDeformation> m_deformation;
      std::vector<std::shared_ptr<SharedImage>> m_channelImages;
      // Initialised from `m_deformation`, so it must stay declared after that member.
      std::shared_ptr<Mask> m_fieldMask;
    };

    /// Gives D's field the mask of the first fixed channel image, rendered on the GPU and brought onto the field's
    /// grid; the returned mask image must outlive the field's use of the mask. Null (logged) when it cannot be made.
    std::shared_ptr<SharedImage> maskDisplacementField(SharedImage& fixed, SharedImage& field)
    {
      // The caller has checked that the fixed image has a mask. Each step below yields null if the
      // one before it did, so a single test at the end covers all the failures.
      GlMask const* glMask = fixed.mask()->glMask();
      GlImage const* fixedGl = glMask ? fixed.gl() : nullptr;
      std::unique_ptr<GlImage> explicitMask = fixedGl ? glMask->createExplicitMaskGl(*fixedGl, false) : nullptr;
      if (!explicitMask)
      {
        Log::write(Log::Error, g_demonsCategory, "Failed to create explicit mask. Deformation will not be masked.");
        return nullptr;
      }
      auto maskImage = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(explicitMask)));
      using namespace ImageMath;
      // Clamping turns a mask value such as 255 into 1, and nearest sampling keeps the values at 0
      // or 1 instead of blending them at edges. Field points beyond the fixed image read the zero
      // border and so fall outside the mask.
      auto mask =
          makeArray<unsigned char>(*maskImage, false, MagFilter::Nearest, Wrap::ClampToEdge, BorderColor::Zero())
              .clamp(0, 1)
              .resample<false>(fixed.descriptorWorld(), field.descriptorWorld())
              .toMask();
      field.setMask(std::move(mask));
      return maskImage;
    }

    bool atLeast(double value, double bound)
    {
      return value >= bound; // false for NaN
    }
  } // namespace

  // The similarity starts as NaN, which tells "no run yet" apart from a measured value.
  DemonsImageRegistration::DemonsImageRegistration(SharedImageSet* fixed, SharedImageSet* moving, bool multiImageMode)
    : AbstractImageRegistration(fixed, moving)
    , m_bestSimilarity(std::numeric_limits<double>::quiet_NaN())
    , m_multiImageMode(multiImageMode)
  {
    configureDefaults();
    SharedImage const* movingImage = moving ? moving->get(-1) : nullptr;
    // Must happen before createProgram at the end of the constructor, which reads the dimension of
    // the flow algorithm. Without a moving image 2-D is assumed, and createProgram corrects this
    // once an image is known.
    makeFlowAlgorithm(movingImage && movingImage->img() && movingImage->descriptor().dimension() == 3 ? 3 : 2);

    SharedImage const* fixedImage = fixed ? fixed->get(-1) : nullptr;
    int const maxLevel = fixedImage && fixedImage->img() ? defaultMaxLevel(fixedImage->descriptor().size()) : 5;
    // Both the default and the current value are set, so a new object starts with the level count
    // that suits its fixed image.
    p_maxLevel.setDefaultValue(maxLevel);
    p_maxLevel = maxLevel;
    p_maxLevel.addDeprecatedName("numLevels");
    p_adjustment.setAttribute("values", "Diffeomorphic, Additive, Affine");
    p_gradientType.setAttribute("values", "Reference, Moving, Symmetric");
    p_tolAbs.setAttribute("hidden", "true");
    for (Parameter<int>* count : {&p_maxLevel, &p_halfKernelSize, &p_maxIterations})
      count->setAttribute("min", "1");
    p_minLevel.setAttribute("min", "0");
    for (Parameter<double>* weight : {&p_alpha, &p_damping, &p_tolAbs})
      weight->setAttribute("min", "0");
    p_channelWeights.setAttribute("hidden", "true");
    p_device.setAttribute("values", "CPU, GL");
    p_device.setAttribute("aliases", "GPU=GL"); // every message says GPU
    p_device.setAttribute("devicesOfMode", "CPU, GL");
    registerAction("reset", "Reset",
                   [this]
                   {
                     reset();
                     return static_cast<int>(Success);
                   });

    createProgram();
  }

  DemonsImageRegistration::~DemonsImageRegistration() = default;

  // Replaces the whole flow algorithm, so the two limits are set again each time. The CPU
  // iteration does not use the object itself but is given the same two limits, which keeps both
  // devices alike.
  void DemonsImageRegistration::makeFlowAlgorithm(int dimension)
  {
    m_flowAlgorithm = std::make_unique<VectorFieldFlowAlgorithm>(dimension);
    m_flowAlgorithm->p_maxSquarings = 10;
    m_flowAlgorithm->p_maxScaledDisplacement = 0.1;
  }

  // Takes two levels less than the base-2 logarithm of the longest side, and at least one. A side
  // of 256 gives 8 - 2 = 6 levels, 100 gives 6 - 2 = 4, 16 gives 2, and 8 or less gives 1. The
  // lower bound of 1 on the size keeps the logarithm away from zero.
  int DemonsImageRegistration::defaultMaxLevel(Eigen::Vector3i const& fixedSize)
  {
    int const largest = std::max(1, fixedSize.maxCoeff());
    int const log2 = static_cast<int>(std::floor(std::log2(static_cast<double>(largest))));
    return log2 > 3 ? log2 - 2 : 1;
  }

  bool DemonsImageRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    return ParametricDeformableRegistration::createCompatible<GlDenseDeformation, DemonsImageRegistration>(data,
                                                                                                           algorithm);
  }

  void DemonsImageRegistration::configure(Properties const* properties)
  {
    if (properties)
      Configurable::configure(properties);
  }

  void DemonsImageRegistration::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    Configurable::configuration(properties);
    // A front end that chooses the device says where the levels go before the run, rather than claim the CPU.
    if (std::optional<std::string> const reason = cpuFallback())
      properties->setParamAttribute(p_device.key(), "cpuFallback", *reason);
  }

  // Returns the reason why the CPU could not take the current image pair, or nothing if it can or
  // if an image is absent.
  std::optional<std::string> DemonsImageRegistration::cpuFallback() const
  {
    SharedImage* const fixed = image1() ? image1()->get(-1) : nullptr;
    SharedImage* const moving = image2() ? image2()->get(-1) : nullptr;
    if (!fixed || !moving)
      return std::nullopt;
    // Only the adjustment is filled in; the other settings keep their defaults. The answer is
    // therefore a forecast, and runMultiChannelRegistration asks again for each level with the
    // full settings and the level images.
    DemonsLevelIteration::Settings settings;
    settings.adjustment = p_adjustment;
    return DemonsLevelIterationCpu::unsupported(settings, {fixed}, {moving});
  }

  void DemonsImageRegistration::sayLevelRunsOnGpu(std::string const& reason)
  {
    // Several levels tend to fall back for the same reason, so each distinct reason is logged once
    // per run; compute clears the list.
    if (std::find(m_gpuLevelReasonsSaid.begin(), m_gpuLevelReasonsSaid.end(), reason) != m_gpuLevelReasonsSaid.end())
      return;
    m_gpuLevelReasonsSaid.push_back(reason);
    Log::write(Log::Info, g_demonsCategory, "The levels that the CPU iteration cannot take run on the GPU: {}", reason);
  }

  // Brings the shader and the flow algorithm in line with the dimension of the moving image and
  // tells whether a shader is ready. It can be called repeatedly: a shader that already fits is
  // kept. Without moving image data, the answer is just whether an earlier shader exists.
  bool DemonsImageRegistration::createProgram()
  {
    SharedImageSet const* moving = image2();
    SharedImage const* image = moving ? moving->get(-1) : nullptr;
    if (!image || !image->img())
      return static_cast<bool>(m_program);
    int const dimension = image->descriptor().dimension() == 3 ? 3 : 2;
    // A flow algorithm for 2-D fields integrates in their plane only: it must follow the moving dimension too.
    if (m_flowAlgorithm->dimension() != dimension)
      makeFlowAlgorithm(dimension);
    // A program compiled for the other dimension samples its textures with the wrong sampler type.
    if (m_program && m_programDimension == dimension)
      return true;
    // Dropped before the context test, so that a failure from here on leaves no shader of the
    // wrong dimension behind.
    m_program.reset();
    // Without a context nothing can be built yet: `compute` tries again and reports "Shader not available".
    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Debug, g_demonsCategory, "Demons shader not built: no current OpenGL context");
      return false;
    }
    try
    {
      auto program = std::make_unique<GL::ImageProgram>(
          "TarvonixReg/DemonsReg.frag", GL::ImageProgram::genericSamplerDefine(dimension), false,
          GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
      // Thrown so that a failed build and an exception from the constructor end in the same
      // handler. The member is assigned only after this test.
      if (!program->isValid())
        throw std::runtime_error("the program does not build");
      m_program = std::move(program);
      m_programDimension = dimension;
      return true;
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Error, g_demonsCategory, "Couldn't compile demons shader");
      Log::write(Log::Debug, g_demonsCategory, "Demons shader: {}", e.what());
      return false;
    }
  }

  // Besides storing the set, makes sure that its image carries a dense deformation, which compute
  // relies on. An existing dense one is kept, so a further run continues from it; another kind is
  // converted, and an image without one gets a new field on its own grid.
  void DemonsImageRegistration::setImage2(SharedImageSet* moving)
  {
    AbstractImageRegistration::setImage2(moving);
    if (!moving)
      return;
    createProgram();
    int const index = deformationFrame();
    SharedImage* image = moving->get(index);
    if (!image || !image->img())
      return;
    // The cast gives null both for no deformation and for one of another kind; the test after it
    // tells these two apart.
    Deformation* current = image->deformation();
    if (dynamic_cast<GlDenseDeformation*>(current))
      return;
    if (current)
    {
      Log::write(Log::Debug, g_demonsCategory, "Initializing from existing deformation of moving image");
      moving->setDeformation(GlDenseDeformation::createFrom(*current, *image), index);
      return;
    }
    moving->setDeformation(GlDenseDeformation::onGridOf(*image), index);
  }

  // Sets the same moving set once more, purely for the side effect of creating the dense
  // deformation if it is missing. Nothing is created while the fixed image has a deformation of
  // its own.
  void DemonsImageRegistration::initializeTransformationModel()
  {
    if (complainAboutDeformationOnFixedImage())
      return;
    setImage2(image2());
  }

  void DemonsImageRegistration::reset()
  {
    // Resets the existing object in place, so whoever shares this deformation sees the identity
    // too.
    if (std::shared_ptr<GlDenseDeformation> const current = deformation())
      current->setIdentity();
  }

  // Null if there is no moving set or if its deformation is not a dense one; compute treats both
  // as a missing deformation.
  std::shared_ptr<GlDenseDeformation> DemonsImageRegistration::deformation() const
  {
    SharedImageSet const* moving = image2();
    return moving ? std::dynamic_pointer_cast<GlDenseDeformation>(moving->sharedDeformation(deformationFrame()))
                  : nullptr;
  }

  void DemonsImageRegistration::runRegistration(SharedImage* fixed, SharedImage* moving, Progress* progress,
                                                bool isFinestLevel)
  {
    runMultiChannelRegistration({fixed}, {moving}, progress, isFinestLevel);
  }

  // Runs one pyramid level. The parameters are copied into a settings object first, so both
  // devices work from the same values. If the CPU is chosen but cannot take this level, control
  // falls through to the GPU part below.
  void DemonsImageRegistration::runMultiChannelRegistration(std::vector<SharedImage*> const& fixed,
                                                            std::vector<SharedImage*> const& moving, Progress* progress,
                                                            bool isFinestLevel)
  {
    DemonsLevelIteration::Settings settings;
    settings.halfKernelSize = p_halfKernelSize;
    settings.alpha = p_alpha;
    settings.adjustment = p_adjustment;
    settings.gradientType = p_gradientType;
    settings.maxIterations = p_maxIterations;
    settings.restrictToInputs = p_restrictToInputs;
    settings.damping = p_damping;
    settings.useAdam = p_useAdamOptimizer;
    settings.tolAbs = p_tolAbs;
    settings.verbose = p_verbose;
    settings.noSmoothingFinalStep = p_noSmoothingFinalStep;
    settings.channelWeights = p_channelWeights;
    // validInputs rejects a skip below 1 only for the affine adjustment, so for the other
    // adjustments the value is raised to 1 here.
    settings.affineSkip = std::max(1, static_cast<int>(p_affineSkip));
    if (p_device == kDeviceCpu)
    {
      std::optional<std::string> const unsupported = DemonsLevelIterationCpu::unsupported(settings, fixed, moving);
      if (!unsupported)
      {
        recordLevelDevice(kDeviceCpu);
        DemonsLevelIterationCpu iteration(settings, m_flowAlgorithm->p_maxSquarings,
                                          m_flowAlgorithm->p_maxScaledDisplacement);
        std::optional<double> const similarity = iteration.run(fixed, moving, progress, isFinestLevel);
        // Only the finest level can report the iteration limit; coarser levels that stop there are
        // passed over silently.
        recordLevel(similarity, isFinestLevel && iteration.stoppedAtIterationLimit(), settings.maxIterations);
        return;
      }
      sayLevelRunsOnGpu(*unsupported);
    }
    if (!m_program)
    {
      Log::write(Log::Error, g_demonsCategory, "Shader not available");
      return;
    }
    recordLevelDevice(kDeviceGl);
    DemonsLevelIteration iteration(*m_program, *m_flowAlgorithm, settings);
    std::optional<double> const similarity = iteration.run(fixed, moving, progress, isFinestLevel);
    recordLevel(similarity, isFinestLevel && iteration.stoppedAtIterationLimit(), settings.maxIterations);
    // Accumulated over the levels, so a failure on a coarse level is still known after finer
    // levels have succeeded.
    m_levelFailedOnGpu = m_levelFailedOnGpu || iteration.failedOnGpu();
  }

  bool DemonsImageRegistration::finiteFinalSimilarity(double similarity)
  {
    if (std::isfinite(similarity))
      return true;
    Log::write(Log::Error, g_demonsCategory,
               "The final similarity is not a finite number ({}): the images could not be compared", similarity);
    return false;
  }

  void DemonsImageRegistration::recordLevel(std::optional<double> similarity, bool finestAtLimit, int maxIterations)
  {
    // A level without a similarity leaves the earlier value standing, so the member ends with that
    // of the last level that reported one.
    if (similarity)
      m_bestSimilarity = *similarity;
    if (finestAtLimit)
      m_limitReached = fmt::format("the finest level stopped at the limit of {} iteration{}", maxIterations,
                                   maxIterations == 1 ? "" : "s");
  }

  // Returns a message for the first parameter out of range, or an empty string if all of them fit.
  // A value of 0 for `p_maxLevel`, for example, is reported as 0 with "at least 1" allowed.
  std::string DemonsImageRegistration::parameterOutOfRange() const
  {
    // In the order of the tree; each bound is the parameter's "min" attribute as well.
    std::pair<Parameter<int> const*, int> const counts[] = {
        {&p_minLevel, 0}, {&p_maxLevel, 1}, {&p_halfKernelSize, 1}, {&p_maxIterations, 1}};
    for (auto const& [parameter, bound] : counts)
      if (parameter->value() < bound)
        return fmt::format("{} is {}, allowed: at least {}", parameter->key(), parameter->value(), bound);
    // Tested through atLeast because `value < 0.0` is false for NaN and would let it pass.
    for (Parameter<double> const* parameter : {&p_alpha, &p_damping, &p_tolAbs})
      if (!atLeast(parameter->value(), 0.0))
        return fmt::format("{} is {}, allowed: at least 0", parameter->key(), parameter->value());
    return {};
  }

  bool DemonsImageRegistration::validInputs(GlDenseDeformation const& deformation)
  {
    if (int const dimension = deformation.dimension(); dimension != 2 && dimension != 3)
    {
      Log::write(Log::Error, g_demonsCategory, "Invalid dimension of deformation (is not 2 or 3)");
      return false;
    }
    if (complainAboutDeformationOnFixedImage())
      return false;
    if (p_adjustment == Affine && p_affineSkip < 1)
    {
      Log::write(Log::Error, g_demonsCategory, "Invalid value of affine skip specified");
      return false;
    }
    if (std::string const outOfRange = parameterOutOfRange(); !outOfRange.empty())
    {
      Log::write(Log::Error, g_demonsCategory, "Invalid parameters specified: {}", outOfRange);
      return false;
    }
    return true;
  }

  void DemonsImageRegistration::compute()
  {
    // Failure is assumed from the start, so each early return below reports an error without
    // setting it again. Success is set only at the very end of registerLevels.
    setStatus(Error);
    m_limitReached.clear();
    m_levelDevices.clear();
    m_gpuLevelReasonsSaid.clear();
    std::shared_ptr<GlDenseDeformation> const current = deformation();
    if (!image1() || !image2() || image1()->empty() || image2()->empty())
    {
      Log::write(Log::Error, g_demonsCategory, "The fixed and the moving image set must each hold an image");
      return;
    }
    // Tried again here because the constructor may have run without a current OpenGL context. The
    // shader is required even if the CPU is chosen, since a level may still fall back to the GPU.
    if (!createProgram())
    {
      Log::write(Log::Error, g_demonsCategory, "Shader not available");
      return;
    }
    if (!current)
    {
      std::string const name = image2() ? image2()->name() : std::string("The moving image");
      Log::write(Log::Error, g_demonsCategory, "{} is missing a dense deformation, registration aborted.", name);
      return;
    }
    if (!validInputs(*current))
      return;
    try
    {
      registerLevels(current);
    }
    catch (std::exception const& e)
    {
      // By the time this handler runs, unwinding has destroyed the guard in registerLevels, so the
      // moving side holds its own deformation again.
      Log::write(Log::Error, g_demonsCategory, "Registration failed: {}", e.what());
      setStatus(Error);
    }
  }

  void DemonsImageRegistration::registerLevels(std::shared_ptr<GlDenseDeformation> const& deformation)
  {
    SharedImageSet& fixedSet = *image1();
    SharedImageSet& movingSet = *image2();
    if (!m_multiImageMode && (fixedSet.size() > 1 || movingSet.size() > 1))
      Log::write(Log::Warning, g_demonsCategory,
                 "Multiple images passed in as fixed and/or moving, but only first image will be used.");

    // Images registered whole go through as a single channel, and their channel counts are then
    // not compared.
    bool const whole = !m_multiImageMode && registersFocusedImagesWhole();
    int const channels = whole ? 1 : channelCount(fixedSet, m_multiImageMode);
    if (!whole && channels != channelCount(movingSet, m_multiImageMode))
    {
      Log::write(Log::Error, g_demonsCategory, "Mismatching number of channels between fixed and moving images");
      return;
    }
    if (channels < 1)
    {
      Log::write(Log::Error, g_demonsCategory, "The fixed and moving images have no channels to register");
      return;
    }
    ChannelImages fixedChannels = channelImagesOf(fixedSet, channels, m_multiImageMode);
    ChannelImages movingChannels = channelImagesOf(movingSet, channels, m_multiImageMode);
    // Catches a failed split, which returns an empty list, before the images are indexed by
    // channel.
    if (static_cast<int>(fixedChannels.images.size()) != channels ||
        static_cast<int>(movingChannels.images.size()) != channels)
    {
      Log::write(Log::Error, g_demonsCategory, "The channels of the fixed or moving image could not be separated");
      return;
    }
    if (std::string const reason = DenseInputCheck::prepare(fixedChannels.images, movingChannels.images, *deformation,
                                                            intensityScaling(), m_multiImageMode);
        !reason.empty())
    {
      Log::write(Log::Error, g_demonsCategory, "{}", reason);
      return;
    }
    // Must come before the first change to the moving side, so that the early returns below also
    // restore it.
    MovingSideRestorer const restorer(movingSet, deformationFrame(), deformation, movingChannels.images);
    if (channels > 1)
    {
      for (auto const& image : movingChannels.images)
        image->setDeformation(deformation);
      if (!consistentMasks(fixedChannels.images))
      {
        Log::write(Log::Error, g_demonsCategory, "Masks on the fixed image channels are not consistent.");
        return;
      }
      if (!consistentMasks(movingChannels.images))
      {
        Log::write(Log::Error, g_demonsCategory, "Masks on the moving image channels are not consistent.");
        return;
      }
    }

    ImagePyramid displacementPyramid(deformation->sharedDisplacementField(), false, false, true);
    SharedImage& firstFixed = *fixedChannels.images.front();
    std::shared_ptr<SharedImage> fieldMaskImage;
    if (firstFixed.mask())
    {
      // The mask is put in place before createLevels, so the coarser levels are built from a field
      // that already has it. The mask image is held in a local variable because the field's mask
      // depends on it throughout the run.
      displacementPyramid.setMasked(true);
      fieldMaskImage = maskDisplacementField(firstFixed, deformation->displacementField());
    }

    int const maxLevel = p_maxLevel;
    int levels = displacementPyramid.createLevels(maxLevel);
    std::vector<std::unique_ptr<ImagePyramid>> fixedPyramids;
    std::vector<std::unique_ptr<ImagePyramid>> movingPyramids;
    for (int k = 0; k < channels; ++k)
    {
      for (auto [images, pyramids] : {std::pair{&fixedChannels, &fixedPyramids}, {&movingChannels, &movingPyramids}})
      {
        pyramids->push_back(std::make_unique<ImagePyramid>(images->images[k], false, false, true));
        // Every pyramid must reach the coarsest level registered, not only the fixed ones.
        levels = std::min(levels, pyramids->back()->createLevels(maxLevel));
      }
    }
    if (levels < 1)
    {
      Log::write(Log::Error, g_demonsCategory, "The image pyramids could not be made");
      return;
    }
    if (levels != maxLevel)
      Log::write(Log::Info, g_demonsCategory, "Minimum image size reached, using {} instead of {} levels", levels,
                 maxLevel);
    // Levels count from 1, the full resolution. The requested minimum is limited to the range from
    // 1 to the levels that exist: 0 becomes 1, and a minimum of 6 with only 4 levels available
    // becomes 4, so at least one level is registered.
    int const finest = std::min(levels, std::max(1, std::min<int>(p_minLevel, maxLevel)));

    m_bestSimilarity = 0.0;
    m_levelFailedOnGpu = false;
    // One step per level registered, refined by the iterations of the level (their own task), and all of them done
    // when the levels are. Opened once the inputs passed their checks: a refused run shows no bar.
    int const registered = levels - finest + 1;
    std::unique_ptr<Progress::Task> const task =
        m_progress ? m_progress->addTask(registered, "Registering...") : nullptr;
    if (task)
      task->setCancelable(true);

    // Runs from the coarsest level down to the finest one wanted. With 5 levels and a finest of 2
    // it visits 5, 4, 3 and 2, shown as 1 of 4 to 4 of 4. Pyramid indices start at 0, hence the
    // `level - 1`.
    for (int level = levels; level >= finest; --level)
    {
      if (task)
      {
        task->setDescription(fmt::format("Registering level {} of {}...", levels - level + 1, registered));
        task->setCurrentStep(levels - level);
      }
      std::vector<SharedImage*> fixedLevel;
      std::vector<SharedImage*> movingLevel;
      for (int k = 0; k < channels; ++k)
      {
        fixedLevel.push_back(fixedPyramids[k]->level(level - 1));
        movingLevel.push_back(movingPyramids[k]->level(level - 1));
      }
      // The level deformation works on the pyramid's own level image, so its result is the level's content.
      auto levelDeformation = std::make_shared<GlDenseDeformation>(displacementPyramid.sharedLevel(level - 1));
      // The level images and the moving set all share this one deformation, so a level's updates
      // are visible through each of them. The guard puts D back at the end.
      for (SharedImage* image : movingLevel)
        image->setDeformation(levelDeformation);
      movingSet.setDeformation(levelDeformation, deformationFrame());

      if (channels == 1)
        runRegistration(fixedLevel.front(), movingLevel.front(), m_progress, level == finest);
      else
        runMultiChannelRegistration(fixedLevel, movingLevel, m_progress, level == finest);

      // Hands the refined field to the next finer level as its starting point. Level 1 is index 0
      // and has nothing finer to pass it to.
      if (level > 1)
        displacementPyramid.propagateUp(level - 1);
    }
    // Carries the result through the levels that were skipped. With a finest level of 3, the loop
    // above ends by filling index 1, and this one takes it on to index 0; with 1 or 2 there is
    // nothing left to do.
    for (int k = finest - 2; k >= 1; --k)
      displacementPyramid.propagateUp(k);

    // Written before the two checks below, so a run that fails at either of them has already
    // changed D.
    deformation->setDisplacement(*displacementPyramid.level(0));
    if (task)
      task->setCurrentStep(registered);
    // Refused level inputs are logged and skipped; a GPU pass that failed leaves a field nobody should trust.
    if (m_levelFailedOnGpu)
    {
      Log::write(Log::Error, g_demonsCategory,
                 "A pyramid level failed on the GPU; the displacement field is incomplete");
      return;
    }
    if (!finiteFinalSimilarity(m_bestSimilarity))
      return;
    setStatus(Success);
  }
} // namespace Tarvonix
