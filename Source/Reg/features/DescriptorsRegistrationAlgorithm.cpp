// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/DescriptorsRegistrationAlgorithm.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"
#include "Reg/expressions/ImageMath.h"
#include "Reg/features/FeatureImportanceWeight.h"
#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/GlColormap.h"
#include "TarvonixGL/ImageProgram.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/DisplayOptions.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/BakeTransformationAlgorithm.h"
#include "TarvonixLib/processing/ImageProcessing.h"
#include "TarvonixLib/processing/ImageResamplingAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Timer.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    // Aligns a moving volume to a fixed one by comparing dense descriptors extracted from both.
    // compute() maintains the cache: a side is preprocessed and extracted again after a relevant
    // setting changed or its input turned, and the registration object is then rebuilt on the new
    // sets. Local and global registration call compute() first, then change the pose and log it in
    // the pose history, while heatmap() and imageRegistration() work on the cached sets.
    // Descriptors, weight and companion volume are pose-linked to their input, so a translation
    // needs no new extraction.
    constexpr char const* g_category = DescriptorsRegistrationAlgorithm::kCategory;
    constexpr char const* g_weightShader = "DescriptorsRegistrationWeight.frag";
    constexpr char const* g_featureMapsBlock = "Feature Maps Registration";
    /// Rotations up to this angle (degrees) keep the cached descriptors of a side.
    constexpr double g_rotationToleranceDeg = 1.0;

    /// The angle between two poses in degrees; 360 when either is all zeros (a pose never taken).
    double angularDistance(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b)
    {
      // The test uses tolerance 0, so a near-zero matrix does not qualify. 360 lies above any real
      // angle between two rotations, which ends at 180, so the comparison with the tolerance then
      // reports a turn.
      if (a.isZero(0.0) || b.isZero(0.0))
        return 360.0;
      double translationMm = 0.0, angleDeg = 0.0;
      // The translation is computed but not returned: the pose links carry a shift over to the
      // descriptors. A move of 50 mm with a turn of 0.4 degrees therefore gives 0.4 and keeps the
      // cache.
      Pose::distance(a, b, translationMm, angleDeg);
      return angleDeg;
    }

    std::string hiddenText(bool hidden)
    {
      return hidden ? "true" : "false";
    }

    /// The explicit mask image of a set's focused image, or none.
    SharedImage* explicitMaskImage(SharedImageSet const* set)
    {
      if (!set || set->empty())
        return nullptr;
      // A mask of another kind gives null as well, which callers treat like no mask. The returned
      // pointer still belongs to the set's mask and must not be kept longer than it.
      auto* mask = dynamic_cast<ExplicitMask*>(set->mask(-1));
      return mask ? &mask->maskImage() : nullptr;
    }

    /// A float copy of the first channel of an image, with its spacing.
    std::unique_ptr<TypedImage<float>> floatCopy(MemImage const& image)
    {
      ImageDescriptor const& d = image.descriptor();
      auto copy = TypedImage<float>::create(d.width, d.height, d.slices, 1);
      copy->setSpacing(d.spacing, d.isMetric);
      // Channels are interleaved, hence the stride: with 3 channels, pixel 2 reads value 6.
      // storedToOriginal() applies the source's stored shift and scale, which the new image does
      // not take over.
      for (std::size_t i = 0; i < d.numberOfPixels(); ++i)
        copy->pointer()[i] = static_cast<float>(d.storedToOriginal(image.valueDouble(i * d.channels)));
      return copy;
    }

    // Applies the matrix of a set to its pixels and hands back the first output image, or null
    // when the algorithm fails. The wrapping decides what is read outside the source: edge values
    // for volumes, the border value for masks, which is why masks also pass zeroBorder.
    std::unique_ptr<SharedImageSet> bake(SharedImageSet& set, GLenum wrapping, bool zeroBorder)
    {
      BakeTransformationAlgorithm bake(&set);
      bake.setSamplerWrapping(wrapping);
      if (zeroBorder)
        bake.setBorderValues(std::pair(0.0, 0.0));
      bake.compute();
      return bake.status() == Algorithm::Success ? bake.takeOutput().extractFirstImage() : nullptr;
    }
  } // namespace

  // Both volumes and the custom weight are kept as plain pointers, so they have to outlive this
  // object. The pose history is tied to the moving set, whose pose the registration changes.
  // Without a current OpenGL context the status starts as Error, but the set-up below still runs
  // to its end: compute() sets the status anew, and computeVarianceWeight() tries again to create
  // the program.
  DescriptorsRegistrationAlgorithm::DescriptorsRegistrationAlgorithm(SharedImageSet& fixed, SharedImageSet& moving,
                                                                     SharedImageSet* customWeight)
    : m_fixed(&fixed)
    , m_moving(&moving)
    , m_poseHistory(std::make_unique<PoseHistory>(moving))
    , m_customWeight(customWeight)
  {
    if (GL::ContextManager::hasCurrentContext())
      m_weightProgram = std::make_unique<GL::ImageProgram>(
          g_weightShader, "", true, GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
    if (!m_weightProgram || !m_weightProgram->isValid())
    {
      Log::write(Log::Error, g_category, "The weight program needs a current OpenGL context");
      m_weightProgram.reset();
      setStatus(Error);
    }

    p_spacing.setLabel("Spacing");
    p_spacing.setRange(0.1, 10.0);
    p_spacing.setAttribute("step", "0.1");
    p_spacing.setAttribute("suffix", "mm");
    p_spacing.setAttribute("decimals", "1");
    p_descriptorType.setLabel("Descriptor Type");
    p_descriptorType.setAttribute("values", "DISA, MIND");
    p_transformation.setLabel("Transformation");
    p_transformation.setAttribute("values", "Rigid, Affine");
    p_weightType.setLabel("Weighting");
    p_weightType.setAttribute("values", "None, Image Variance, Feature Importance");
    // Taken by reference, so the labels and ranges land in the nested parameters themselves and
    // not in a copy.
    GlobalRegistrationConfig& global = p_globalRegistration.value();
    global.p_rotationRange.setLabel("Rotation Range");
    global.p_rotationRange.setRange(0.0, 180.0);
    global.p_rotationRange.setAttribute("suffix", "°");
    global.p_rotationRange.setAttribute("prefix", "±");
    global.p_rotationRange.setAttribute("decimals", "0");
    global.p_translationRange.setLabel("Translation Range");
    global.p_translationRange.setRange(0.0, 100000.0);
    global.p_translationRange.setAttribute("suffix", "mm");
    global.p_translationRange.setAttribute("prefix", "±");
    global.p_translationRange.setAttribute("decimals", "0");
    global.p_searchTrials.setLabel("Search Trials");
    global.p_searchTrials.setRange(1, 100000);

    p_spacing = recommendedSpacing(fixed, moving);
    p_customWeightPremultiplied.setAttribute("hidden", "true");
    // Connected after the initial value: only later changes of the spacing invalidate descriptors.
    p_spacing.signalChanged.connect(this, [this] { dropDescriptors(); });

    m_mind = std::make_unique<MINDDescriptorAlgorithm>();
    m_disa = DISAAlgorithm(&moving);
  }

  DescriptorsRegistrationAlgorithm::~DescriptorsRegistrationAlgorithm()
  {
    // The links and the registration refer to the descriptor sets: they go first.
    m_fixedDeformationConnection.disconnect();
    m_registration.reset();
    m_poseLink.reset();
    m_fixedPoseLink.reset();
  }

  // With a null algorithm pointer this merely answers whether the data fits. Otherwise the caller
  // takes over the new object, built with the first volume as fixed, the second as moving and no
  // custom weight.
  bool DescriptorsRegistrationAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 2)
      return false;
    std::vector<SharedImageSet*> const sets = data.getImages(Data::Image3D);
    // The host's lookup falls back to 2-D images when there are no volumes; descriptors need volumes.
    if (sets.size() != 2 || sets[0]->kind() != Data::Image3D || sets[1]->kind() != Data::Image3D)
      return false;
    if (algorithm)
      *algorithm = new DescriptorsRegistrationAlgorithm(*sets[0], *sets[1], nullptr);
    return true;
  }

  // Takes the smallest voxel edge of both volumes if all edges are equal or if it exceeds 1 mm,
  // else 1 mm. Edges of 0.5 throughout give 0.5, edges from 0.3 to 0.8 give 1.0, and edges from
  // 1.5 to 3.0 give 1.5. The equality is exact, so 0.5 next to 0.5001 already gives 1.0.
  double DescriptorsRegistrationAlgorithm::recommendedSpacing(SharedImageSet& fixed, SharedImageSet& moving)
  {
    if (fixed.empty() || moving.empty())
      return 1.0;
    Eigen::Vector3d const a = fixed.get(-1)->descriptor().spacing;
    Eigen::Vector3d const b = moving.get(-1)->descriptor().spacing;
    double const lo = std::min(a.minCoeff(), b.minCoeff());
    double const hi = std::max(a.maxCoeff(), b.maxCoeff());
    return lo == hi || lo > 1.0 ? lo : 1.0;
  }

  // The result can be null when no extractor is available under this name. Code using m_disa tests
  // for that, and MIND works without it.
  std::unique_ptr<Algorithm> DescriptorsRegistrationAlgorithm::DISAAlgorithm(SharedImageSet* set)
  {
    return FactoryRegistry::get().instantiateAlgorithm("ML.DISAFeatures", DataList{set});
  }

  void DescriptorsRegistrationAlgorithm::configure(Properties const* properties)
  {
    if (!properties)
      return;
    Algorithm::configure(properties);
    if (Properties const* block = properties->subProperties(g_featureMapsBlock))
    {
      // Copied, because the registration object it belongs to is created later, in
      // instantiateRegistrationAlgorithm(), and replaced after an extraction. The copy is applied
      // to each new one; a registration that already exists is left as it is.
      m_savedFeatureMapsBlock = std::make_unique<Properties>();
      m_savedFeatureMapsBlock->copyFrom(*block, Properties::Replace);
    }
    m_mind->configure(properties->subProperties("MIND"));
    if (m_disa)
      m_disa->configure(properties->subProperties("DISA"));
  }

  void DescriptorsRegistrationAlgorithm::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    Algorithm::configuration(properties);
    if (m_registration)
    {
      Properties* block = properties->addSubProperties(g_featureMapsBlock);
      m_registration->configuration(block);
      block->setAttribute("hidden", "true");
    }
    Properties* mind = properties->addSubProperties("MIND");
    m_mind->configuration(mind);
    // Visible for MIND outside simplified mode. The settings are written in either case, so a
    // hidden block still takes part in saving and comparing.
    mind->setAttribute("hidden", hiddenText(m_simplified || p_descriptorType != MIND));
    if (m_disa)
    {
      Properties* disa = properties->addSubProperties("DISA");
      m_disa->configuration(disa);
      disa->setAttribute("hidden", "true");
    }
  }

  // What remains in this tree decides whether extraction is repeated. Search ranges and the
  // registration's own block are removed because descriptors do not depend on them. The block
  // would also cause a false change: it is absent before the first compute() and present at the
  // second. The transformation type stays in, since a new type reaches the registration through
  // the rebuild that a change triggers.
  std::unique_ptr<Properties> DescriptorsRegistrationAlgorithm::comparedConfiguration() const
  {
    auto tree = std::make_unique<Properties>();
    configuration(tree.get());
    tree->deleteSubProperty("globalRegistration");
    tree->deleteSubProperty(g_featureMapsBlock);
    return tree;
  }

  bool DescriptorsRegistrationAlgorithm::configHasChanged()
  {
    std::unique_ptr<Properties> current = comparedConfiguration();
    if (m_configurationSnapshot && current->compareWith(*m_configurationSnapshot, Properties::CompareValues))
      return false;
    m_configurationSnapshot = std::move(current);
    return true;
  }

  void DescriptorsRegistrationAlgorithm::setModelPaths(std::string fixedPath, std::string movingPath)
  {
    // The moving path is set first because the next line moves from fixedPath. In the opposite
    // order an empty movingPath would pick up a moved-from string instead of the shared path.
    m_movingModelPath = movingPath.empty() ? fixedPath : std::move(movingPath);
    m_fixedModelPath = std::move(fixedPath);
  }

  // Releases the users before what they use: registration, connection and links go ahead of the
  // descriptor sets. The configuration snapshot can stay, since the null descriptor pointers alone
  // make compute() redo both sides.
  void DescriptorsRegistrationAlgorithm::dropDescriptors()
  {
    m_registration.reset();
    m_fixedDeformationConnection.disconnect();
    m_poseLink.reset();
    m_fixedPoseLink.reset();
    m_fixedDescriptors.reset();
    m_movingDescriptors.reset();
  }

  // ---- Descriptor cache and set-up ----

  void DescriptorsRegistrationAlgorithm::compute()
  {
    // Set up front, so that both early returns below leave a failed status. Success is written as
    // the very last step.
    setStatus(Error);
    m_stageTimes = {};
    // The snapshot is taken now but stored only once both sides succeeded, so that a failed side is redone.
    std::unique_ptr<Properties> configuration = comparedConfiguration();
    bool const changed =
        !m_configurationSnapshot || !configuration->compareWith(*m_configurationSnapshot, Properties::CompareValues);
    // A missing set counts as turned, which covers the first run, dropped descriptors and a failed
    // extraction. The null test also has to come first, because the snapshot means nothing without
    // descriptors.
    bool const fixedRotated =
        !m_fixedDescriptors || angularDistance(m_fixed->matrix(), m_fixedPoseSnapshot) > g_rotationToleranceDeg;
    bool const movingRotated =
        !m_movingDescriptors || angularDistance(m_moving->matrix(), m_movingPoseSnapshot) > g_rotationToleranceDeg;
    bool const redoFixed = changed || fixedRotated;
    bool const redoMoving = changed || movingRotated;
    std::unique_ptr<Progress::Task> task;
    // The step count has to match the advance() calls: two for the fixed side, after preprocessing
    // and after extraction, and one for the moving side. Redoing both gives 3 steps.
    if (m_progress)
      task = m_progress->addTask((redoFixed ? 2 : 0) + (redoMoving ? 1 : 0), "Descriptors Extraction");
    auto const advance = [&task]
    {
      if (task)
        task->incrementStep(1);
    };

    if (redoFixed && !computeFixedDescriptors(advance))
      return;
    bool ready = false;
    Timer setup;
    // The registration is constructed on the descriptor sets themselves, so replacing the fixed
    // set alone already calls for a new one. With both sides kept nothing is rebuilt, and the
    // current registration with its settings stays in use.
    if (!redoMoving)
      ready = !redoFixed || instantiateRegistrationAlgorithm();
    else if (computeMovingDescriptors())
    {
      advance();
      // Restarted here so that setupMs covers building the registration and not the moving
      // extraction before it.
      setup.reset();
      ready = instantiateRegistrationAlgorithm();
    }
    if (redoFixed || redoMoving)
      m_stageTimes.setupMs = setup.getPassedMs();
    if (!ready)
      return;
    m_configurationSnapshot = std::move(configuration);
    setStatus(Success);
  }

  // Rebuilds the fixed side. The old connection and pose link are cut before the sets they refer
  // to are replaced, and new ones are made once the new sets exist. No mask is requested, because
  // the weight is computed for the moving side alone.
  bool DescriptorsRegistrationAlgorithm::computeFixedDescriptors(std::function<void()> const& advance)
  {
    Timer timer;
    m_fixedDeformationConnection.disconnect();
    m_fixedPoseLink.reset();
    m_preprocessedFixed = preprocessVolume(*m_fixed, false);
    m_stageTimes.preprocessingMs += timer.getPassedMs();
    Log::write(Log::Info, g_category, "Fixed volume preprocessing: {}", timer.formatPassedAndReset());
    advance();
    if (!m_preprocessedFixed)
    {
      Log::write(Log::Error, g_category, "Error in preprocessing fixed volumes");
      return false;
    }
    // The call takes the volume over and gives back a companion, which then replaces it in the
    // member. With MIND that is the same volume; with DISA it is the extractor's second output
    // image, which may be null, hence the test before linking.
    auto [descriptors, companion] = computeDescriptors(std::move(m_preprocessedFixed), m_fixedModelPath);
    m_stageTimes.extractionMs += timer.getPassedMsAndReset();
    m_fixedDescriptors = std::move(descriptors);
    m_preprocessedFixed = std::move(companion);
    if (!m_fixedDescriptors)
    {
      Log::write(Log::Error, g_category, "Error in extracting descriptors");
      return false;
    }
    advance();
    // A registration that deforms the fixed descriptors deforms the fixed input.
    m_fixedDeformationConnection = m_fixedDescriptors->get(-1)->signalDeformationChanged.connect(
        this, [this](SharedImage const* image) { m_fixed->setDeformation(image->sharedDeformation(), -1); });
    // The fixed descriptors follow translations of the fixed input as the moving ones follow the moving input.
    std::vector<Data*> linked{m_fixed, m_fixedDescriptors.get()};
    if (m_preprocessedFixed)
      linked.push_back(m_preprocessedFixed.get());
    m_fixedPoseLink = std::make_unique<LinkPose>(linked);
    // Records the orientation the descriptors were extracted in. Later turns are measured against
    // this pose and not against the previous call, so small ones add up: two turns of 0.7 degrees
    // about the same axis make 1.4 and trigger a new extraction.
    m_fixedPoseSnapshot = m_fixed->matrix();
    return true;
  }

  // Rebuilds the moving side, here with a mask and a weight. A missing weight is not a failure:
  // computeWeight() may return null, the link then leaves it out, and the registration is created
  // with a null weight.
  bool DescriptorsRegistrationAlgorithm::computeMovingDescriptors()
  {
    Timer timer;
    m_poseLink.reset();
    m_preprocessedMoving = preprocessVolume(*m_moving, true);
    m_stageTimes.preprocessingMs += timer.getPassedMs();
    if (!m_preprocessedMoving)
      return false;
    Log::write(Log::Info, g_category, "Preprocessing moving volume: {}", timer.formatPassedAndReset());
    auto [descriptors, companion] = computeDescriptors(std::move(m_preprocessedMoving), m_movingModelPath);
    m_stageTimes.extractionMs += timer.getPassedMsAndReset();
    m_movingDescriptors = std::move(descriptors);
    m_preprocessedMoving = std::move(companion);
    if (!m_movingDescriptors)
    {
      Log::write(Log::Error, g_category, "Error in extracting descriptors");
      return false;
    }
    // Has to follow the two assignments above, since computeWeight() reads the mask from
    // m_preprocessedMoving and the grid and matrix from m_movingDescriptors. It also has to come
    // before the link, so that the new weight moves along with the descriptors.
    m_movingWeight = computeWeight(m_customWeight);
    m_stageTimes.weightMs += timer.getPassedMsAndReset();
    std::vector<Data*> linked{m_moving};
    for (Data* data : {static_cast<Data*>(m_preprocessedMoving.get()), static_cast<Data*>(m_movingWeight.get()),
                       static_cast<Data*>(m_movingDescriptors.get())})
      if (data)
        linked.push_back(data);
    m_poseLink = std::make_unique<LinkPose>(linked);
    m_movingPoseSnapshot = m_moving->matrix();
    return true;
  }

  // Exchanges the moving side while the fixed descriptors stay cached, which saves their
  // extraction when several volumes are compared with one. The fixed side must have been extracted
  // before, otherwise the last step returns false. A different set gets a fresh pose history,
  // because the old one is bound to the previous set; passing the same set again keeps its
  // recorded poses.
  bool DescriptorsRegistrationAlgorithm::setMovingVolume(SharedImageSet& moving, SharedImageSet* customWeight)
  {
    if (&moving != m_moving)
      m_poseHistory = std::make_unique<PoseHistory>(moving);
    m_moving = &moving;
    m_customWeight = customWeight;
    return computeMovingDescriptors() && instantiateRegistrationAlgorithm();
  }

  // Creates the registration over the cached sets. It is handed references to them and a plain
  // pointer to the weight, so it has to be created again whenever one of them is replaced.
  bool DescriptorsRegistrationAlgorithm::instantiateRegistrationAlgorithm()
  {
    if (!m_fixedDescriptors || !m_movingDescriptors)
    {
      Log::write(Log::Error, g_category, "Error in creating registration algorithm");
      return false;
    }
    int const movingChannels = m_movingDescriptors->get(-1)->descriptor().channels;
    int const fixedChannels = m_fixedDescriptors->get(-1)->descriptor().channels;
    // Both measures pair channel k of one side with channel k of the other, so unequal counts
    // cannot be scored.
    if (movingChannels != fixedChannels)
    {
      Log::write(Log::Error, g_category, "Moving and fixed descriptors have different numbers of channels: {} and {}",
                 movingChannels, fixedChannels);
      return false;
    }
    m_registration = std::make_shared<FeatureMapsRegistrationAlgorithm>(*m_fixedDescriptors, *m_movingDescriptors,
                                                                        m_movingWeight.get());
    m_registration->setProgress(m_progress);
    // The measure has to suit the descriptor type: squared distance for MIND, where 0 is a perfect
    // match, and dot product for DISA, where larger values mean more alike. heatmap() makes the
    // same choice.
    if (p_descriptorType == MIND)
    {
      m_registration->p_similarity = FeatureMapsRegistrationAlgorithm::SquaredDistance;
      m_registration->p_relativeWeight = true;
    }
    else
    {
      m_registration->p_similarity = FeatureMapsRegistrationAlgorithm::DotProduct;
      m_registration->p_relativeWeight = false;
      m_registration->p_quantize = true;
    }
    m_registration->p_transformation =
        p_transformation == Affine ? FeatureMapsRegistrationAlgorithm::Affine : FeatureMapsRegistrationAlgorithm::Rigid;
    // Comes last, so that stored settings can take precedence over the defaults chosen above.
    if (m_savedFeatureMapsBlock)
      m_registration->configure(m_savedFeatureMapsBlock.get());
    return true;
  }

  // ---- Preprocessing and extraction ----

  std::unique_ptr<SharedImageSet> DescriptorsRegistrationAlgorithm::preprocessVolume(SharedImageSet& set,
                                                                                     bool withMask) const
  {
    // The order of steps in this method matters. The mask is made on the input's grid, then mask
    // and volume are baked with the same matrix. The volume is resampled to the target spacing
    // first and the mask afterwards onto the resulting grid, so that both end up voxel for voxel
    // alike. Null is returned if the pixels are unavailable or a bake fails.
    if (set.empty() || !set.mem(-1))
    {
      Log::write(Log::Error, g_category, "Error in baking transformation");
      return nullptr;
    }
    SharedImage const& image = *set.get(-1);
    bool const ultrasound = set.modality() == Data::Ultrasound;

    std::unique_ptr<SharedImageSet> bakedMask;
    if (withMask)
    {
      std::unique_ptr<MemImage> maskPixels;
      // The sources are tried in this order: the set's own mask, for ultrasound the voxels above
      // 0.01, otherwise a mask of ones. The ones still carry information, because after baking
      // they tell voxels covered by the source from those outside it. An existing mask that cannot
      // be made explicit does not fall through to the other sources but ends in the error below.
      if (Mask const* mask = set.mask(-1))
      {
        if (std::unique_ptr<ExplicitMask> explicitMask = mask->createExplicitMask(image, 0))
          maskPixels = explicitMask->maskImage().mem()->clone();
      }
      else if (ultrasound)
        maskPixels = ImageProcessing::createThresholded(
            *set.mem(-1), 0.01, ImageProcessing::ThresholdAbove | ImageProcessing::ThresholdBinary);
      else
      {
        ImageDescriptor const& d = image.descriptor();
        auto ones = TypedImage<unsigned char>::create(d.width, d.height, d.slices, d.channels);
        ones->fill(1);
        maskPixels = std::move(ones);
      }
      if (maskPixels)
      {
        // With the spacing and the matrix of the volume, the mask takes up the same place in the
        // world and is baked the same way.
        maskPixels->setSpacing(image.descriptor().spacing, image.descriptor().isMetric);
        SharedImageSet maskSet(std::shared_ptr<Image>(std::move(maskPixels)));
        maskSet.setModality(Data::LabelMap); // nearest-voxel sampling keeps the mask binary
        maskSet.setMatrix(set.matrix());
        bakedMask = bake(maskSet, GL_CLAMP_TO_BORDER, true);
      }
      if (!bakedMask)
      {
        Log::write(Log::Error, g_category, "Error in applying the transformation to the mask");
        return nullptr;
      }
    }

    // Clamping to the edge repeats the outermost voxels. A zero border would put a sharp step
    // around a turned volume, which descriptors would pick up as structure. The mask is baked with
    // zeros outside and so marks the repeated voxels.
    std::unique_ptr<SharedImageSet> baked = bake(set, GL_CLAMP_TO_EDGE, false);
    if (!baked)
    {
      Log::write(Log::Error, g_category, "Error in baking transformation");
      return nullptr;
    }
    ImageResamplingAlgorithm resampling(baked.get());
    resampling.setTargetSpacing(p_spacing.value());
    resampling.setCreateNewImage(false);
    resampling.setKeepZeroValues(ultrasound);
    resampling.compute();

    if (bakedMask)
    {
      ImageResamplingAlgorithm maskResampling(bakedMask.get(), baked.get());
      maskResampling.setCreateNewImage(false);
      maskResampling.setKeepZeroValues(ultrasound);
      maskResampling.compute();
      // The mask travels with the volume. Under MIND this same set comes back as the companion,
      // and computeWeight() finds the mask there through explicitMaskImage().
      if (MemImage const* maskPixels = bakedMask->mem(-1))
        baked->setMask(std::shared_ptr<Mask>(ExplicitMask::convert(*maskPixels)), -1);
    }
    return baked;
  }

  std::pair<std::unique_ptr<SharedImageSet>, std::unique_ptr<SharedImageSet>>
  DescriptorsRegistrationAlgorithm::computeDescriptors(std::unique_ptr<SharedImageSet> volume,
                                                       std::string const& modelPath)
  {
    Timer timer;
    if (!volume)
      return {};
    if (p_descriptorType == MIND)
    {
      m_mind->setInput(*volume, nullptr);
      m_mind->compute();
      if (m_mind->status() != Success)
      {
        Log::write(Log::Error, g_category, "MIND Algorithm failed.");
        return {};
      }
      std::unique_ptr<SharedImageSet> descriptors = m_mind->takeOutput().extractFirstImage();
      Log::write(Log::Info, g_category, "MIND Descriptor computation for fixed volume: {}",
                 timer.formatPassedAndReset());
      return {std::move(descriptors), std::move(volume)};
    }

    std::unique_ptr<Algorithm> disa = m_disa ? DISAAlgorithm(volume.get()) : nullptr;
    if (!disa)
    {
      Log::write(Log::Error, g_category, "DISA Algorithm not found. You probably don't have the ML plugin installed.");
      return {};
    }
    // The plugin's own extractor only holds the settings; each volume gets a fresh instance configured with them.
    Properties settings;
    m_disa->configuration(&settings);
    // The override goes into the local copy of the settings. m_disa keeps the model it was
    // configured with, and the two sides can use different model files.
    if (!modelPath.empty())
    {
      settings.setParam("model", std::string("9999"));
      settings.setParam("modelPath", modelPath);
    }
    disa->configure(&settings);
    disa->compute();
    if (disa->status() != Success)
    {
      Log::write(Log::Error, g_category, "DISA Algorithm failed.");
      return {};
    }
    OwningDataList output = disa->takeOutput();
    // The order of the two calls counts: the first output image is taken as the descriptors, the
    // next one, if present, as the companion.
    std::unique_ptr<SharedImageSet> descriptors = output.extractFirstImage();
    std::unique_ptr<SharedImageSet> companion = output.extractFirstImage();
    Log::write(Log::Info, g_category, "DISA Descriptor computation: {}", timer.formatPassedAndReset());
    return {std::move(descriptors), std::move(companion)};
  }

  // ---- Weights ----

  std::unique_ptr<SharedImage> DescriptorsRegistrationAlgorithm::resampledMask(SharedImage const& mask) const
  {
    // Brings a mask onto the voxel grid of the moving descriptors, which need not match the
    // preprocessed volume. The weights are computed on that grid, so the mask has to have its
    // dimensions.
    ImageResamplingAlgorithm resampling(m_movingDescriptors.get());
    resampling.setTargetDimensions(m_movingDescriptors->get(-1)->descriptor().size());
    return resampling.processImage(mask, DataComponentList());
  }

  std::unique_ptr<SharedImageSet> DescriptorsRegistrationAlgorithm::computeWeight(SharedImageSet* customWeight) const
  {
    using namespace ImageMath;
    if (!m_movingDescriptors)
      return nullptr;
    SharedImage* mask = explicitMaskImage(m_preprocessedMoving.get());
    // A custom weight replaces the choice made in p_weightType. Without one, None returns null,
    // which means an unweighted registration.
    if (!customWeight)
    {
      switch (p_weightType.value())
      {
      case FeatureImportance:
        return computeFeatureImportanceWeight(mask);
      case ImageVariance:
        return computeVarianceWeight(mask);
      case None:
        break;
      }
      return nullptr;
    }

    ImageResamplingAlgorithm resampling(customWeight, m_movingDescriptors.get());
    // A new image is needed because the products below overwrite pixels in place, and the caller's
    // weight must stay as it was.
    resampling.setCreateNewImage(true);
    resampling.setKeepZeroValues(false);
    resampling.compute();
    std::unique_ptr<SharedImageSet> weight =
        resampling.status() == Success ? resampling.takeOutput().extractFirstImage() : nullptr;
    if (!weight)
    {
      Log::write(Log::Error, g_category, "The custom weight cannot be resampled onto the moving descriptors");
      return nullptr;
    }
    // The products read the weight as float and the mask as 8-bit values, so the weight is made float first.
    weight->get(-1)->assign(floatCopy(*weight->mem(-1)));
    try
    {
      // The leaf stands for the image inside weight, so assigning to it changes the set that is
      // returned. A weight of 0.8 under mask value 1 and variance weight 1.5 ends as 1.2; under
      // mask value 0 it ends as 0.
      Array<SharedImage, float, false> weightLeaf(*weight->get(-1));
      if (mask)
      {
        if (std::unique_ptr<SharedImage> resampled = resampledMask(*mask))
          weightLeaf = weightLeaf * castTo<float>(Array<SharedImage, unsigned char, false>(*resampled));
      }
      // A premultiplied weight is taken to contain the variance factor already, and a second
      // multiplication would count it twice. If the variance weight cannot be computed, the custom
      // weight is used without it.
      if (!p_customWeightPremultiplied)
      {
        if (std::unique_ptr<SharedImageSet> variance = computeVarianceWeight(mask))
        {
          // The variance weight was rendered into a texture, so its pixels are brought into main
          // memory before the product reads them.
          variance->get(-1)->syncMem();
          weightLeaf = weightLeaf * Array<SharedImage, float, false>(*variance->get(-1));
        }
      }
    }
    catch (ExpressionError const& e)
    {
      Log::write(Log::Error, g_category, "The custom weight cannot be combined with the mask: {}", e.what());
      return nullptr;
    }
    return weight;
  }

  // Derives the weight from the moving descriptors themselves, without the weight shader. The
  // result takes over their matrix so that it lies on them in the world; the pose link made
  // afterwards keeps it there.
  std::unique_ptr<SharedImageSet>
  DescriptorsRegistrationAlgorithm::computeFeatureImportanceWeight(SharedImage* mask) const
  {
    std::unique_ptr<SharedImage> resampled = mask ? resampledMask(*mask) : nullptr;
    FeatureImportanceWeight importance;
    std::unique_ptr<TypedImage<float>> weight =
        importance.compute(*m_movingDescriptors->mem(-1), resampled ? resampled->mem() : nullptr);
    if (!weight)
      return nullptr;
    auto set = std::make_unique<SharedImageSet>(std::move(weight));
    set->setMatrix(m_movingDescriptors->matrix());
    return set;
  }

  // Renders the weight with the shader on the grid of the descriptors, reading the preprocessed
  // volume and, if given, the mask. The result is divided by its mean, so weights average 1
  // whatever the intensity range of the volume. Null means no weight, either after an error or for
  // a uniform volume.
  std::unique_ptr<SharedImageSet> DescriptorsRegistrationAlgorithm::computeVarianceWeight(SharedImage* mask) const
  {
    using namespace ImageMath;
    if (!m_movingDescriptors || !m_preprocessedMoving || m_preprocessedMoving->empty())
      return nullptr;
    // Covers an object that was constructed without a current context and is used with one later.
    if (!m_weightProgram && GL::ContextManager::hasCurrentContext())
      m_weightProgram = std::make_unique<GL::ImageProgram>(
          g_weightShader, "", true, GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
    GlImage const* volume = m_preprocessedMoving->gl(-1);
    GlImage const* maskTexture = mask ? mask->gl() : nullptr;
    if (!m_weightProgram || !volume || (mask && !maskTexture))
    {
      Log::write(Log::Error, g_category, "The image variance weight needs a current OpenGL context");
      return nullptr;
    }

    // The target shares the dimensions of the descriptors but holds one float channel. Shift and
    // scale are reset because the copied values describe how the descriptors are stored and would
    // distort the rendered weight.
    ImageDescriptor grid = m_movingDescriptors->get(-1)->descriptor();
    grid.pixelType = PixelType::Float;
    grid.channels = 1;
    grid.shift = 0.0;
    grid.scale = 1.0;
    auto image = std::make_shared<GlImage>(grid);
    // Set before enable(), since the define selects the shader variant. The program is reused
    // between calls, so the empty string is needed to remove a MASK define left by an earlier run
    // with a mask.
    m_weightProgram->setDefines(mask ? "#define MASK\n" : "");
    m_weightProgram->enable();
    m_weightProgram->setArgument("ultrasound", &volume->texture());
    if (maskTexture)
      m_weightProgram->setArgument("mask", &maskTexture->texture());
    m_weightProgram->setArgument("radius", kVarianceRadius);
    // One voxel expressed in texture coordinates, which run from 0 to 1: a width of 200 gives a
    // step of 0.005 in x. The sizes come from the volume being sampled, not from the descriptor
    // grid, whose voxels can be larger.
    m_weightProgram->setArgument("kernelStep", Eigen::Vector3f(1.0f / static_cast<float>(volume->width()),
                                                               1.0f / static_cast<float>(volume->height()),
                                                               1.0f / static_cast<float>(volume->descriptor().slices)));
    bool const rendered = m_weightProgram->compute(image->texture());
    // Done before the result is tested, so that a failed rendering also leaves the program
    // disabled and its images unbound.
    m_weightProgram->disable();
    m_weightProgram->unbindImages();
    if (!rendered)
    {
      Log::write(Log::Error, g_category, "Rendering the image variance weight failed");
      return nullptr;
    }
    auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::shared_ptr<Image>(image)));
    // The shader wrote straight into the texture, so the shared image has to be told that its
    // OpenGL side holds the new content. Without this, a copy in main memory would not be known to
    // be outdated.
    set->get(-1)->setDirtyGl();
    set->setMatrix(m_movingDescriptors->matrix());

    Array<SharedImageSet> weight(*set);
    Eigen::VectorXd const mean = weight.mean();
    // The negated comparison also catches a NaN mean, for which any comparison with > is false.
    // Both cases would make the division below useless.
    if (mean.size() == 0 || !(mean[0] > 0.0))
    {
      // A uniform moving volume: nothing to prefer, so every voxel counts alike.
      Log::write(Log::Warning, g_category, "The image variance is 0 everywhere: the moving descriptors get no weight");
      return nullptr;
    }
    // The result is written back into set through the expression. With a mean of 0.2, a voxel of
    // 0.5 becomes 2.5.
    weight = weight / mean;
    return set;
  }

  // ---- Actions ----

  void DescriptorsRegistrationAlgorithm::recordIfMoved()
  {
    // Called before an action changes the pose, so that a position set by hand since the last
    // entry is kept in the history. An unchanged pose adds no duplicate.
    if (m_poseHistory->poseHasChanged())
      m_poseHistory->addCurrentPose();
  }

  void DescriptorsRegistrationAlgorithm::initializePose()
  {
    recordIfMoved();
    // The centre of the moving image goes onto the centre of the fixed image; its orientation stays.
    Eigen::Matrix4d toWorld = m_moving->matrixToWorld();
    // The first three rows of column 3 hold the translation, so the rotation part of the moving
    // matrix is left alone. As the orientation does not change, cached moving descriptors remain
    // usable.
    toWorld.block<3, 1>(0, 3) = m_fixed->matrixToWorld().block<3, 1>(0, 3);
    m_moving->setMatrixToWorld(toWorld);
    m_poseHistory->addCurrentPose();
  }

  void DescriptorsRegistrationAlgorithm::localRegistration()
  {
    // Always through the cache rules: after a turn of the moving input (a global search, a move by hand) its
    // descriptors are extracted again, since descriptors of the old orientation compare along other directions.
    compute();
    if (status() != Success)
    {
      Log::write(Log::Error, g_category, "Error in computing features");
      return;
    }
    if (!m_registration)
    {
      Log::write(Log::Error, g_category, "Error in creating registration algorithm");
      return;
    }
    recordIfMoved();
    m_registration->compute();
    m_registration->acceptCurrentParameters();
    m_poseHistory->addCurrentPose();
  }

  void DescriptorsRegistrationAlgorithm::globalRegistration()
  {
    compute();
    if (!m_registration)
    {
      Log::write(Log::Error, g_category, "Error in creating registration algorithm");
      return;
    }
    recordIfMoved();
    GlobalRegistrationConfig const& global = p_globalRegistration.value();
    // Copied in on each run, because the registration may have been rebuilt in the meantime and a
    // change of these ranges does not itself cause a rebuild.
    m_registration->p_translationRange = global.p_translationRange.value();
    m_registration->p_rotationRange = global.p_rotationRange.value();
    m_registration->p_searchTrials = global.p_searchTrials.value();
    std::vector<FeatureMapsRegistrationAlgorithm::Optimum> const optima = m_registration->globalSearch();
    if (optima.empty())
    {
      Log::write(Log::Error, g_category, "Global search failed");
      return;
    }
    // The front entry is applied, so the outcome relies on globalSearch() listing its preferred
    // optimum first. If it turns the moving volume by more than 1 degree, the next compute()
    // extracts the moving side again.
    m_registration->applyRegistration(optima.front().first);
    m_registration->acceptCurrentParameters();
    m_poseHistory->addCurrentPose();
  }

  // Scores the descriptor found at one point of the moving image against the descriptor of every
  // fixed voxel, and returns the scores as an image lying on the fixed descriptors. Null is
  // returned when descriptors are missing, are not float or differ in channels, or when the point
  // lies outside the moving image.
  std::unique_ptr<SharedImageSet> DescriptorsRegistrationAlgorithm::heatmap(Eigen::Vector3d const& worldPoint)
  {
    if (!m_fixedDescriptors || !m_movingDescriptors)
      compute();
    if (!m_fixedDescriptors || !m_movingDescriptors)
      return nullptr;
    SharedImage const& movingImage = *m_movingDescriptors->get(-1);
    SharedImage const& fixedImage = *m_fixedDescriptors->get(-1);
    auto const* moving = dynamic_cast<TypedImage<float> const*>(movingImage.mem());
    auto const* fixed = dynamic_cast<TypedImage<float> const*>(fixedImage.mem());
    if (!moving || !fixed)
    {
      Log::write(Log::Error, g_category, "Features type is not float");
      return nullptr;
    }
    ImageDescriptor const& md = moving->descriptor();
    ImageDescriptor const& fd = fixed->descriptor();
    if (md.channels != fd.channels)
      return nullptr;
    Eigen::Vector3d const pixel = movingImage.worldToPixel(worldPoint);
    // Picks the nearest voxel, and the range test comes after rounding: for a width of 100, -0.4
    // becomes 0 and is accepted, while 99.5 becomes 100 and is rejected.
    Eigen::Vector3i const voxel(static_cast<int>(std::round(pixel.x())), static_cast<int>(std::round(pixel.y())),
                                static_cast<int>(std::round(pixel.z())));
    if ((voxel.array() < 0).any() || (voxel.array() >= md.size().array()).any())
      return nullptr;

    int const channels = fd.channels;
    // Pixels are stored x first, then y, then z, with channels interleaved. For a 10 by 20 slice
    // and voxel (3, 2, 1) the pixel index is (1 * 20 + 2) * 10 + 3 = 223, and with 16 channels the
    // vector starts at value 3568. Casting z first keeps the arithmetic in std::size_t, so large
    // volumes do not overflow int.
    float const* v =
        moving->pointer() + ((static_cast<std::size_t>(voxel.z()) * md.height + voxel.y()) * md.width + voxel.x()) *
                                static_cast<std::size_t>(channels);
    auto map = TypedImage<float>::create(fd.width, fd.height, fd.slices, 1);
    map->setSpacing(fd.spacing, fd.isMetric);
    float const* f = fixed->pointer();
    float* out = map->pointer();
    // The two maps read in opposite ways: high values mark a match with the dot product, values
    // near 0 with the squared distance.
    bool const dotProduct = p_descriptorType == DISA;
    for (std::size_t i = 0; i < fd.numberOfPixels(); ++i, f += channels)
    {
      float sum = 0.0f;
      for (int k = 0; k < channels; ++k)
      {
        if (dotProduct)
          sum += v[k] * f[k];
        else
        {
          double const d = static_cast<double>(v[k]) - static_cast<double>(f[k]);
          sum += static_cast<float>(d * d);
        }
      }
      out[i] = sum;
    }
    auto set = std::make_unique<SharedImageSet>(std::move(map));
    set->setMatrix(m_fixedDescriptors->matrix());
    return set;
  }

  // Hands out clones, so the caller can change or delete them while the cache and its pose links
  // stay intact. Absent sets are skipped: without a weight, the list holds the two descriptor
  // sets.
  OwningDataList DescriptorsRegistrationAlgorithm::takeDescriptors()
  {
    compute();
    OwningDataList list;
    auto const add = [&list](SharedImageSet const* set, std::string const& name) -> SharedImageSet*
    {
      if (!set)
        return nullptr;
      std::unique_ptr<SharedImageSet> copy = set->clone();
      copy->setName(name);
      // Taken before the move, after which copy is null. The list then owns the object, and the
      // pointer lets the weight's display options be set afterwards.
      SharedImageSet* added = copy.get();
      list.add(std::move(copy));
      return added;
    };
    add(m_fixedDescriptors.get(), "Descriptors Fixed");
    add(m_movingDescriptors.get(), "Descriptors Moving");
    if (SharedImageSet* weight = add(m_movingWeight.get(), "Weight Moving"))
    {
      showWithColormap(*weight, GlColormap(kHeatColormapPreset, 256), 1.0, 0.5);
      weight->components().getOrCreate<DisplayOptions3d>().setOpacity(0.25);
    }
    return list;
  }

  // Changes visibility and leaves the values in force. The MIND block is not touched here, because
  // configuration() reads m_simplified when it writes that block.
  void DescriptorsRegistrationAlgorithm::setSimplifiedMode(bool simplified)
  {
    m_simplified = simplified;
    for (ParameterBase* parameter : std::initializer_list<ParameterBase*>{&p_spacing, &p_descriptorType, &p_weightType})
      parameter->setAttribute("hidden", hiddenText(simplified));
  }

  // Sets up an interactive registration over the cached DISA descriptors. It does not call
  // compute(), so it returns null until both sides have been extracted. The descriptor sets stay
  // owned here and are passed as plain pointers, so they must not be replaced while the result is
  // in use.
  std::unique_ptr<ImageRegistration> DescriptorsRegistrationAlgorithm::imageRegistration(bool movingDescriptorsMove)
  {
    if (!m_fixedDescriptors || !m_movingDescriptors)
      return nullptr;
    if (p_descriptorType == MIND)
    {
      Log::write(Log::Error, g_category, "ImageRegistration not implemented for MIND descriptors");
      return nullptr;
    }
    m_movingDescriptors->setName(m_moving->name());
    m_fixedDescriptors->setName(m_fixed->name());
    ImageRegistration::TransformationModel model = ImageRegistration::Linear;
    // A deformed fixed input selects the parametric model. Its descriptors receive the same shared
    // deformation object and not a copy, so they bend exactly as the input does.
    if (std::shared_ptr<Deformation> deformation = m_fixed->sharedDeformation(-1))
    {
      m_fixedDescriptors->setDeformation(deformation, -1);
      model = ImageRegistration::Parametric;
    }
    auto registration = std::make_unique<ImageRegistration>(m_movingDescriptors.get(), m_fixedDescriptors.get(), model,
                                                            !movingDescriptorsMove);
    if (ParametricImageRegistration* parametric = registration->parametric())
    {
      parametric->setSimilarityMeasure(SimilarityMeasureFactory::DP);
      // The weight belongs to the moving descriptors, which were passed as the first image; the
      // second gets none.
      parametric->setWeights(m_movingWeight ? m_movingWeight->get(-1) : nullptr, nullptr);
      if (movingDescriptorsMove)
        parametric->setReference(registration->image1());
    }
    return registration;
  }
} // namespace Tarvonix
