// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureML.h"

#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"

#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/Tensor.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/processing/BasicImageProcessing.h"
#include "TarvonixLib/processing/ImageSampling.h"
#include "TarvonixLib/processing/MergeChannelsAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Scores an image pair by turning it into one model input, running a plugin algorithm on it
    // and reducing the output to a single number. compute() picks one of two paths, which differ
    // in how the input is formed and how the answer is read, but share the model, the input set
    // and the input list. The input has to be in m_inputList before model() is called, because the
    // algorithm is instantiated with that list; runModel() then configures and runs it. Causes of
    // failure go through logOnce(), and the path then returns 0.
    constexpr char const* g_learnedMeasureCategory = "SimilarityMeasureML";
    constexpr char const* g_pluginId = "Tarvonix.ML";
    constexpr char const* g_imagewiseModel = "Apply Imagewise Model";
    constexpr char const* g_pixelwiseModel = "ML.MachineLearningModel";

    /// The mean of all elements of a CPU image, summed in double precision: in blocks of a fixed size, added in
    /// block order, so that the mean does not depend on the threads.
    double meanOfElements(MemImage const& image)
    {
      auto const n = static_cast<long long>(image.descriptor().numberOfElements());
      if (n == 0)
        return 0.0;
      constexpr long long block = 4096;
      // An element added costs what it costs in an expression's sum, a 50th of a light element.
      constexpr double kWorkPerElement = 0.02;
      // Rounds up so that a partial last block gets a sum of its own: 10000 elements give (10000 +
      // 4095) / 4096 = 3 blocks, the last one covering elements 8192 to 9999.
      long long const blocks = (n + block - 1) / block;
      std::vector<double> sums(static_cast<std::size_t>(blocks), 0.0);
      // Null when the image does not hold floats; its values are then read one by one and narrowed
      // to float, so that both branches add single-precision values to the double sum.
      auto const* floats = dynamic_cast<TypedImage<float> const*>(&image);
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(n, kWorkPerElement))
      for (long long b = 0; b < blocks; ++b)
      {
        double sum = 0.0;
        for (long long i = b * block; i < std::min(n, (b + 1) * block); ++i)
          sum += floats ? floats->pointer()[i] : static_cast<float>(image.valueDouble(static_cast<std::size_t>(i)));
        // One slot per block, so the threads share no accumulator.
        sums[static_cast<std::size_t>(b)] = sum;
      }
      double total = 0.0;
      for (double const sum : sums)
        total += sum;
      return total / static_cast<double>(n);
    }

    /// Resizes the set's images to 64 × 64 (keeping their extent), converts them to float and maps [0, rangeMax]
    /// onto [0, 1], in place.
    bool prepareForPairing(SharedImageSet& set, double rangeMax)
    {
      // The order matters: the conversion to float comes before the mapping, since an integer
      // image could not hold the fractions between 0 and 1.
      for (int const operation :
           {BasicImageProcessing::Resize, BasicImageProcessing::ConvertToFloat, BasicImageProcessing::MapRange})
      {
        BasicImageProcessing processing(&set);
        processing.setCreateNew(false);
        processing.setSize(64, 64);
        processing.setFlag(1);
        processing.setMode(operation);
        processing.setRange(0.0, rangeMax);
        processing.compute();
        // A failed step leaves the set partly processed, so the caller should pass copies that it
        // can discard.
        if (processing.status() != Algorithm::Success)
          return false;
      }
      return true;
    }
  } // namespace

  SimilarityMeasureML::SimilarityMeasureML(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureImpl(image1, image2)
    , m_generator(std::make_unique<GenerateSimMeasureLearningDataAlgorithm>())
  {
  }

  SimilarityMeasureML::~SimilarityMeasureML()
  {
    // The generator's program and the input's GL copy go with a context of their share group.
    GlUtils::withOpenGL(
        [this]
        {
          // The model goes before the input set, because it was instantiated with a list that
          // refers to that set.
          m_generator.reset();
          m_model.reset();
          m_inputSet.reset();
        });
  }

  void SimilarityMeasureML::configure(Properties const* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configure(properties);
    // Stores the path only; the model receives it at the next runModel(), through
    // applyConfiguration().
    properties->param("predictionModel", m_modelPath);
  }

  void SimilarityMeasureML::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configuration(properties);
    properties->setParam("predictionModel", m_modelPath);
  }

  void SimilarityMeasureML::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    properties->setParam("predictionModel", std::string(), std::string());
    properties->setParamAttributes("predictionModel", "label: 'Model File Path'");
    SimilarityMeasureImpl::defaultConfiguration(properties);
  }

  std::string SimilarityMeasureML::settingsRefusal(Properties const& settings)
  {
    // The missing plugin first: with it missing, no model file would help.
    if (!PluginManager::get().pluginInstance(g_pluginId))
      return fmt::format("The machine-learning measure needs the plugin \"{}\", which is not loaded", g_pluginId);
    // An empty result means no objection. Whether a file exists at the path is not tested here.
    if (!settings.paramText("predictionModel").empty())
      return {};
    return "ML needs a model: set SimilarityMeasure/predictionModel to a model file";
  }

  void SimilarityMeasureML::logOnce(std::string const& cause)
  {
    // Recorded as the measure's failure, so that a registration fails on it instead of optimising a 0.
    fail(cause, g_learnedMeasureCategory);
  }

  double SimilarityMeasureML::compute(ImageTransformer const* transformer, unsigned long* /*overlapCount*/)
  {
    // A missing image gives a plain 0 and, unlike the causes further down, is not recorded as a
    // failure.
    if (!image1() || !image2())
      return 0.0;
    ImageDescriptor const& fixed = image1()->descriptor();
    // A 256 × 256 × 1 image without transformer goes image-wise; the same image with a
    // transformer, or a 256 × 1 × 1 image, goes pixel-wise.
    if (fixed.slices <= 1 && !transformer && fixed.height >= 2)
      return computeImagewise();
    double value = 0.0;
    // Rendering the input needs a current context. Without one the lambda has not run and value is
    // still 0.
    if (!GlUtils::withOpenGL([&] { value = computePixelwise(); }))
      logOnce("No OpenGL context to render the model input");
    return value;
  }

  Algorithm* SimilarityMeasureML::model(char const* name)
  {
    if (m_model)
      return m_model.get();
    PluginBase const* plugin = PluginManager::get().pluginInstance(g_pluginId);
    if (!plugin)
    {
      logOnce(fmt::format("The machine-learning plugin \"{}\" is not loaded: no model can be run", g_pluginId));
      return nullptr;
    }
    // The algorithm receives the input list here, which is why both paths fill the list before
    // they call this method.
    m_model = FactoryRegistry::get().instantiateAlgorithm(plugin, name, m_inputList);
    if (!m_model)
      logOnce(fmt::format("The machine-learning plugin has no algorithm \"{}\" for the model input", name));
    return m_model.get();
  }

  void SimilarityMeasureML::applyConfiguration()
  {
    // m_appliedPath starts out equal to a model path that was never set, so comparing the paths
    // alone would skip the first configuration; m_configured forces it.
    if (m_configured && m_modelPath == m_appliedPath)
      return;
    Properties properties;
    properties.setParam("configPath", m_modelPath);
    properties.setParam("Print on Log", false);
    m_model->configure(&properties);
    m_appliedPath = m_modelPath;
    m_configured = true;
  }

  // Needs an existing m_model. The callers ensure this by testing model() first in the same
  // condition, which stops before this call when it returned null.
  bool SimilarityMeasureML::runModel()
  {
    applyConfiguration();
    m_model->compute();
    if (m_model->status() != Algorithm::Success)
    {
      logOnce(fmt::format("The model \"{}\" failed (status {})", m_modelPath, m_model->status()));
      return false;
    }
    return true;
  }

  double SimilarityMeasureML::computeImagewise()
  {
    if (!m_pairing)
    {
      logOnce("No pairing function is set for the image-wise model");
      return 0.0;
    }
    // The input of an earlier evaluation is offered for refilling; on the first one the pointer is
    // null and the pairing function has to allocate an image.
    SharedImage* input = m_inputSet ? m_inputSet->get(-1) : nullptr;
    // Remembered before the call, because the pairing function may change the pointer. It decides
    // below whether there is a new image to take ownership of.
    bool const hadInput = input != nullptr;
    if (!m_pairing(image1(), image2(), input) || !input)
    {
      logOnce("The pairing function could not form the model input");
      return 0.0;
    }
    // Only a newly allocated image is wrapped in a shared_ptr. Wrapping one that the set already
    // owns would give it a second owner and delete it twice.
    if (!m_inputSet)
      m_inputSet = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(input));
    else if (!hadInput)
      m_inputSet->add(std::shared_ptr<SharedImage>(input));
    // Added once: later evaluations refill the image inside the same set, so the entry stays
    // valid.
    if (m_inputList.empty())
      m_inputList.add(m_inputSet.get());
    if (!model(g_imagewiseModel) || !runModel())
      return 0.0;

    OwningDataList outputs = m_model->takeOutput();
    // The first output that is a Tensor<2> decides; outputs of other types are passed over. The
    // element is read while the list still owns the tensor.
    for (int i = 0; i < outputs.size(); ++i)
      if (auto* tensor = dynamic_cast<Tensor<2>*>(outputs.getItem(i)))
        return (*tensor)(0, 0);
    logOnce("The image-wise model gave no tensor");
    return 0.0;
  }

  double SimilarityMeasureML::computePixelwise()
  {
    GlImage* fixedGl = image1()->gl();
    GlImage* movingGl = image2()->gl();
    if (!fixedGl || !movingGl)
    {
      logOnce("The images have no GPU copy");
      return 0.0;
    }
    // The input texture is made at the first evaluation and rendered into again afterwards, with
    // as many channels as the generator says it writes.
    if (!m_inputSet)
    {
      ImageDescriptor const& fixed = fixedGl->descriptor();
      auto output = std::make_shared<GlImage>(PixelType::Float, fixed.width, fixed.height, fixed.slices,
                                              m_generator->valueOutputChannels(), 0, nullptr);
      output->setSpacing(fixed.spacing, fixed.isMetric);
      auto input = std::make_shared<SharedImage>(std::shared_ptr<Image>(output));
      // The model's output takes the input's grid and pose: the fixed image's.
      input->setMatrix(image1()->matrix());
      m_inputSet = std::make_unique<SharedImageSet>(std::move(input));
    }
    SharedImage& input = *m_inputSet->get(-1);
    // Read from right to left: fixed texture coordinates go to world space, then to moving texture
    // coordinates, so the generator can look up the moving sample for a fixed voxel.
    Eigen::Matrix4d const transformMov = image2()->worldToTextureMatrix() * image1()->textureToWorldMatrix();
    m_generator->processVolume(fixedGl, movingGl, input.gl(), transformMov, nullptr, nullptr,
                               Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
    // The generator has just rendered into the GL copy, so the shared image is told that this copy
    // changed.
    input.setDirtyGl();
    // Cleared first so that the model sees exactly one input; otherwise the list would grow by one
    // entry per evaluation.
    m_inputList.clear();
    m_inputList.add(m_inputSet.get());
    if (!model(g_pixelwiseModel) || !runModel())
      return 0.0;

    // result has to outlive pixels, which points into it, until the mean is taken.
    std::unique_ptr<SharedImageSet> result = m_model->takeOutput().extractFirstImage(0, 0);
    MemImage const* pixels = result ? result->mem(-1) : nullptr;
    if (!pixels)
    {
      logOnce("The pixel-wise model gave no image");
      return 0.0;
    }
    return meanOfElements(*pixels);
  }

  bool SimilarityMeasureML::pairMriUs(SharedImage const* fixed, SharedImage const* moving, SharedImage*& result)
  {
    if (!fixed || !moving)
      return false;
    // The arguments are const while the preparation works in place, so both images are cloned. The
    // moving one comes first because this order becomes the channel order.
    SharedImageSet a(std::shared_ptr<SharedImage>(moving->clone()));
    SharedImageSet b(std::shared_ptr<SharedImage>(fixed->clone()));
    // The second image is not touched once the first has failed, and the merge then does not run
    // either.
    bool const prepared = prepareForPairing(a, 255.0) && prepareForPairing(b, 0.02288853284504463);
    MergeChannelsAlgorithm merge(std::as_const(a), std::as_const(b));
    if (prepared)
      merge.compute();
    if (prepared && merge.status() == Algorithm::Success)
    {
      if (std::unique_ptr<SharedImageSet> merged = merge.takeOutput().extractFirstImage())
      {
        MemImage* pixels = merged->mem(-1);
        // Set before the copy below, so that the image handed out carries the unit spacing.
        pixels->setSpacing(Eigen::Vector3d::Ones(), pixels->descriptor().isMetric);
        // A given image is overwritten and keeps its owner; otherwise a clone is released to the
        // caller, who has to take ownership, as computeImagewise() does.
        if (result)
          result->assign(*merged->get(-1));
        else
          result = merged->get(-1)->clone().release();
        return true;
      }
    }
    Log::write(Log::Error, "UsMriSimilarityNetworkAlgorithm::Concat2DImages", "Unable to concatenate images.");
    return false;
  }
} // namespace Tarvonix
