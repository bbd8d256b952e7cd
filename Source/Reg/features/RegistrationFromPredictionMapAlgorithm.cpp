// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/RegistrationFromPredictionMapAlgorithm.h"

#include "Reg/features/PredictionCache.h"

#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/LabelDataComponent.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/optimization/OptimizerNL.h"
#include "TarvonixLib/processing/ConnectivityAnalysis.h"
#include "TarvonixLib/processing/DistanceTransform.h"
#include "TarvonixLib/processing/LabelStatistics.h"
#include "TarvonixLib/processing/PointDistanceReg.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Timer.h"

#include <fmt/format.h>

#include <algorithm>

namespace Tarvonix
{
  namespace
  {
    // Aligns a moving image set with a reference by comparing class predictions instead of
    // intensities. The first compute obtains both predictions, thresholds each class channel into
    // a mask and builds one cost per class from the moving mask's points and a distance map of the
    // reference mask. The optimizer then calls back evaluate, which adds up the weighted costs and
    // writes the tried pose onto the moving image and its prediction. Costs, weights and distance
    // maps are kept, so later runs only optimize again from the current poses. The label maps made
    // during the build receive their final pose after the optimization.
    constexpr char const* kPredictionMapCategory = "Reg.PredMap";
    constexpr char const* kPluginId = "Tarvonix.ML";
    constexpr char const* kModelAlgorithm = "ML.MachineLearningModel";
    constexpr char const* kDefaultModelFolder = "CTMRUS-AbdominalRegistration/";
    /// The names of the three classes of the shipped abdominal models.
    constexpr char const* kDefaultClassNames[] = {"Diaphragm", "Gall Bladder", "IVC + HV"};

    /// The shipped model of a modality, relative to the model plugin's trusted folders; empty for other modalities.
    std::string defaultModel(Data::Modality modality)
    {
      switch (modality)
      {
      case Data::CT:
        return std::string(kDefaultModelFolder) + "CT-AbdominalSegmentation-Float.yaml";
      case Data::MRI:
        return std::string(kDefaultModelFolder) + "MR-AbdominalSegmentation-Float-NoKidney.yaml";
      case Data::Ultrasound:
        return std::string(kDefaultModelFolder) + "3DUS-AbdominalSegmentation-Float.yaml";
      default:
        return {};
      }
    }

    // Three significant digits, not decimals: 12.345 becomes 12.3 and 0.012345 becomes 0.0123.
    std::string threeDigits(double value)
    {
      return fmt::format("{:.3g}", value);
    }

    int channelsOf(SharedImageSet const& set)
    {
      return set.empty() ? 0 : set.get(-1)->descriptor().channels;
    }
  } // namespace

  // Whether predictions must be computed is recorded here, because the two prediction pointers are
  // later filled with owned sets and then no longer tell what the caller supplied.
  RegistrationFromPredictionMapAlgorithm::RegistrationFromPredictionMapAlgorithm(SharedImageSet* moving,
                                                                                 SharedImageSet* reference,
                                                                                 SharedImageSet* movingPredictions,
                                                                                 SharedImageSet* referencePredictions)
    : m_moving(moving)
    , m_reference(reference)
    , m_movingPredictions(movingPredictions)
    , m_referencePredictions(referencePredictions)
    , m_computesPredictions(!movingPredictions || !referencePredictions)
  {
    p_cacheFolder.setAttributes("type:'OpenDirectory'");
  }

  RegistrationFromPredictionMapAlgorithm::~RegistrationFromPredictionMapAlgorithm() = default;

  // Takes the sets in the order moving, reference, moving predictions, reference predictions. A
  // null algorithm pointer only asks whether the data would be accepted.
  bool RegistrationFromPredictionMapAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 2 && data.size() != 4)
      return false;
    std::vector<SharedImageSet*> const sets = data.getImages(Data::Image3D, 0);
    // A smaller number of 3D image sets than data entries means that something else is in the
    // list, so the whole input is refused.
    if (static_cast<int>(sets.size()) != data.size())
      return false;
    if (algorithm)
      *algorithm = sets.size() == 4 ? new RegistrationFromPredictionMapAlgorithm(sets[0], sets[1], sets[2], sets[3])
                                    : new RegistrationFromPredictionMapAlgorithm(sets[0], sets[1]);
    return true;
  }

  void RegistrationFromPredictionMapAlgorithm::configure(Properties const* properties)
  {
    if (!properties)
      return;
    // Copied before the base class reads the properties, so that the old values can be put back
    // below.
    std::string const cacheFolder = p_cacheFolder, model = p_modelFile, referenceModel = p_referenceModelFile;
    bool const exportPredictions = p_exportPredictionMaps;
    OptimizingAlgorithm::configure(properties);
    // The model settings mean nothing when both predictions are given.
    if (!m_computesPredictions)
    {
      p_cacheFolder = cacheFolder;
      p_modelFile = model;
      p_referenceModelFile = referenceModel;
      p_exportPredictionMaps = exportPredictions;
    }
  }

  void RegistrationFromPredictionMapAlgorithm::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    OptimizingAlgorithm::configuration(properties);
    // Settings that configure would ignore are not reported either.
    if (!m_computesPredictions)
      for (auto const* key : {"Export Prediction Maps", "Model File", "Reference Model File", "Cache Folder"})
        properties->removeParam(key);
  }

  std::shared_ptr<Optimizer> RegistrationFromPredictionMapAlgorithm::createDefaultOptimizer() const
  {
    // Six parameters: the first three are the translation, which compute relies on when it
    // restricts the search. Direct searches globally, so compute follows it with a local
    // refinement.
    auto optimizer = std::make_shared<OptimizerNL>(6, OptimizerNL::Direct);
    // Steps of 20 (mm and degrees), converged once the search boxes are below 0.05 of them.
    optimizer->setStepSize(20.0);
    // The tolerance is relative to the step: 0.05 / 20 = 0.0025.
    optimizer->setTolerance(0.05 / 20.0);
    optimizer->setGlobalRange(10.0);
    optimizer->setMinimize(true);
    optimizer->setMaxIterations(0); // every evaluation counts as an iteration: limit the evaluations alone
    optimizer->setMaxEvaluations(4000);
    optimizer->setBounds(180.0);
    optimizer->setProgress(progress());
    return optimizer;
  }

  void RegistrationFromPredictionMapAlgorithm::compute()
  {
    if (!m_moving || !m_reference || m_moving->empty() || m_reference->empty())
    {
      setStatus(IncompleteInput);
      return;
    }
    // Set early so that each return below reports a failure, including a cancelled run.
    // preparePredictions may change it to InvalidInput, and only the end of this method sets
    // Success.
    setStatus(Error);
    Progress::Task task(m_progress, 1, "Computing...");

    // If no class gave a usable cost, the distance maps stay empty and the next run builds again.
    bool const firstBuild = m_costFunctions.empty() || m_distanceMaps.empty();
    if (firstBuild)
    {
      if (m_computesPredictions)
        task.setNumSteps(task.numSteps() + 2);
      if (!preparePredictions() || task.wasCanceled())
        return;
      buildCostFunctions();
      task.incrementStep();
      Log::write(Log::Info, kPredictionMapCategory, "Registration of the predictions...");
    }

    // An optimizer that is already set is kept with its own settings; only the cost function, the
    // direction and the selection are replaced on each run.
    if (!optimizer())
      setOptimizer(createDefaultOptimizer());
    std::shared_ptr<Optimizer> const opt = optimizer();
    opt->setCostFunction(this);
    opt->setMinimize(true);
    // With six parameters and translation only, the selection is three times true followed by
    // three times false, so the rotations stay at zero.
    std::vector<bool> selection(static_cast<std::size_t>(opt->dimension()), true);
    if (p_translationOnly)
      for (std::size_t i = 3; i < selection.size(); ++i)
        selection[i] = false;
    opt->setSelection(selection);

    // The pose update is relative to the current poses: zero parameters keep them.
    Eigen::Matrix4d const start = m_referencePredictions->matrix() * m_movingPredictions->matrix().inverse();
    // All costs must start from the same transform, since evaluate reads the resulting transform
    // from just one of them.
    for (auto const& cost : m_costFunctions)
      if (cost)
        cost->setInitialTransform(start);
    // evaluate moves these two sets at every trial, so their poses are saved for the case that the
    // optimization fails.
    Eigen::Matrix4d const movingPose = m_moving->matrix(), movingPredictionsPose = m_movingPredictions->matrix();

    std::vector<double> x(static_cast<std::size_t>(opt->dimension()), 0.0);
    Timer timer;
    int code = opt->execute(x);
    // A global search ends near the minimum, not on it. The refinement starts from the x it found,
    // and its code replaces the first one, so a failed refinement counts as a failed registration.
    if (code >= 0 && OptimizerNL::isGlobal(opt->type()) && dynamic_cast<OptimizerNL const*>(opt.get()))
      code = refineLocally(*opt, x);
    Log::write(Log::Info, kPredictionMapCategory, "Completed optimization in {} ms, {} evaluations", timer.getPassedMs(),
               opt->numberOfEvaluations());
    Log::write(Log::Info, kPredictionMapCategory, "Initial error {}, final error {}", opt->firstValue(), opt->bestValue());
    if (code < 0)
    {
      Log::write(Log::Error, kPredictionMapCategory, "The registration of the predictions failed: {}", opt->outcome());
      // Only the moving side is restored, because evaluate never changes the poses of the
      // reference side.
      m_moving->setMatrix(movingPose);
      m_movingPredictions->setMatrix(movingPredictionsPose);
      return;
    }
    finishLabelMaps(firstBuild);
    setStatus(Success);
  }

  // Continues from x with a small step of 1 instead of the default global step of 20, and leaves
  // the improved parameters in x.
  int RegistrationFromPredictionMapAlgorithm::refineLocally(Optimizer const& global, std::vector<double>& x)
  {
    OptimizerNL local(global.dimension(), OptimizerNL::Bobyqa, this);
    local.setMinimize(true);
    // Carries over a translation-only restriction; without it the refinement would free the
    // rotations again.
    local.setSelection(global.selection());
    local.setStepSize(1.0);
    local.setTolerance(0.01);
    local.setProgress(progress());
    return local.execute(x);
  }

  // Fills in the predictions that were not supplied and makes sure that both sides have the same
  // number of classes. On a mismatch the cached sides are rerun one after the other, with the
  // counts compared again in between: if the moving side had 4 cached classes against 3 and its
  // model now gives 3, the cached reference prediction is kept.
  bool RegistrationFromPredictionMapAlgorithm::preparePredictions()
  {
    // Supplied predictions are the caller's data: check them before anything is built on them.
    for (auto [predictions, image] :
         {std::pair{m_movingPredictions, m_moving}, std::pair{m_referencePredictions, m_reference}})
      if (predictions && !PredictionCache::fits(*predictions, *image->get(-1)))
      {
        Log::write(Log::Error, kPredictionMapCategory, "The predictions of \"{}\" are no float image on its grid", image->name());
        setStatus(InvalidInput);
        return false;
      }

    struct Side
    {
      // The side refers to the member pointers themselves, so an assignment in obtain reaches the
      // members that the rest of the class uses.
      SharedImageSet*& predictions;
      std::unique_ptr<SharedImageSet>& owned;
      SharedImageSet& image;
      std::string model;
      bool fromCache = false;
    };
    Side moving{m_movingPredictions, m_ownedMovingPredictions, *m_moving, p_modelFile};
    Side reference{m_referencePredictions, m_ownedReferencePredictions, *m_reference, p_referenceModelFile};
    auto const obtain = [this](Side& side, bool useCache)
    {
      // A prediction without an owner here came from the caller and is never recomputed. An owned
      // one is, which lets a stale cached prediction be replaced.
      if (side.predictions && !side.owned)
        return true; // supplied
      Prediction prediction = predict(side.image, side.model, useCache);
      side.owned = std::move(prediction.set);
      side.fromCache = prediction.fromCache;
      // Refreshed right after the owner changes, since the old set is gone by then. It becomes
      // null when predict failed.
      side.predictions = side.owned.get();
      return side.predictions != nullptr;
    };
    if (!obtain(moving, true) || !obtain(reference, true))
      return false;

    // A cached prediction whose classes differ from the other side's is stale: run its model again.
    for (Side* side : {&moving, &reference})
      if (side->fromCache && channelsOf(*m_movingPredictions) != channelsOf(*m_referencePredictions) &&
          !obtain(*side, false))
        return false;
    if (channelsOf(*m_movingPredictions) != channelsOf(*m_referencePredictions))
    {
      Log::write(Log::Error, kPredictionMapCategory, "The predictions have {} and {} classes: they cannot be compared",
                 channelsOf(*m_movingPredictions), channelsOf(*m_referencePredictions));
      // With both predictions supplied the mismatch lies in the input; otherwise a model run had a
      // part in it and it is an ordinary error.
      setStatus(m_computesPredictions ? Error : InvalidInput);
      return false;
    }
    return true;
  }

  // Tries the cache first, then runs the model from the plugin. Each failure returns a Prediction
  // without a set, which obtain reports as false.
  RegistrationFromPredictionMapAlgorithm::Prediction
  RegistrationFromPredictionMapAlgorithm::predict(SharedImageSet& image, std::string modelPath, bool useCache) const
  {
    SharedImage const& focused = *image.get(-1);
    // Resolved before the cache is asked, because the path is part of the key: an empty setting
    // and the default path written out share one cache file.
    if (modelPath.empty())
      modelPath = defaultModel(image.modality());
    PredictionCache const cache(p_cacheFolder);
    if (useCache)
      if (std::unique_ptr<SharedImageSet> cached = cache.read(focused, modelPath))
      {
        // The cache key does not cover the pose, so the file may stem from the same pixels at
        // another pose. The image's current pose counts.
        cached->setMatrix(image.matrix());
        return {std::move(cached), true};
      }

    // The model lives in a plugin that may be absent; then no algorithm is created and the run
    // ends with the error below.
    PluginBase const* plugin = PluginManager::get().pluginInstance(kPluginId);
    std::unique_ptr<Algorithm> model =
        plugin ? FactoryRegistry::get().instantiateAlgorithm(plugin, kModelAlgorithm, DataList{&image}) : nullptr;
    if (!model)
    {
      Log::write(Log::Error, kPredictionMapCategory, "Impossible to use prediction model");
      return {};
    }
    Properties settings;
    settings.setParam("configPath", modelPath);
    model->configure(&settings);
    model->compute();
    if (model->status() != Success)
    {
      Log::write(Log::Error, kPredictionMapCategory, "The prediction model \"{}\" failed (status {})", modelPath, model->status());
      return {};
    }
    OwningDataList output = model->takeOutput();
    std::unique_ptr<SharedImageSet> prediction = output.extractFirstImage();
    if (!prediction || !PredictionCache::fits(*prediction, focused))
    {
      Log::write(Log::Error, kPredictionMapCategory, "The prediction model \"{}\" gave no float prediction of the image's size",
                 modelPath);
      return {};
    }
    // Image and prediction must share one pose, since evaluate applies the same transform to both
    // sides' matrices.
    prediction->setMatrix(image.matrix());
    // Also reached when the cache was bypassed, so the fresh prediction goes to the same file name
    // as the stale one.
    if (cache.isActive())
      cache.write(*prediction, focused, modelPath);
    return {std::move(prediction), false};
  }

  // Turns class channel k into a mask of 0 and 1 on the same grid. Returns null when the pixels
  // are not float or k is no channel of the image.
  std::unique_ptr<TypedImage<unsigned char>>
  RegistrationFromPredictionMapAlgorithm::predictionMapToLabel(SharedImage const& prediction, int k)
  {
    auto const* probabilities = dynamic_cast<TypedImage<float> const*>(prediction.mem());
    ImageDescriptor const& d = prediction.descriptor();
    if (!probabilities || k < 0 || k >= d.channels)
      return nullptr;
    auto label = TypedImage<unsigned char>::zeros(d.size());
    label->setSpacing(d.spacing, d.isMetric);
    label->setShiftAndScale(d.shift, d.scale);
    // Channels are interleaved: with 3 channels and k = 1 the values read are numbers 1, 4, 7 and
    // so on.
    float const* p = probabilities->pointer() + k;
    unsigned char* out = label->pointer();
    std::size_t const pixels = d.numberOfPixels();
    // The comparison is strict, so a probability of exactly 0.5 stays background.
    for (std::size_t i = 0; i < pixels; ++i, p += d.channels)
      out[i] = *p > 0.5f ? 1 : 0;
    return label;
  }

  // Logs the component volumes of one class mask and merges the mask into the exported label map
  // of its side. The mask itself is left unchanged, as the cost is built from it afterwards.
  // Classes must arrive in ascending order, because class 0 creates the map.
  void RegistrationFromPredictionMapAlgorithm::processLabel(TypedImage<unsigned char>& label, int k, bool isReference,
                                                            Data::Modality)
  {
    ImageDescriptor const& d = label.descriptor();
    auto components = TypedImage<unsigned char>::zeros(d.size());
    // With 18 neighbours, voxels touching at a face or an edge belong together, while those
    // touching only at a corner do not.
    int const count = ConnectivityAnalysis::computeConnectedComponents(label, *components, 18);
    // Cubic millimetres to cubic centimetres: a spacing of 2 × 2 × 2 mm gives 0.008 cm3 per voxel,
    // so 1000 voxels are 8 cm3.
    double const voxelCm3 = d.spacing.prod() * 0.001;
    std::string volumes;
    double total = 0.0;
    if (count >= 0)
      for (LabelStatistics::LabelBounds const& entry : LabelStatistics::computeBounds(*components))
      {
        double const volume = static_cast<double>(entry.voxels) * voxelCm3;
        total += volume;
        volumes += (volumes.empty() ? "" : " ") + threeDigits(volume);
      }
    if (k == 0 && isReference)
      Log::write(Log::Info, kPredictionMapCategory, "Label statistics:");
    Log::write(Log::Info, kPredictionMapCategory, "{} {}: {} components, volume {} cm3{}", isReference ? "Ref" : "Mov", k + 1, count,
               total, count > 1 ? " (" + volumes + ")" : "");

    std::unique_ptr<SharedImageSet>& map = isReference ? m_referenceLabelMap : m_movingLabelMap;
    if (k == 0)
    {
      // The mask value 1 is already the label of class 0, so a copy of the mask serves as the
      // initial map.
      map = std::make_unique<SharedImageSet>(std::shared_ptr<MemImage>(label.clone()));
      return;
    }
    auto* exported = map ? dynamic_cast<TypedImage<unsigned char>*>(map->mem(-1)) : nullptr;
    if (!exported || exported->descriptor().size() != d.size())
      return;
    unsigned char* out = exported->pointer();
    unsigned char const* in = label.pointer();
    // Class k is stored as k + 1, and earlier classes win: a voxel in classes 0 and 2 keeps label
    // 1, one in class 2 alone gets 3.
    for (std::size_t i = 0; i < d.numberOfPixels(); ++i)
      if (out[i] == 0 && in[i] != 0)
        out[i] = static_cast<unsigned char>(k + 1);
    // The voxels were edited in place through a raw pointer, so the shared image has to be told.
    map->get(-1)->setDirtyMem();
  }

  // Builds the cost of class k and, on the way, its part of both label maps. Returns null when a
  // mask or the distance map cannot be made; an empty moving mask still gives a cost, but one
  // without points.
  std::unique_ptr<PointDistanceReg> RegistrationFromPredictionMapAlgorithm::createCostFunctionFromPredictions(int k)
  {
    std::unique_ptr<TypedImage<unsigned char>> referenceLabel =
        predictionMapToLabel(*m_referencePredictions->get(-1), k);
    std::unique_ptr<TypedImage<unsigned char>> movingLabel = predictionMapToLabel(*m_movingPredictions->get(-1), k);
    if (!referenceLabel || !movingLabel)
      return nullptr;
    processLabel(*referenceLabel, k, true, m_reference->modality());
    processLabel(*movingLabel, k, false, m_moving->modality());

    // Distances in mm to the reference label: the 3 × 3 × 3 chamfer (not the larger neighbourhood), unsigned (0 on
    // the label) and over every non-zero voxel (no particular label value).
    std::unique_ptr<TypedImage<float>> distance = DistanceTransform::computeChamfer(*referenceLabel, false, false, 0);
    if (!distance)
      return nullptr;
    auto cost = std::make_unique<PointDistanceReg>(*distance, Eigen::Vector3d::Zero());
    cost->setLinearInterpolation(true);
    // Moving the pointer keeps the map at the address that was handed to the cost, and alive after
    // this method returns.
    m_distanceMaps.push_back(std::move(distance));

    ImageDescriptor const& d = movingLabel->descriptor();
    Eigen::Matrix4d const pixelToImage = d.pixelToImageMatrix();
    unsigned char const* value = movingLabel->pointer();
    // x runs fastest, matching the order of the voxels in memory, and the value pointer advances
    // on background voxels too. Each labelled voxel becomes a point in the moving image's own
    // coordinates.
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x, ++value)
          if (*value != 0)
            cost->points().push_back((pixelToImage * Eigen::Vector4d(x, y, z, 1.0)).head<3>());
    return cost;
  }

  void RegistrationFromPredictionMapAlgorithm::buildCostFunctions()
  {
    // preparePredictions has already made sure that the reference has as many channels.
    int const classes = channelsOf(*m_movingPredictions);
    m_costFunctions.clear();
    m_distanceMaps.clear();
    // Null costs are kept in the list, so that index k means the same class here, in the weights
    // and in evaluate.
    for (int k = 0; k < classes; ++k)
      m_costFunctions.push_back(createCostFunctionFromPredictions(k));

    std::vector<double> const& given = p_classWeights;
    // Given weights are taken as they are, without scaling to a sum of 1. Any other number of
    // them, including none, falls back to weights by size.
    if (given.size() == m_costFunctions.size())
    {
      m_weights = given;
      return;
    }
    double total = 0.0;
    for (auto const& cost : m_costFunctions)
      total += cost ? static_cast<double>(cost->points().size()) : 0.0;
    m_weights.clear();
    std::string text;
    for (auto const& cost : m_costFunctions)
    {
      // Each class weighs as much as its share of the moving points: 6000, 3000 and 1000 points
      // give 0.6, 0.3 and 0.1. The check of the total avoids dividing by zero when all masks are
      // empty.
      double const share = cost && total > 0.0 ? static_cast<double>(cost->points().size()) / total : 0.0;
      m_weights.push_back(share);
      text += threeDigits(share) + " ";
    }
    Log::write(Log::Info, kPredictionMapCategory, "Using class weights {}", text);
  }

  // Called by the optimizer for each trial. Besides returning the weighted cost it poses the
  // moving image and its prediction, so both follow the search.
  double RegistrationFromPredictionMapAlgorithm::evaluate(int n, double const* x, double* gradient)
  {
    auto const first =
        std::find_if(m_costFunctions.begin(), m_costFunctions.end(), [](auto const& c) { return c != nullptr; });
    // Without a usable class there is no transform to read, so the poses stay untouched.
    if (first == m_costFunctions.end())
      return 0.0;
    auto const weighted = [&](int count, double const* parameters)
    {
      double sum = 0.0;
      for (std::size_t k = 0; k < m_costFunctions.size(); ++k)
        if (m_costFunctions[k])
          sum += m_weights[k] * m_costFunctions[k]->evaluate(count, parameters, gradient);
      return sum;
    };
    // Without parameters the current poses are rated and nothing is moved.
    if (n == 0 || !x)
    {
      Eigen::Matrix4d const current = m_referencePredictions->matrix() * m_movingPredictions->matrix().inverse();
      // The costs get the 16 entries of the full matrix here instead of a parameter vector.
      return weighted(16, current.data());
    }
    // Must come before the transform is read, which reflects these parameters only after the
    // evaluation.
    double const cost = weighted(n, x);
    // At zero parameters the transform is reference · moving⁻¹, so its inverse times the reference
    // gives back the moving pose. With pure shifts, reference 10 and moving 4 give 6, and -6 + 10
    // = 4 again.
    Eigen::Matrix4d const movingToReference = (*first)->transform().inverse();
    m_movingPredictions->setMatrix(movingToReference * m_referencePredictions->matrix());
    m_moving->setMatrix(movingToReference * m_reference->matrix());
    return cost;
  }

  // Runs after the optimization, so that the maps take over the registered poses.
  void RegistrationFromPredictionMapAlgorithm::finishLabelMaps(bool firstBuild)
  {
    bool const defaultModels = p_modelFile->empty() && p_referenceModelFile->empty();
    for (auto [map, predictions, image] : {std::tuple{m_movingLabelMap.get(), m_movingPredictions, m_moving},
                                           std::tuple{m_referenceLabelMap.get(), m_referencePredictions, m_reference}})
    {
      // A map is gone once takeOutput has handed it out, and only a new build makes another.
      if (!map)
        continue;
      map->setModality(Data::LabelMap);
      // The class names are known only for the default models. Setting them in the first build
      // alone keeps later runs from overwriting names changed since.
      if (firstBuild && m_costFunctions.size() == std::size(kDefaultClassNames) && defaultModels)
      {
        auto& labels = map->components().getOrCreate<LabelDataComponent>();
        for (int i = 1; i <= static_cast<int>(std::size(kDefaultClassNames)); ++i)
        {
          // Label 0 is the background, so labels count from 1 and label i belongs to name i - 1.
          LabelDataComponent::LabelConfig config = LabelDataComponent::defaultLabelConfig(i);
          config.name = kDefaultClassNames[i - 1];
          labels.setLabelConfig(i, config);
        }
      }
      map->setMatrix(predictions->matrix());
      map->setName(image->name() + " Segmentation");
    }
  }

  // Label maps are moved out, so a second call without a new build returns none. With their export
  // switched off they stay here and keep following later runs.
  OwningDataList RegistrationFromPredictionMapAlgorithm::takeOutput()
  {
    OwningDataList output;
    if (p_exportLabelMaps)
      for (auto* map : {&m_movingLabelMap, &m_referenceLabelMap})
        if (*map)
          output.add(std::move(*map));
    // Later runs still pose the predictions: the caller gets copies, once.
    if (m_computesPredictions && p_exportPredictionMaps && !m_predictionsExported)
    {
      // Only computed predictions have an owner here; supplied ones already belong to the caller
      // and are not returned.
      for (auto const* owned : {&m_ownedMovingPredictions, &m_ownedReferencePredictions})
        if (*owned)
          output.add((*owned)->clone());
      m_predictionsExported = true;
    }
    return output;
  }
} // namespace Tarvonix
