// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ImageRegistration.h"

#include "Reg/core/AbstractImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/measures/LC2Preprocessing.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/MemoryInfo.h"
#include "TarvonixLib/algorithms/AlgorithmUtils.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/processing/BasicImageProcessing.h"
#include "TarvonixLib/processing/ImageResamplingAlgorithm.h"
#include "TarvonixLib/processing/MorphologicalOperationsAlgorithm.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Tarvonix
{
  namespace
  {
    // Registers two image sets by preparing copies of them and running an inner registration
    // object, made by a registry factory for the chosen model, on the result. compute() calls
    // computePreprocessing(), ties each copy's pose and deformation to its input, points the inner
    // object at the prepared images, runs it and points it back at the inputs. The order image 1,
    // image 2 stays fixed, while m_image2IsMoving decides the roles; changing roles or model goes
    // through setTransformationModel(), which rebuilds the inner object. Each model's last
    // configuration is kept, so switching away and back restores it.
    constexpr char const* kImage2IsMoving = "image2IsMoving";
    constexpr char const* kVerbose = "verbose";
    constexpr char const* kMode = "Mode";
    constexpr char const* kOptions = "preprocessingOptions";
    constexpr char const* kMaxVram = "maxVRAM";
    constexpr char const* kTargetRelSpacing = "targetRelSpacing";

    // Size of the image at index -1, the current one. A missing set or image gives zeros, which
    // restrictMemory() takes as nothing to do and which the cache key stores like any other size.
    Eigen::Vector3i currentDimensions(SharedImageSet const* set)
    {
      SharedImage const* image = set ? set->get(-1) : nullptr;
      return image ? image->descriptor().size() : Eigen::Vector3i::Zero();
    }

    /// Whether `last` still refers to the image `now` refers to (an expired one never matches, whatever address
    /// a new image got).
    bool sameImage(std::weak_ptr<SharedImage> const& now, std::weak_ptr<SharedImage> const& last)
    {
      std::shared_ptr<SharedImage> const image = last.lock();
      return image && image == now.lock();
    }

    // A null set counts as not ultrasound. The answer steers the automatic mask, the choice of the
    // image to filter and the linear model's reference.
    bool isUltrasound(SharedImageSet const* set)
    {
      return set && set->modality() == Data::Ultrasound;
    }

    /// The bits of "preprocessingOptions" and their names.
    constexpr std::pair<int, char const*> kBits[] = {
        {ImageRegistration::RestrictMemory, "restrict memory"}, {ImageRegistration::AdjustSpacing, "adjust spacing"},
        {ImageRegistration::NoFiltering, "no LC2 filter"},      {ImageRegistration::Caching, "caching"},
        {ImageRegistration::Normalization, "normalization"},
    };

    /// Every bit of "preprocessingOptions" by name, as the attribute "flags" lists them: "restrict memory=1, …", so
    /// that a front end may take the names.
    std::string optionsFlags()
    {
      std::string text;
      for (auto const& [bit, name] : kBits)
        text += fmt::format("{}{}={}", text.empty() ? "" : ", ", name, bit);
      return text;
    }

    /// The bits of "preprocessingOptions" in words, for readers of a configuration: 17 is "restrict memory (1),
    /// caching (16)".
    std::string optionsMeaning(int options)
    {
      std::string text;
      int known = 0;
      for (auto const& [bit, name] : kBits)
      {
        known |= bit;
        if (options & bit)
          text += fmt::format("{}{} ({})", text.empty() ? "" : ", ", name, bit);
      }
      // Bits that no name covers are reported together as one number, so a stray value shows in
      // the text instead of vanishing.
      if (int const unknown = options & ~known)
        text += fmt::format("{}unused bits ({})", text.empty() ? "" : ", ", unknown);
      return text.empty() ? "none" : text;
    }

    // `set` must not be null, since only an empty name leads to the fallback.
    std::string displayName(SharedImageSet const* set, char const* fallback)
    {
      return set->name().empty() ? std::string(fallback) : set->name();
    }
  } // namespace

  /// The image of one input during preprocessing: the input itself until a step makes a copy, which later steps
  /// change in place or replace.
  struct ImageRegistration::WorkingImage
  {
    // Not owned. Resampling, filtering and normalization leave its pixels alone, because each
    // makes a new image while no copy exists.
    SharedImageSet* input;
    std::unique_ptr<SharedImageSet> copy;

    SharedImageSet* get() const { return copy ? copy.get() : input; }
    // True until a step has made a copy. resample() and normalize() pass this on as their "create
    // new" choice: the first step to touch an image allocates, later ones work in place on the
    // copy.
    bool isInput() const { return !copy; }
    /// Makes `image` the working image; a replaced intermediate copy is deleted.
    void replace(std::unique_ptr<SharedImageSet> image) { copy = std::move(image); }
  };

  // ---------------------------------------------------------------------------------------------------------------
  // Model registry

  std::map<ImageRegistration::TransformationModel, ImageRegistration::Factory>& ImageRegistration::factories()
  {
    // Built on first use, so models can be registered from static initialisers in other source
    // files whatever order those run in. The map is sorted by model value, which also fixes the
    // order of the listed names.
    static std::map<TransformationModel, Factory> registry;
    return registry;
  }

  // The first registration of a model wins: a second one for the same value is refused with an
  // error line and leaves the existing name, creator and test untouched. To replace a model,
  // unregister it first.
  bool ImageRegistration::registerTransformationModel(TransformationModel model, std::string const& name,
                                                      Creator creator, CompatibilityTest compatible)
  {
    auto& registry = factories();
    if (registry.contains(model))
    {
      Log::write(Log::Error, "", "There is already a registration registered for this TransformationModel!");
      return false;
    }
    registry.emplace(model, Factory{name, std::move(creator), std::move(compatible)});
    return true;
  }

  DataList ImageRegistration::pairList(SharedImageSet* fixed, SharedImageSet* moving)
  {
    return DataList{fixed, moving};
  }

  // Returns false when the model was not registered. Inner objects already created stay alive, as
  // they are owned by their ImageRegistration and not by the registry.
  bool ImageRegistration::unregisterTransformationModel(TransformationModel model)
  {
    return factories().erase(model) > 0;
  }

  std::vector<ImageRegistration::TransformationModel> ImageRegistration::registeredTransformationModels()
  {
    std::vector<TransformationModel> models;
    for (auto const& entry : factories())
      models.push_back(entry.first);
    return models;
  }

  // Empty for an unregistered model. The name doubles as the value of "Mode" and as the name of
  // the model's sub-block in a configuration, so renaming a model changes what stored
  // configurations match.
  std::string ImageRegistration::transformationModelName(TransformationModel model)
  {
    auto const it = factories().find(model);
    return it == factories().end() ? std::string() : it->second.name;
  }

  // A model registered without a test counts as incompatible, just like an unregistered one.
  // setTransformationModel() does not ask this test; of the models named in a configuration, only
  // Gated4D is checked.
  bool ImageRegistration::isTransformationModelCompatible(TransformationModel model, SharedImageSet* fixed,
                                                          SharedImageSet* moving)
  {
    auto const it = factories().find(model);
    return it != factories().end() && it->second.compatible && it->second.compatible(fixed, moving);
  }

  // ---------------------------------------------------------------------------------------------------------------
  // Construction, roles and models

  ImageRegistration::ImageRegistration(SharedImageSet* image1, SharedImageSet* image2, TransformationModel model,
                                       bool image2IsMoving)
    : m_image1(image1)
    , m_image2(image2)
    , m_image2IsMoving(image2IsMoving)
  {
    // Both image pointers are dereferenced on the way (applyModalityDefaults() reads their
    // modalities), so neither input may be null. This throws when Linear is needed but not
    // registered.
    setTransformationModel(model);
    m_options = defaultPreprocessingOptions();
    m_cacheKey = CacheKey{};
    queryMaximumMemory();
  }

  ImageRegistration::~ImageRegistration()
  {
    // Disconnected first, so that tearing down the copies below cannot call deformationChanged()
    // on a half-destroyed object.
    for (SignalConnection& connection : m_copyConnections)
      connection.disconnect();
    // Links before copies: a link must not outlive a member it passes poses to.
    m_link1.reset();
    m_link2.reset();
    m_image1Preprocessed.reset();
    m_image2Preprocessed.reset();
    m_registration.reset();
  }

  // The tiers are tried from the largest down and the first match wins, in megabytes. A device
  // with 8 GiB of video memory gets 2048 beside 16 GiB of system memory but 1024 beside 8 GiB;
  // with 2 GiB of video memory the system memory no longer matters and the result is 768.
  int ImageRegistration::memoryBudgetForDevice(long long videoGiB, long long systemGiB)
  {
    if (systemGiB >= 16 && videoGiB >= 8)
      return 2048;
    if (systemGiB >= 8 && videoGiB >= 4)
      return 1024;
    if (videoGiB >= 2)
      return 768;
    return 512;
  }

  void ImageRegistration::queryMaximumMemory()
  {
    // Zero means no answer: without an available context, or after an exception, it stays zero and
    // the limit falls back to 512 MB, the lowest tier.
    int budget = 0;
    try
    {
      GL::ContextManager& manager = GL::ContextManager::get();
      if (manager.isAvailable())
      {
        manager.runWithOpenGL(
            [&budget]
            {
              GL::MemoryInfo const info = GL::memoryInfo();
              budget = memoryBudgetForDevice(GL::MemoryInfo::toGiB(info.totalVideoKiB),
                                             GL::MemoryInfo::toGiB(info.systemKiB));
            },
            false);
      }
    }
    catch (std::exception const& e)
    {
      Log::write(Log::Debug, "", "Video memory query failed: {}", e.what());
    }
    m_maxMemoryMb = budget > 0 ? budget : 512;
  }

  // With a null `algorithm` this is only the test whether the data fit. Otherwise the caller
  // receives ownership of a linear registration in which the first image is fixed and the second
  // moving.
  bool ImageRegistration::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() < 2 || data.size() > 4)
      return false;
    // Volumes, or 2-D images when the list holds no volume; every item must be one of them.
    std::vector<SharedImageSet*> const sets = data.getImages(Data::Image3D);
    // getImages() returns just the items of the matching kind, so a smaller count means the list
    // holds something else as well, such as a 2-D image next to volumes.
    if (static_cast<int>(sets.size()) != data.size())
      return false;
    if (algorithm)
    {
      auto registration = std::make_unique<ImageRegistration>(sets[0], sets[1], Linear, true);
      // The third image weights the first input and the fourth the second. With three images the
      // second weight is null, and a model that is not parametric ignores both.
      if (sets.size() > 2)
        if (ParametricImageRegistration* parametric = registration->parametric())
          parametric->setWeights(sets[2]->get(-1), sets.size() > 3 ? sets[3]->get(-1) : nullptr);
      *algorithm = registration.release();
    }
    return true;
  }

  std::string ImageRegistration::inputDescription()
  {
    return "two single images of one kind (volumes, or 2-D images when none is a volume): fixed, then moving, "
           "optionally followed by a weight image for each";
  }

  void ImageRegistration::setTransformationModel(TransformationModel model)
  {
    // Nothing is rebuilt when the model and both roles are unchanged, so settings made on the
    // inner object survive. After a role swap the model is the same, but image1() no longer equals
    // fixed(), and the rebuild goes ahead.
    if (model == m_model && m_registration && m_registration->image1() == fixed() &&
        m_registration->image2() == moving())
      return;

    auto const it = factories().find(model);
    if (it == factories().end())
    {
      // Linear is the fallback for unknown models, so its own absence has to throw; otherwise the
      // call below would recurse without end.
      if (model == Linear)
        throw std::runtime_error("Failed to create default transformation model");
      Log::write(Log::Debug, "", "Unkown transformation model");
      setTransformationModel(Linear);
      return;
    }

    if (m_registration)
    {
      // Saved under the outgoing model, which is why m_model may change only further down. The
      // block is emptied before it is refilled, so that keys written by an earlier save do not
      // linger.
      std::unique_ptr<Properties>& stored = m_modelConfigurations[m_model];
      if (!stored)
        stored = std::make_unique<Properties>();
      *stored = Properties();
      m_registration->configuration(stored.get());
      m_registration.reset();
    }

    m_model = model;
    m_registration.reset(it->second.creator(fixed(), moving()));
    m_registration->initializeTransformationModel();
    m_registration->setProgress(m_progress);
    // The callback captures `this`, so the object must stay at its address while the inner
    // registration lives. The inner one is owned here and destroyed first.
    if (ParametricImageRegistration* registration = parametric())
      registration->setMeasuredImagesForecast([this](int mode) { return measuredImagesForecast(mode); });

    // The order sets the precedence: modality defaults come first, the model's saved configuration
    // overwrites them, and the model overrides have the last word. Swapping the first two would
    // discard a measure the user had chosen earlier.
    applyModalityDefaults();
    if (auto const storedIt = m_modelConfigurations.find(model);
        storedIt != m_modelConfigurations.end() && storedIt->second)
      m_registration->configure(storedIt->second.get());
    applyModelOverrides();
  }

  // Chooses a measure only when both modalities are known and differ. CT with MRI, in either
  // order, gets MI, and other pairs such as ultrasound with MRI get LC2. Images of one modality
  // keep the inner object's own default.
  void ImageRegistration::applyModalityDefaults()
  {
    Data::Modality const modality1 = m_image1->modality();
    Data::Modality const modality2 = m_image2->modality();
    if (modality1 == Data::NoModality || modality2 == Data::NoModality || modality1 == modality2)
      return;
    if (ParametricImageRegistration* registration = parametric())
    {
      bool const ctAndMr =
          (modality1 == Data::CT && modality2 == Data::MRI) || (modality1 == Data::MRI && modality2 == Data::CT);
      SimilarityMeasureFactory& factory = registration->similarityMeasureFactory();
      factory.setMode(ctAndMr ? SimilarityMeasureFactory::MI : SimilarityMeasureFactory::LC2);
      // Set in both directions, so a setting left by the inner object's construction does not
      // survive: on for a measure that runs on the CPU, off for the GPU.
      registration->setPreApplyTransformation(factory.device() == Device::CPU);
    }
    else if (m_registration && m_registration->localSimilarity() >= 0)
      m_registration->setLocalSimilarity(1);
  }

  // Runs at the end of setTransformationModel(). configure() applies the model's own sub-block
  // after that call, so values given there explicitly still replace what is set here.
  void ImageRegistration::applyModelOverrides()
  {
    ParametricImageRegistration* registration = parametric();
    if (!registration)
      return;
    SimilarityMeasureFactory::Mode const mode = registration->similarityMeasureFactory().mode();
    if (m_model == FFD && (mode == SimilarityMeasureFactory::LNCC || mode == SimilarityMeasureFactory::LC2))
      registration->setPreApplyTransformation(true);
    // Applies when image 2 alone is ultrasound, whichever of the two is moving. With ultrasound as
    // image 1, or as both, the reference stays as it was.
    if (m_model == Linear && !isUltrasound(m_image1) && isUltrasound(m_image2) && registration->reference() != m_image2)
    {
      if (m_verbose)
        Log::write(Log::Info, "", "Switching reference to Ultrasound");
      registration->setReference(m_image2);
    }
  }

  // Predicts the format of the two images a measure of this mode would get, reference first,
  // without preprocessing anything. For a mode that needs the LC2 filter, the filtered image
  // becomes two float channels; normalization makes both images float. Dimensions are those of the
  // inputs: reductions by the memory limit or the spacing step are not counted.
  std::pair<ImageDescriptor, ImageDescriptor> ImageRegistration::measuredImagesForecast(int mode) const
  {
    ParametricImageRegistration const* registration = parametric();
    if (!registration)
      return {};
    bool const filtering =
        !(m_options & NoFiltering) && ParametricImageRegistration::requiredPreprocessingFilter(mode) == 1;
    // Must pick the same image as computePreprocessing() does for its filter step, or the forecast
    // would describe the wrong one: image 2 when image 1 is ultrasound, image 1 otherwise.
    SharedImageSet const* const filtered = isUltrasound(m_image1) ? m_image2 : m_image1;
    auto const describe = [&](SharedImageSet const* set)
    {
      ImageDescriptor descriptor = set && set->get(-1) ? set->get(-1)->descriptor() : ImageDescriptor();
      if (filtering && set == filtered)
      {
        descriptor.channels = 2;
        descriptor.pixelType = PixelType::Float;
      }
      if (m_options & Normalization)
        descriptor.pixelType = PixelType::Float;
      return descriptor;
    };
    SharedImageSet const* const reference = registration->reference();
    return {describe(reference), describe(reference == fixed() ? moving() : fixed())};
  }

  // Null when the inner registration is not parametric or does not exist. The pointer dies with
  // the inner object, so fetch it again after anything that may call setTransformationModel().
  ParametricImageRegistration* ImageRegistration::parametric()
  {
    return dynamic_cast<ParametricImageRegistration*>(m_registration.get());
  }

  ParametricImageRegistration const* ImageRegistration::parametric() const
  {
    return dynamic_cast<ParametricImageRegistration const*>(m_registration.get());
  }

  // Ignored without a message for a model that is not parametric; optimizer() returns null in that
  // case.
  void ImageRegistration::setOptimizer(std::shared_ptr<Optimizer> optimizer)
  {
    if (ParametricImageRegistration* registration = parametric())
      registration->setOptimizer(std::move(optimizer));
  }

  std::shared_ptr<Optimizer> ImageRegistration::optimizer() const
  {
    ParametricImageRegistration const* registration = parametric();
    return registration ? registration->optimizer() : nullptr;
  }

  // Accepts one of the two input pointers and turns the other into the fixed image. The inner
  // object is rebuilt for the new roles only if they really changed, through the early exit in
  // setTransformationModel().
  void ImageRegistration::setMoving(SharedImageSet* set)
  {
    if (set != m_image1 && set != m_image2)
    {
      Log::write(Log::Error, "", "Moving image should be one of the two input images");
      return;
    }
    m_image2IsMoving = set == m_image2;
    setTransformationModel(m_model);
  }

  void ImageRegistration::setFixed(SharedImageSet* set)
  {
    if (set != m_image1 && set != m_image2)
    {
      Log::write(Log::Error, "", "Fixed image should be one of the two input images");
      return;
    }
    m_image2IsMoving = set == m_image1;
    setTransformationModel(m_model);
  }

  bool ImageRegistration::isDeformable() const
  {
    return m_registration && m_registration->isDeformable();
  }

  // Not-a-number stands for no value, and any comparison with it is false, so callers have to test
  // for it explicitly.
  double ImageRegistration::bestSimilarityValue() const
  {
    return m_registration ? m_registration->bestSimilarityValue() : std::numeric_limits<double>::quiet_NaN();
  }

  // Non-parametric models report their measure as a local similarity number, 1 for LC2 and 0 for
  // LNCC; parametric ones are asked through their measure factory. The memory limit uses both
  // answers.
  bool ImageRegistration::usesLC2() const
  {
    if (m_registration && m_registration->localSimilarity() == 1)
      return true;
    ParametricImageRegistration const* registration = parametric();
    return registration && registration->similarityMeasureFactory().mode() == SimilarityMeasureFactory::LC2;
  }

  bool ImageRegistration::usesLNCC() const
  {
    if (m_registration && m_registration->localSimilarity() == 0)
      return true;
    ParametricImageRegistration const* registration = parametric();
    return registration && registration->similarityMeasureFactory().mode() == SimilarityMeasureFactory::LNCC;
  }

  void ImageRegistration::setMaximumMemory(int megabytes)
  {
    // The limit has a floor of 64 MB: 10 becomes 64, while 65 is kept as given.
    m_maxMemoryMb = megabytes < 65 ? 64 : megabytes;
  }

  // ---------------------------------------------------------------------------------------------------------------
  // Parameters

  void ImageRegistration::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // Roles are read before the model because creating the inner object needs fixed() and
    // moving(). The old value is kept to notice a swap in a tree that names no model.
    bool const rolesBefore = m_image2IsMoving;
    properties->param(kImage2IsMoving, m_image2IsMoving);
    properties->param(kVerbose, m_verbose);

    std::string mode;
    if (properties->param(kMode, mode))
    {
      auto const match = std::find_if(factories().begin(), factories().end(),
                                      [&mode](auto const& entry) { return entry.second.name == mode; });
      // Gated4D takes two gated sequences: on single images it would run on what it cannot register and report
      // success. (The deformable models' tests also judge the deformation the moving image carries, which a
      // model switch replaces, so they are not asked here.)
      if (match != factories().end() && match->first == Gated4D && match->first != m_model &&
          match->second.compatible && !match->second.compatible(fixed(), moving()))
        Log::write(Log::Error, "",
                   "The model '{}' cannot register these images ({} and {}): it takes two gated image sequences; "
                   "keeping {}",
                   mode, fixed() ? fixed()->name() : std::string("none"),
                   moving() ? moving()->name() : std::string("none"), transformationModelName(m_model));
      else if (match != factories().end())
      {
        // Returns early if this model is already active, and the sub-block below then updates the
        // existing inner object. Otherwise a new object is made first and the sub-block is applied
        // on top of its restored settings.
        setTransformationModel(match->first);
        m_registration->setProgress(m_progress);
        if (Properties const* block = properties->subProperties(match->second.name))
          m_registration->configure(block);
      }
      else
      {
        Log::write(Log::Error, "", "Invalid transformation model: {}. Using Linear instead.", mode);
        setTransformationModel(Linear);
      }
    }
    else if (rolesBefore != m_image2IsMoving)
    {
      // The inner object must see the new roles even when the tree names no model.
      setTransformationModel(m_model);
    }

    // Read whichever branch was taken above. None of these values touch the inner object; they
    // take effect at the next preprocessing, where the cache key notices a change.
    properties->param(kOptions, m_options);
    properties->param(kMaxVram, m_maxMemoryMb);
    properties->param(kTargetRelSpacing, m_targetRelSpacing);
  }

  void ImageRegistration::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    properties->setParam(kImage2IsMoving, m_image2IsMoving, true);
    properties->setParam(kVerbose, m_verbose);
    // The same name is written as the mode and used for the inner object's sub-block below, which
    // is how configure() finds the block again.
    std::string const name = transformationModelName(m_model);
    properties->setParam(kMode, name);
    std::string models;
    for (auto const& [number, factory] : factories())
      models += (models.empty() ? "" : ", ") + factory.name;
    properties->setParamAttribute(kMode, "values", models);
    if (m_registration)
      m_registration->configuration(properties->addSubProperties(name));
    properties->setParam(kOptions, m_options);
    properties->setParamAttribute(kOptions, "meaning", optionsMeaning(m_options));
    properties->setParamAttribute(kOptions, "flags", optionsFlags());
    properties->setParam(kMaxVram, m_maxMemoryMb);
    properties->setParamAttribute(kMaxVram, "min", "1");
    properties->setParam(kTargetRelSpacing, m_targetRelSpacing);
    properties->setParamAttribute(kTargetRelSpacing, "greaterThan", "0");
  }

  // ---------------------------------------------------------------------------------------------------------------
  // Preprocessing

  ImageRegistration::CacheKey ImageRegistration::currentCacheKey() const
  {
    // Collects everything that decides what preprocessing yields. The images are held weakly, so
    // the key does not keep them alive, and the revision numbers expose a change made inside the
    // same image object. The required filter is included because choosing another measure can
    // switch the LC2 step on or off.
    CacheKey key;
    key.options = m_options;
    key.dimensions1 = currentDimensions(m_image1);
    key.dimensions2 = currentDimensions(m_image2);
    key.maxMemoryMb = m_maxMemoryMb;
    key.targetRelSpacing = m_targetRelSpacing;
    key.image2IsMoving = m_image2IsMoving;
    key.filter = m_registration ? m_registration->requiredPreprocessingFilter() : 0;
    key.image1 = m_image1->getShared(-1);
    key.image2 = m_image2->getShared(-1);
    key.revision1 = m_image1->get(-1) ? m_image1->get(-1)->revision() : 0;
    key.revision2 = m_image2->get(-1) ? m_image2->get(-1)->revision() : 0;
    return key;
  }

  bool ImageRegistration::cacheHit() const
  {
    // Both copies have to exist. If one input went through without needing a copy, there is no
    // complete pair to reuse and preprocessing runs again.
    if (!(m_options & Caching) || !m_image1Preprocessed || !m_image2Preprocessed)
      return false;
    CacheKey const now = currentCacheKey();
    CacheKey const& last = m_cacheKey;
    // The memory limit and the spacing ratio count only while their option is on, so changing an
    // unused value keeps the cache. As the options are compared first, testing m_options here
    // speaks for both runs.
    return now.options == last.options && (!(m_options & RestrictMemory) || now.maxMemoryMb == last.maxMemoryMb) &&
           (!(m_options & AdjustSpacing) || now.targetRelSpacing == last.targetRelSpacing) &&
           now.dimensions1 == last.dimensions1 && now.dimensions2 == last.dimensions2 &&
           now.image2IsMoving == last.image2IsMoving && now.filter == last.filter &&
           sameImage(now.image1, last.image1) && sameImage(now.image2, last.image2) &&
           now.revision1 == last.revision1 && now.revision2 == last.revision2;
  }

  // Converts the limit into a voxel count at 4 · factor bytes per voxel and shrinks all axes by
  // one common ratio. With 512 MB and factor 16 that is 8388608 voxels; a 512 x 512 x 64 volume
  // has twice as many, so the ratio is the cube root of 0.5, about 0.794, giving 406 x 406 x 51.
  // Rounding goes to the nearest integer, so the product may end slightly above the limit.
  Eigen::Vector3i ImageRegistration::restrictedDimensions(Eigen::Vector3i const& dimensions, int maxVramMb, int factor)
  {
    double const budget = static_cast<double>(maxVramMb) * 1024.0 * 1024.0 / (4.0 * factor);
    double const w = dimensions.x();
    double const h = dimensions.y();
    double const s = dimensions.z();
    // A single slice spreads the reduction over two axes, hence the square root, and keeps its
    // slice count of 1.
    double const f =
        s == 1 ? std::sqrt(budget) / std::sqrt(w * h) : std::pow(budget, 1.0 / 3.0) / std::pow(w * h * s, 1.0 / 3.0);
    // An image within the limit is returned unchanged and never enlarged; restrictMemory() sees
    // the equal size and skips resampling.
    if (f >= 1.0)
      return dimensions;
    auto const scaled = [f](double n) { return static_cast<int>(std::floor(n * f + 0.5)); };
    return {scaled(w), scaled(h), s == 1 ? 1 : scaled(s)};
  }

  // A larger `factor` means more bytes per voxel and so a smaller image. True also covers the
  // cases with nothing to do, an empty image or one that already fits; false means the resampling
  // failed.
  bool ImageRegistration::restrictMemory(WorkingImage& working, int factor) const
  {
    Eigen::Vector3i const dimensions = currentDimensions(working.get());
    if (dimensions.minCoeff() < 1)
      return true;
    Eigen::Vector3i const target = restrictedDimensions(dimensions, m_maxMemoryMb, factor);
    if (target == dimensions)
      return true;

    Properties parameters;
    parameters.setParam("resamplingMode", static_cast<int>(ImageResamplingAlgorithm::TargetDimensions));
    parameters.setParam("targetDimensions", target);
    if (!resample(working, parameters))
      return false;
    if (m_verbose)
    {
      double const budget = static_cast<double>(m_maxMemoryMb) * 1024.0 * 1024.0 / (4.0 * factor);
      float const achieved = static_cast<float>(static_cast<double>(target.cast<double>().prod()) / budget);
      Log::write(Log::Info, "", "Image {} was resampled to match VRAM memory target ({} MB), achieved {}% of that.",
                 working.get()->name(), m_maxMemoryMb, achieved * 100.0f);
    }
    return true;
  }

  // Resamples into a new image while the input itself is the working image, and in place once a
  // copy exists. The caller supplies the mode and target in `parameters`, and this method adds
  // "createNewImage".
  bool ImageRegistration::resample(WorkingImage& working, Properties& parameters) const
  {
    SharedImageSet* const source = working.get();
    std::string const name = source->name();
    // Taken before the run, because resampling in place overwrites the size that the log compares
    // with.
    Eigen::Vector3i const before = currentDimensions(source);
    bool const createNew = working.isInput();
    parameters.setParam("createNewImage", createNew);

    AlgorithmUtils::ExecutionResult result =
        AlgorithmUtils::execute<ImageResamplingAlgorithm>(DataList{source}, &parameters, nullptr);
    if (result.status != Algorithm::Success)
      return false;
    if (createNew)
    {
      // Success without an output image is treated as a failure, since the working image would
      // silently stay at its old size.
      std::unique_ptr<SharedImageSet> resampled = result.output.extractFirstImage();
      if (!resampled)
        return false;
      resampled->setName(name);
      working.replace(std::move(resampled));
    }

    Eigen::Vector3i const after = currentDimensions(working.get());
    if (after != before && m_verbose)
    {
      auto const percent = [](int now, int old) { return static_cast<float>(now) / static_cast<float>(old) * 100.0f; };
      Log::write(Log::Info, "", "Downsampled {} to {} x {} x {} ({}% x {}% x {}%)", name, after.x(), after.y(),
                 after.z(), percent(after.x(), before.x()), percent(after.y(), before.y()),
                 percent(after.z(), before.z()));
    }
    return true;
  }

  bool ImageRegistration::adjustSpacing(WorkingImage& image1, WorkingImage& image2) const
  {
    SharedImage const* current1 = image1.get()->get(-1);
    SharedImage const* current2 = image2.get()->get(-1);
    if (!current1 || !current2)
      return true;
    // The coarsest axis stands for the whole image, so thick slices count rather than the in-plane
    // resolution.
    double const s1 = current1->descriptor().spacing.maxCoeff();
    double const s2 = current2->descriptor().spacing.maxCoeff();
    double const r = m_targetRelSpacing;

    WorkingImage* target = nullptr;
    double spacing = 0.0;
    // Only the finer image is coarsened, up to the ratio times the other's spacing. With a ratio
    // of 0.5 and spacings of 0.2 and 1.0 mm, image 1 is resampled to 0.5 mm; at 0.8 and 1.0 mm
    // neither test holds and both stay as they are.
    if (s1 < r * s2)
    {
      target = &image1;
      spacing = r * s2;
    }
    else if (s2 < s1 * r)
    {
      target = &image2;
      spacing = s1 * r;
    }
    else
    {
      Log::write(Log::Warning, "", "undetermined spacing: resampling for a target spacing of: {}", 1);
      return true;
    }

    Properties parameters;
    parameters.setParam("resamplingMode", static_cast<int>(ImageResamplingAlgorithm::TargetSpacing));
    // One isotropic spacing for all axes, whatever the proportions of the source voxels.
    parameters.setParam("targetSpacing", Eigen::Vector3d::Constant(spacing).eval());
    return resample(*target, parameters);
  }

  bool ImageRegistration::applyLC2Filter(WorkingImage& working) const
  {
    SharedImageSet* const source = working.get();
    if (m_verbose)
      Log::write(Log::Info, "", "LC2 PreProcessing on {}", source->name());
    LC2Preprocessing filter(source);
    filter.compute();
    if (filter.status() != Algorithm::Success)
      return false;
    // Takes ownership of the filter's result, so it is freed on any path that does not hand it on.
    std::unique_ptr<SharedImageSet> filtered(filter.output());
    if (!filtered)
      return false;
    // Name and modality must be read before replace(): if an earlier step made a copy, `source`
    // points to it and replace() deletes it. The modality is carried over so that the result still
    // passes for the same kind of image.
    filtered->setName(source->name());
    filtered->setModality(source->modality());
    working.replace(std::move(filtered));
    return true;
  }

  // Without an output image the working image simply stays as it was; unlike the other steps, this
  // one reports no failure to the caller.
  void ImageRegistration::normalize(WorkingImage& working) const
  {
    BasicImageProcessing normalization(working.get());
    normalization.setMode(BasicImageProcessing::Normalize);
    bool const createNew = working.isInput();
    normalization.setCreateNew(createNew);
    normalization.compute();
    if (!createNew)
      return;
    OwningDataList output = normalization.takeOutput();
    if (std::unique_ptr<SharedImageSet> normalized = output.extractFirstImage())
    {
      normalized->setName(working.input->name());
      working.replace(std::move(normalized));
    }
  }

  // Runs the steps in a fixed order: mask, memory limit, spacing, LC2 filter, normalization. Each
  // takes the result of the one before. On false, the members for copies and links are empty, so
  // the next call cannot hit the cache with a half-finished result.
  bool ImageRegistration::computePreprocessing()
  {
    for (SharedImageSet* input : {m_image1, m_image2})
    {
      // The mask goes onto the input itself, not onto a copy, and stays there after the run. A
      // mask that is already present is left alone, so this happens once per image at most.
      if (isUltrasound(input) && !input->mask(-1))
      {
        setErodedZeroMask(input, 1);
        if (m_verbose)
          Log::write(Log::Info, "", "Adding Zero-Mask to {}", displayName(input, "Ultrasound"));
      }
    }

    if (cacheHit())
    {
      if (m_verbose)
        Log::write(Log::Info, "", "Using cached preprocessing");
      return true;
    }

    // Each link is dropped before the copy it refers to, the same order as in the destructor.
    // Clearing here also frees the old copies before new ones are allocated.
    m_link1.reset();
    m_image1Preprocessed.reset();
    m_link2.reset();
    m_image2Preprocessed.reset();
    WorkingImage working1{m_image1, nullptr};
    WorkingImage working2{m_image2, nullptr};

    int const filter = m_registration ? m_registration->requiredPreprocessingFilter() : 0;
    bool const filtering = !(m_options & NoFiltering) && filter == 1;
    // The image the LC2 filter processes: the other one when image 1 is ultrasound.
    WorkingImage& filtered = isUltrasound(m_image1) ? working2 : working1;

    // Reducing comes before the filter, so the filter's own work and output already have the
    // smaller size.
    if (m_options & RestrictMemory)
    {
      if (m_registration && (usesLC2() || usesLNCC()))
      {
        WorkingImage& reference = m_registration->reference() == m_image1 ? working1 : working2;
        // usesLC2() is asked first because its larger factor is the stricter one. For equal
        // limits, 24 allows two thirds of the voxels that 16 does.
        if (!restrictMemory(reference, usesLC2() ? 24 : 16))
          return false;
      }
      // If the reference is also the image to filter, it has already been cut with a larger
      // factor, and this looser limit normally changes nothing.
      if (filtering && !restrictMemory(filtered, 3))
        return false;
    }

    // Compares the spacings after the memory limit, so an image coarsened above enters with its
    // new spacing.
    if ((m_options & AdjustSpacing) && !adjustSpacing(working1, working2))
      return false;

    if (filtering && !applyLC2Filter(filtered))
      return false;

    // Comes last so that the filter reads the original intensities and the normalized range is
    // that of the final images.
    if (m_options & Normalization)
    {
      normalize(working1);
      normalize(working2);
    }

    if (working1.copy)
    {
      m_image1Preprocessed = std::move(working1.copy);
      // The link ties the poses of input and copy together, so motion found on the copy reaches
      // the input. An input without a copy is registered directly and needs none.
      m_link1 = std::make_unique<LinkPose>(std::initializer_list<Data*>{m_image1, m_image1Preprocessed.get()});
    }
    if (working2.copy)
    {
      m_image2Preprocessed = std::move(working2.copy);
      m_link2 = std::make_unique<LinkPose>(std::initializer_list<Data*>{m_image2, m_image2Preprocessed.get()});
    }
    // Recorded only after every step has succeeded, and computed afresh so that it describes the
    // inputs as they are now, including anything the mask step changed.
    m_cacheKey = currentCacheKey();
    return true;
  }

  // Builds a mask from the zero values of the current image on the GPU, erodes it by `size` and
  // gives it to every frame. Each failure, whether an early return or an exception, leaves the set
  // without a new mask and is not reported as an error.
  void ImageRegistration::setErodedZeroMask(SharedImageSet* set, int size)
  {
    if (!set || !set->get(-1))
      return;
    try
    {
      SharedImage* current = set->get(-1);
      IntensityMask const zero(current->descriptor().pixelType, 0.0);
      std::unique_ptr<GlImage> mask = zero.createExplicitMaskGl(*set->gl(-1), false);
      if (!mask)
        return;
      // A separate image of the same layout receives the erosion, as the operation reads one image
      // and writes another.
      auto eroded = std::make_shared<GlImage>(mask->descriptor());
      MorphologicalOperationsAlgorithm erosion;
      erosion.setOpMode(MorphologicalOperationsAlgorithm::Erosion);
      erosion.setOpSize(size);
      if (!erosion.processImage(*mask, *eroded))
        return;
      auto shared = std::make_shared<ExplicitMask>(std::make_shared<SharedImage>(std::shared_ptr<Image>(eroded)));
      // All frames share one mask object, so changing it later through one frame would show in the
      // others.
      for (int i = 0; i < set->size(); ++i)
        set->setMask(shared, i);
      if (current->descriptor().slices > 1 && set->size() > 1)
        Log::write(Log::Warning, "",
                   "Zero mask on 4D volumes computed only on first volume but used on all, may lead to unexpected "
                   "results.");
    }
    catch (std::exception const& e)
    {
      // No mask is a valid outcome (no GL context, an image the GPU cannot hold): the input stays unmasked.
      Log::write(Log::Debug, "", "No zero mask: {}", e.what());
    }
  }

  // ---------------------------------------------------------------------------------------------------------------
  // Run

  void ImageRegistration::deformationChanged(SharedImage const* image)
  {
    // Passes a deformation set on a copy's current image back to its input, so the result ends up
    // on the caller's data. Comparing the shared pointers first avoids setting the same
    // deformation again, which also stops an echo when connectCopies() hands the input's
    // deformation to the copy.
    auto const handBack = [image](SharedImageSet* copy, SharedImageSet* input)
    {
      if (copy && input && copy->get(-1) == image && input->sharedDeformation(-1) != image->sharedDeformation())
        input->setDeformation(image->sharedDeformation(), -1);
    };
    handBack(m_image1Preprocessed.get(), m_image1);
    handBack(m_image2Preprocessed.get(), m_image2);
  }

  // Joins each copy to its input for one run. Only the image that is current now is connected, and
  // an input without a copy is skipped.
  void ImageRegistration::connectCopies()
  {
    for (auto [copy, input] :
         {std::pair{m_image1Preprocessed.get(), m_image1}, std::pair{m_image2Preprocessed.get(), m_image2}})
    {
      if (!copy || !copy->get(-1))
        continue;
      m_copyConnections.push_back(
          copy->get(-1)->signalDeformationChanged.connect(this, &ImageRegistration::deformationChanged));
      // The run starts from the deformation the input carries now; a cached copy may still hold
      // the one from an earlier run.
      copy->get(-1)->setDeformation(input->sharedDeformation(-1));
      // The selection is transferred only when the frames correspond one to one; otherwise its
      // indices would mean different frames in the copy.
      if (copy->size() > 1 && copy->size() == input->size())
        copy->setSelection(input->selection());
    }
  }

  void ImageRegistration::compute()
  {
    // Set in advance, so that failed preprocessing or a missing inner registration leaves Error;
    // otherwise the inner object's own status replaces it.
    setStatus(Error);
    if (!computePreprocessing())
      return;

    connectCopies();
    if (m_registration)
    {
      SharedImageSet* const prepared1 = m_image1Preprocessed ? m_image1Preprocessed.get() : m_image1;
      SharedImageSet* const prepared2 = m_image2Preprocessed ? m_image2Preprocessed.get() : m_image2;
      // The inner object takes the fixed image first and the moving one second, whereas the copies
      // are stored by input order, so the roles are applied here.
      m_registration->setImage1(m_image2IsMoving ? prepared1 : prepared2);
      m_registration->setImage2(m_image2IsMoving ? prepared2 : prepared1);
      m_registration->setProgress(m_progress);
      m_registration->compute();
      setStatus(m_registration->status());
      // Must be undone after the run: the next preprocessing deletes the copies, and
      // setTransformationModel() compares these pointers with the inputs to decide whether a
      // rebuild is needed.
      m_registration->setImage1(fixed());
      m_registration->setImage2(moving());
    }
    // Ends the hand-back together with the run. The copies may live on as a cache, but later
    // deformation changes on them no longer reach the inputs.
    for (SignalConnection& connection : m_copyConnections)
      connection.disconnect();
    m_copyConnections.clear();
  }

  // This and the two result queries below forward to the inner object and return an empty value
  // without one. Switching the model replaces that object, so read the results first.
  std::string ImageRegistration::limitReached() const
  {
    return m_registration ? m_registration->limitReached() : std::string();
  }

  std::string ImageRegistration::resultSummary() const
  {
    return m_registration ? m_registration->resultSummary() : std::string();
  }

  ResultValues ImageRegistration::resultValues() const
  {
    return m_registration ? m_registration->resultValues() : ResultValues();
  }

  // Resets the inner registration alone; the preprocessed copies, their links and the cache key
  // stay, so a following compute() can still use the cache.
  void ImageRegistration::reset()
  {
    if (m_registration)
      m_registration->reset();
  }
} // namespace Tarvonix
