// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"

#include "Reg/features/FeatureMapsCpuEvaluator.h"
#include "Reg/features/QuasiRandomGenerator.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/cl/ClImage.h"
#include "TarvonixLib/cl/ClKernel.h"
#include "TarvonixLib/cl/ClProgram.h"
#include "TarvonixLib/cl/ClQuantization.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/optimization/OptimizerBFGS.h"
#include "TarvonixLib/processing/PointCorr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Registers a moving multi-channel feature image to a fixed one by optimising a pose, and
    // optionally a deformation, whose cost and gradient are summed by an OpenCL kernel. Searches
    // call `evaluate` or `batchEval`; these go through `prepare`, which rebuilds whatever was
    // dropped, then `prepareMatrices`, `runBatch` and a host-side penalty on point pairs. Setters
    // and property signals do no device work: they reset the images, voxel list or program they
    // invalidate. Parameter vectors share one layout, pose first and deformation after it, and
    // poses are relative to `m_initialMovingPose`.
    constexpr char kFeatureMapsCategory[] = "FeatureMapsRegistrationAlgorithm";
    constexpr char kKernelName[] = "featureMapsRegistration";
    constexpr char kProgramName[] = "FeatureMapsRegistration.cl";

    template <class... Args>
    void logAt(int level, fmt::format_string<Args...> format, Args&&... args)
    {
      Log::write(level, kFeatureMapsCategory, format, std::forward<Args>(args)...);
    }

    /// A device buffer whose shape is given outermost first: {slices, height, width, channels...}.
    std::unique_ptr<ClImage> createBuffer(ClEnvironment const& environment, PixelType pixelType,
                                          std::vector<int> const& dims, void const* data)
    {
      // Dimensions that were not given count as 1, and those from the fourth on multiply into the
      // channel count. {2, 3, 4, 5, 6} gives 2 slices, height 3, width 4 and 30 channels, while
      // {N, 4} becomes N slices of height 4 with width 1 and one channel.
      auto dim = [&dims](std::size_t i) { return i < dims.size() ? dims[i] : 1; };
      int channels = dim(3);
      for (std::size_t i = 4; i < dims.size(); ++i)
        channels *= dims[i];
      ImageDescriptor descriptor(pixelType, dim(2), dim(1), dim(0), channels);
      return std::make_unique<ClImage>(descriptor, ClImage::Buffer, ClImage::ReadWrite, data, environment);
    }

    /// The focused CPU image of a set as float elements: kernels read features as floats.
    std::unique_ptr<ClImage> featureImage(SharedImageSet const& set, ClEnvironment const& environment)
    {
      MemImage const& image = *set.mem(-1);
      if (image.descriptor().pixelType == PixelType::Float)
        return std::make_unique<ClImage>(image, ClImage::Buffer, ClImage::DeviceReadWrite, environment);
      // Other pixel types are converted element by element through `valueDouble`. Only the pixel
      // type of the descriptor changes, so size and channel count stay those of the source image.
      ImageDescriptor descriptor = image.descriptor();
      descriptor.pixelType = PixelType::Float;
      std::vector<float> values(descriptor.numberOfElements());
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(image.valueDouble(i));
      return std::make_unique<ClImage>(descriptor, ClImage::Buffer, ClImage::DeviceReadWrite, values.data(),
                                       environment);
    }

    bool sameSize(SharedImageSet const& a, SharedImageSet const& b)
    {
      return !a.empty() && !b.empty() && a.get(-1)->descriptor().size() == b.get(-1)->descriptor().size();
    }

    // A power of two shares no bit with its predecessor: 64 & 63 is 0, but 48 & 47 is 32. The test
    // for a positive value keeps out 0, which would pass the bit test.
    bool isPowerOfTwo(int value)
    {
      return value > 0 && (value & (value - 1)) == 0;
    }

    bool allFinite(std::vector<double> const& x)
    {
      return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
    }

    /// Local searches in a row at most, each from the result of the one before (see `compute`).
    constexpr int kLocalSearchRuns = 5;

    /// Whether a run from `start` to `end` moved a parameter by more than the optimiser's tolerance of it.
    bool movedBeyondTolerance(Optimizer const& optimizer, std::vector<double> const& start,
                              std::vector<double> const& end)
    {
      // The limit is set per parameter. With a tolerance of 0.01 and a step size of 1, going from
      // 10 to 10.02 counts as a move and going from 10 to 10.005 does not. `end` must be at least
      // as long as `start`.
      for (std::size_t i = 0; i < start.size(); ++i)
        if (std::abs(end[i] - start[i]) > optimizer.tolerance() * optimizer.stepSizeOf(static_cast<int>(i)))
          return true;
      return false;
    }
  } // namespace

  /// Buffers of one batch size and channel count, reused from batch to batch.
  struct FeatureMapsRegistrationAlgorithm::WorkingSet
  {
    std::unique_ptr<ClImage> matrixBuffer;
    std::unique_ptr<ClImage> outputBuffer;
    std::unique_ptr<TypedImage<float>> outputHost;
    int batchSize = 0;
    int outputChannels = 0;
    // Number of partial sums the kernel writes for each parameter vector; `batchEval` adds them up
    // on the host.
    int groups = 0;
  };

  FeatureMapsRegistrationAlgorithm::FeatureMapsRegistrationAlgorithm(SharedImageSet& fixed, SharedImageSet& moving,
                                                                     SharedImageSet* weight)
    : m_moving(&moving)
    , m_fixed(&fixed)
    , m_weight(weight)
  {
    p_similarity.setAttribute("values", "Dot Product, Squared Distance");
    p_transformation.setAttribute("values", "Rigid, Affine");
    p_blockSize.setAttribute("hidden", "true");
    SignalReceiver* const receiver = this;

    // Rigid and affine poses differ in parameter count, so the current vector has to be resized
    // with the choice; otherwise `batchEval` would compare new vectors with a stale length.
    p_transformation.signalValueChanged.connect(receiver, [this](Transformation const&) { adaptCurrentParameters(); });
    // The pose at construction is the base that parameters are applied to. `applyRegistration`
    // multiplies onto this copy and not onto the image's current matrix, so repeated calls do not
    // accumulate.
    m_initialMovingPose = moving.matrixToWorld();
    m_currentParameters.assign(parameters().size(), 0.0);
    if (m_weight && !sameSize(*m_weight, moving))
    {
      logAt(Log::Warning, "Moving and Weight have different dimensions, ignoring weight");
      m_weight = nullptr;
    }

    // What each change invalidates; the next preparation rebuilds it.
    p_similarity.signalValueChanged.connect(receiver, [this](Similarity const&) { dropProgram(); });
    // The pose parameter count is compiled in through OUT_CH, DEF_GRAD_INDEX and NUM_MAT.
    p_transformation.signalValueChanged.connect(receiver, [this](Transformation const&) { dropProgram(); });
    // Both the QUANTIZED define and the 8-bit copies hang on this switch. Dropping the copies also
    // resets their scales to 1.
    p_quantize.signalValueChanged.connect(receiver,
                                          [this](bool const&)
                                          {
                                            dropProgram();
                                            dropQuantizedImages();
                                          });
    p_blockSize.signalValueChanged.connect(receiver,
                                           [this](int const&)
                                           {
                                             dropProgram();
                                             m_voxelList.reset();
                                           });
    // The threshold decides which voxels the list holds.
    p_weightThreshold.signalValueChanged.connect(receiver, [this](double const&) { m_voxelList.reset(); });
  }

  FeatureMapsRegistrationAlgorithm::~FeatureMapsRegistrationAlgorithm()
  {
    // The connected lambdas capture `this`, so they are disconnected before the object goes away.
    disconnectAll();
  }

  // Expects the sets in the order fixed, moving, optional weight. With a null `algorithm` it only
  // answers whether the data fits; otherwise it hands out a new object made with plain `new`,
  // which the caller has to delete.
  bool FeatureMapsRegistrationAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() < 2 || data.size() > 3)
      return false;
    std::vector<SharedImageSet*> const sets = data.getImages(0, 0);
    if (sets.size() < 2 || sets.size() > 3)
      return false;
    for (SharedImageSet const* set : sets)
      if (!set || set->empty())
        return false;
    // The channel count is read from the fixed set and the moving set must match it, because
    // features are compared channel by channel. Single-channel images are turned down.
    int const channels = sets[0]->get(-1)->descriptor().channels;
    if (channels < 2 || sets[1]->get(-1)->descriptor().channels != channels)
      return false;
    // The weight belongs to the moving image's voxels, so its size is compared with the second set
    // and not with the first.
    if (sets.size() == 3 && (sets[2]->get(-1)->descriptor().channels != 1 || !sameSize(*sets[2], *sets[1])))
      return false;
    if (algorithm)
      *algorithm = new FeatureMapsRegistrationAlgorithm(*sets[0], *sets[1], sets.size() == 3 ? sets[2] : nullptr);
    return true;
  }

  std::string FeatureMapsRegistrationAlgorithm::inputDescription()
  {
    return "fixed and moving feature images with the same number of channels (at least 2), optionally followed "
           "by a one-channel weight of the moving image's size";
  }

  void FeatureMapsRegistrationAlgorithm::configuration(Properties* properties) const
  {
    OptimizingAlgorithm::configuration(properties);
    if (properties)
      if (Properties* optimizer = properties->subProperties("Optimizer"))
        optimizer->setAttributes(PropertiesDetail::formatAttributes({{"hidden", "true"}}));
  }

  // ---------------------------------------------------------------------------------------------------------------
  // Configuration and preparation

  std::vector<FeatureMapsRegistrationAlgorithm::OptimizationParameter>
  FeatureMapsRegistrationAlgorithm::parameters() const
  {
    double const t = p_translationRange;
    double const r = p_rotationRange;
    std::vector<OptimizationParameter> list = {
        {"Translation X", -t, t}, {"Translation Y", -t, t}, {"Translation Z", -t, t},
        {"Rotation X", -r, r},    {"Rotation Y", -r, r},    {"Rotation Z", -r, r},
    };
    if (p_transformation.value() == Affine)
      for (char const* name : {"Scale X", "Scale Y", "Scale Z", "Shear X", "Shear Y", "Shear Z"})
        list.push_back({name, -10.0, 10.0});
    if (m_deformation)
      for (OptimizationParameter const& p : m_deformation->parameters())
        list.push_back(p);
    return list;
  }

  // Brings every device object up to date and is cheap when nothing was dropped, which is why
  // `batchEval` can call it each time. The steps depend on each other: float images feed the
  // quantiser, the quantised copies decide the defines, and the kernel comes from the program.
  bool FeatureMapsRegistrationAlgorithm::prepare()
  {
    bool finish = false;
    if (!m_environment)
    {
      try
      {
        m_environment = &ClEnvironment::defaultEnvironment();
      }
      catch (std::exception const& e)
      {
        setStatus(OpenClFailed);
        logAt(Log::Error, "Failed creating OpenCL environment");
        logAt(Log::Info, "OpenCL is unavailable: {}", e.what());
        return false;
      }
      logAt(Log::Debug, "Device: {} CC: {}", m_environment->device().name(),
            m_environment->device().cudaComputeCapability());
      finish = true;
    }
    if (!checkBlockSize())
      return false;
    // Asked before the steps below fill these members, since afterwards it would no longer show
    // that something had to be created.
    finish = finish || !m_fixedImage || !m_movingImage || !m_voxelList || !m_program || !m_kernel;

    if (!createFeatureImages())
      return false;
    // Has to run before the program is built, because `programDefines` asks whether the quantised
    // copies exist.
    quantizeFeatures();
    // Quantising may just have dropped a program that was still there at the first test, so the
    // question is put again.
    finish = finish || !m_program;
    if (!m_voxelList && !computeVoxelPositions())
      return false;
    if (!m_program)
    {
      // A kernel left from an earlier program must not survive into the new one; with it gone, the
      // block below creates a matching one.
      m_kernel.reset();
      if (!createProgram())
      {
        logAt(Log::Error, "Error in creating CL program");
        setStatus(Error);
        return false;
      }
    }
    if (!m_kernel)
    {
      try
      {
        m_kernel = m_program->createKernel(kKernelName);
        ++m_buildCounts.kernel;
      }
      catch (std::exception const& e)
      {
        logAt(Log::Error, "Error in creating CL kernel");
        logAt(Log::Info, "{}", e.what());
        setStatus(Error);
        return false;
      }
      // The limit for a compiled kernel can be lower than the device's general limit that
      // `checkBlockSize` tests, and it is known only once the kernel exists.
      if (m_kernel->workGroupSize() < static_cast<std::size_t>(p_blockSize.value()))
      {
        logAt(Log::Error, "blockSize {} exceeds the work-group size of {} that the kernel allows on this device",
              p_blockSize.value(), m_kernel->workGroupSize());
        // Without this reset the next call would find a kernel, skip this block and run with a
        // block size the device does not allow.
        m_kernel.reset();
        setStatus(Error);
        return false;
      }
    }
    // Waits for the queued uploads and builds only when this call created something, so that an
    // evaluation with everything in place pays no extra synchronisation.
    if (finish && m_environment->commandQueue().finish() != CL_SUCCESS)
    {
      logAt(Log::Error, "Error in CL preparation");
      return false;
    }
    setStatus(Success);
    return true;
  }

  // Reads the device limit from `m_environment`, which `prepare` must have set before. With a
  // limit of 256, a block size of 128 passes, while 96 and 512 are refused.
  bool FeatureMapsRegistrationAlgorithm::checkBlockSize()
  {
    int const blockSize = p_blockSize;
    std::size_t const limit = m_environment->device().maxWorkGroupSize();
    if (isPowerOfTwo(blockSize) && static_cast<std::size_t>(blockSize) <= limit)
      return true;
    logAt(Log::Error, "blockSize must be a power of two of at most {} (the device's work-group limit), not {}", limit,
          blockSize);
    setStatus(Error);
    return false;
  }

  // The inputs are checked on every call, but an image is uploaded only if its buffer is missing.
  // After `setMovingFeatures` the fixed buffer is therefore kept and only the moving one is made
  // again.
  bool FeatureMapsRegistrationAlgorithm::createFeatureImages()
  {
    if (m_fixed->empty() || m_moving->empty())
    {
      logAt(Log::Error, "The fixed or the moving feature set holds no image");
      setStatus(IncompleteInput);
      return false;
    }
    if (m_fixed->get(-1)->descriptor().channels != m_moving->get(-1)->descriptor().channels)
    {
      logAt(Log::Error, "Fixed and moving features have different channel counts ({} and {})",
            m_fixed->get(-1)->descriptor().channels, m_moving->get(-1)->descriptor().channels);
      setStatus(InvalidInput);
      return false;
    }
    try
    {
      if (!m_fixedImage)
      {
        m_fixedImage = featureImage(*m_fixed, *m_environment);
        ++m_buildCounts.fixedImage;
      }
      if (!m_movingImage)
      {
        m_movingImage = featureImage(*m_moving, *m_environment);
        ++m_buildCounts.movingImage;
      }
    }
    catch (std::exception const& e)
    {
      logAt(Log::Error, "Copying the features to the OpenCL device failed: {}", e.what());
      setStatus(Error);
      return false;
    }
    return true;
  }

  void FeatureMapsRegistrationAlgorithm::quantizeFeatures()
  {
    if (!p_quantize)
      return;
    if (p_similarity.value() != DotProduct)
    {
      // Squared distances of 8-bit values lose too much; the evaluation stays on the float images.
      logAt(Log::Warning, "Quantization can only be used with dot-product similarity. Not using it.");
      return;
    }
    // This early return matters for speed: the end of the function drops the program, so going on
    // with both copies in place would force a new build at every evaluation.
    if (m_quantizedFixedImage && m_quantizedMovingImage)
      return;
    m_quantizer = std::make_unique<ClQuantization>(*m_environment);
    // Each copy is made only if it is missing, so a change of the moving features costs one
    // quantisation. The scale returned with it is needed in `batchEval` to bring the sums back to
    // the range of the float features.
    if (!m_quantizedFixedImage)
    {
      std::tie(m_quantizedFixedImage, m_fixedScale) = m_quantizer->process(*m_fixedImage);
      ++m_buildCounts.quantizedFixed;
    }
    if (!m_quantizedMovingImage)
    {
      std::tie(m_quantizedMovingImage, m_movingScale) = m_quantizer->process(*m_movingImage);
      ++m_buildCounts.quantizedMoving;
    }
    // The program's defines depend on whether quantised copies are read.
    dropProgram();
  }

  // Builds the list of voxels to visit on the host and copies it to the device. It also sets
  // `m_totalWeight`, the divisor that turns the kernel's sums into a weighted mean.
  bool FeatureMapsRegistrationAlgorithm::computeVoxelPositions()
  {
    if (!m_moving || m_moving->empty())
      return false;
    FeatureVoxelList list = FeatureVoxelList::build(*m_moving, m_weight, p_weightThreshold);
    m_totalWeight = list.totalWeight;
    // A total of zero would make that division meaningless, so preparation fails here.
    // `m_voxelList` stays empty and the next call tries again.
    if (list.totalWeight <= 0.0)
    {
      logAt(Log::Error, "Weight is all zeros");
      return false;
    }
    logAt(Log::Debug, "Work divided in {} blocks ({}% sparsity)", list.entries.size(), list.sparsityPercent());
    try
    {
      // The entries are passed on as raw memory, four unsigned integers each, so the layout of an
      // entry has to match what the kernel reads.
      m_voxelList = createBuffer(*m_environment, PixelType::UnsignedInt, {static_cast<int>(list.entries.size()), 4},
                                 list.entries.data());
    }
    catch (std::exception const& e)
    {
      logAt(Log::Error, "Copying the voxel list to the OpenCL device failed: {}", e.what());
      return false;
    }
    // Moved only after the upload has read the data. The host copy stays in use: its length is a
    // kernel argument, and `referenceBatchEval` walks the same entries.
    m_voxelEntries = std::move(list.entries);
    ++m_buildCounts.voxelList;
    return true;
  }

  // Whatever appears here is fixed at compile time, so any change of these values must be paired
  // with `dropProgram`.
  std::string FeatureMapsRegistrationAlgorithm::programDefines() const
  {
    int const pose = poseCount();
    int const channels = m_moving->empty() ? 0 : m_moving->get(-1)->descriptor().channels;
    std::string defines;
    if (p_similarity.value() == SquaredDistance)
      defines += "#define SSD \n";
    if (usesQuantizedImages())
      defines += "#define QUANTIZED \n";
    defines += fmt::format("#define BLOCK_SIZE {}\n", p_blockSize.value());
    defines += fmt::format("#define CH {}\n", channels);
    defines += fmt::format("#define OUT_CH {}\n", outputChannels());
    // Output channel 0 is the cost and the pose derivatives follow, so deformation derivatives
    // start at pose + 1. With six pose parameters that is index 7.
    defines += fmt::format("#define DEF_GRAD_INDEX {}\n", pose + 1);
    // Per parameter vector there are two matrices besides the pose derivatives, in the order
    // `prepareMatrices` pushes them. Six pose parameters give eight.
    defines += fmt::format("#define NUM_MAT {}\n", pose + 2);
    return defines;
  }

  // The deformation contributes source code that is pasted into the kernel at the placeholders;
  // without one they become empty text. This is why `setDeformation` has to drop the program.
  // Failure details are logged here, while `prepare` sets the status.
  bool FeatureMapsRegistrationAlgorithm::createProgram()
  {
    ClProgram::Placeholders placeholders = {
        {"$DEFORMATION_ARGUMENTS", m_deformation ? m_deformation->argumentsCode() : ""},
        {"$DEFORMATION_CODE", m_deformation ? m_deformation->deformationCode() : ""},
        {"$DEFORMATION_GRADIENT_CODE", m_deformation ? m_deformation->gradientCode() : ""},
        {"$DEFORMATION_FUNCTIONS", m_deformation ? m_deformation->functionsCode() : ""},
    };
    try
    {
      m_program = std::make_unique<ClProgram>(kProgramName, programDefines(), "", *m_environment, placeholders);
    }
    catch (std::exception const& e)
    {
      logAt(Log::Info, "{}", e.what());
      return false;
    }
    ++m_buildCounts.program;
    return true;
  }

  // Used both for the QUANTIZED define and for choosing the buffers in `runBatch`. The two must
  // agree, or the kernel would read one element type from a buffer holding another. Copies may
  // still exist after a switch to squared distance; they are then left unused.
  bool FeatureMapsRegistrationAlgorithm::usesQuantizedImages() const
  {
    return p_quantize && p_similarity.value() == DotProduct && m_quantizedMovingImage && m_quantizedFixedImage;
  }

  // The new set is stored by pointer and must outlive its use here. It is assigned first because
  // `setMovingWeight` compares the weight's size with `m_moving`. The initial pose and the current
  // parameters are left as they are.
  void FeatureMapsRegistrationAlgorithm::setMovingFeatures(SharedImageSet& moving, SharedImageSet* weight)
  {
    m_moving = &moving;
    m_movingImage.reset();
    m_quantizedMovingImage.reset();
    setMovingWeight(weight);
  }

  void FeatureMapsRegistrationAlgorithm::setMovingWeight(SharedImageSet* weight)
  {
    if (weight && !sameSize(*weight, *m_moving))
    {
      logAt(Log::Warning, "Moving and Weight have different dimensions, ignoring weight");
      weight = nullptr;
    }
    // A null weight is valid and means that no weight is used. The voxel list and its total depend
    // on the weight, so both are cleared, and the next preparation computes them together.
    m_weight = weight;
    m_totalWeight = 0.0;
    m_voxelList.reset();
    m_voxelEntries.clear();
    m_workingSet.reset();
    dropProgram();
  }

  void FeatureMapsRegistrationAlgorithm::dropProgram()
  {
    m_kernel.reset();
    m_program.reset();
  }

  void FeatureMapsRegistrationAlgorithm::dropQuantizedImages()
  {
    m_quantizedFixedImage.reset();
    m_quantizedMovingImage.reset();
    m_fixedScale = 1.0f;
    m_movingScale = 1.0f;
  }

  // ---------------------------------------------------------------------------------------------------------------
  // Evaluation

  double FeatureMapsRegistrationAlgorithm::evaluate(int n, double const* x, double* gradient)
  {
    std::vector<double> const result = eval(std::vector<double>(x, x + n));
    if (gradient)
      for (int i = 0; i < std::min(static_cast<int>(result.size()) - 1, n); ++i)
        gradient[i] = result[1 + i];
    return result[0];
  }

  std::vector<double> FeatureMapsRegistrationAlgorithm::eval(std::vector<double> const& x)
  {
    std::vector<std::vector<double>> results = batchEval({x});
    if (results.empty())
    {
      logAt(Log::Error, "Evaluation failed");
      // A failed evaluation yields NaN for the cost and each derivative, in the usual length, so
      // callers can index the result as they would a good one.
      return std::vector<double>(outputChannels(), std::numeric_limits<double>::signaling_NaN());
    }
    return std::move(results.front());
  }

  // Returns one vector per input, holding the cost and then its derivatives in parameter order. An
  // empty result stands for failure, and also for an empty input, so callers compare sizes.
  std::vector<std::vector<double>>
  FeatureMapsRegistrationAlgorithm::batchEval(std::vector<std::vector<double>> const& vectors)
  {
    if (!prepare())
      return {};
    if (!m_moving || m_moving->empty())
    {
      logAt(Log::Error, "Unexpected NULL moving volume");
      return {};
    }
    if (m_totalWeight == 0.0)
    {
      logAt(Log::Error, "Total weight is zero");
      return {};
    }
    std::size_t const n = m_currentParameters.size();
    if (vectors.empty())
      return {};
    // All vectors go into one matrix buffer of fixed stride, hence a single wrong length rejects
    // the whole batch before anything is sent to the device.
    for (std::vector<double> const& x : vectors)
      if (x.size() != n)
      {
        logAt(Log::Error, "Mismatch in parameters size: current is {} and trying to set {}", n, x.size());
        return {};
      }
    if (!ClEnvironment::clCheck(*m_environment))
      return {};

    std::vector<Eigen::Matrix4d> const matrices = prepareMatrices(vectors);
    try
    {
      if (!runBatch(vectors, matrices))
        return {};
    }
    catch (std::exception const& e)
    {
      logAt(Log::Error, "Running the feature-map kernel failed: {}", e.what());
      return {};
    }

    // Read after `runBatch`, which may have replaced the working set to suit this batch.
    int const outputChannels = m_workingSet->outputChannels;
    int const groups = m_workingSet->groups;
    // A dot product of quantised features is off by both scales, and their product undoes that.
    // Scales of 0.5 and 0.25 with a total weight of 1000 give a factor of 0.125 / 1000 = 0.000125.
    // Float images need only the division by the weight.
    float const scaleProduct = usesQuantizedImages() ? m_fixedScale * m_movingScale : 1.0f;
    double const factor = static_cast<double>(scaleProduct) / m_totalWeight;
    float const* output = m_workingSet->outputHost->pointer();
    std::size_t const perVector = static_cast<std::size_t>(poseCount()) + 2;
    std::vector<std::vector<double>> results(vectors.size());
    for (std::size_t b = 0; b < vectors.size(); ++b)
    {
      std::vector<double> r(outputChannels, 0.0);
      // The output is laid out by vector, then group, then channel. With 3 groups and 7 channels,
      // the cost of vector 1 in group 2 sits at (1 * 3 + 2) * 7 = 35.
      for (int g = 0; g < groups; ++g)
        for (int k = 0; k < outputChannels; ++k)
          r[k] += output[(b * groups + g) * outputChannels + k];
      for (double& v : r)
        v *= factor;
      // Added after the scaling because the penalty has its own weight and must not be divided by
      // the voxel weight.
      addPointCorrPenalty(r, vectors[b], &matrices[b * perVector]);
      results[b] = std::move(r);
    }
    return results;
  }

  bool FeatureMapsRegistrationAlgorithm::runBatch(std::vector<std::vector<double>> const& vectors,
                                                  std::vector<Eigen::Matrix4d> const& matrices)
  {
    int const batchSize = static_cast<int>(vectors.size());
    int const channels = static_cast<int>(outputChannels());
    int const numMatrices = poseCount() + 2;
    // Buffers are kept while batch size and channel count stay the same, as they do over the
    // passes of a search. Either change alters the buffer shapes and needs a new set.
    if (!m_workingSet || m_workingSet->batchSize != batchSize || m_workingSet->outputChannels != channels)
    {
      auto set = std::make_unique<WorkingSet>();
      set->batchSize = batchSize;
      set->outputChannels = channels;
      // Rounds 16 * compute units / batch size up, so that small batches still split into enough
      // work-groups to occupy the device. With 10 compute units a batch of 64 gets (64 + 160 - 1)
      // / 64 = 3 groups per vector, and a batch of 256 gets 1.
      set->groups = (batchSize + 16 * m_environment->device().maxComputeUnits() - 1) / batchSize;
      set->matrixBuffer = createBuffer(*m_environment, PixelType::Float, {batchSize, numMatrices, 3, 4}, nullptr);
      set->outputBuffer = createBuffer(*m_environment, PixelType::Float, {batchSize, set->groups, channels}, nullptr);
      set->outputHost = std::make_unique<TypedImage<float>>(set->outputBuffer->descriptor());
      // Assigned only once all buffers exist; if a creation throws, the earlier set stays whole.
      m_workingSet = std::move(set);
      ++m_buildCounts.workingSet;
    }

    std::vector<float> packed;
    packed.reserve(matrices.size() * 12);
    // Written out row by row because Eigen stores a `Matrix4d` by columns. The fourth row is left
    // out, which leaves 12 floats per matrix, the 3 x 4 shape of the buffer.
    for (Eigen::Matrix4d const& m : matrices)
      for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col)
          packed.push_back(static_cast<float>(m(row, col)));
    if (!m_workingSet->matrixBuffer->update(packed.data(), packed.size()))
    {
      logAt(Log::Error, "Uploading the transformation matrices failed");
      return false;
    }

    bool const quantized = usesQuantizedImages();
    // Sizes come from the float images in both cases, since the quantised copies cover the same
    // grid.
    ImageDescriptor const& movingSize = m_movingImage->descriptor();
    ImageDescriptor const& fixedSize = m_fixedImage->descriptor();
    ClKernel& kernel = *m_kernel;
    kernel.setArgument(0, quantized ? *m_quantizedMovingImage : *m_movingImage);
    kernel.setArgument(1, quantized ? *m_quantizedFixedImage : *m_fixedImage);
    kernel.setArgument(2, *m_workingSet->matrixBuffer);
    kernel.setArgument(3, *m_workingSet->outputBuffer);
    kernel.setArgument(4, *m_voxelList);
    kernel.setArgument(5, cl_int3{{movingSize.width, movingSize.height, movingSize.slices}});
    kernel.setArgument(6, cl_int3{{fixedSize.width, fixedSize.height, fixedSize.slices}});
    kernel.setArgument(7, static_cast<cl_int>(m_voxelEntries.size()));
    kernel.setArgument(8, static_cast<cl_int>(batchSize));
    kernel.setArgument(9, static_cast<cl_int>(m_workingSet->groups));
    // Arguments 0 to 9 are fixed, and the deformation appends its own from 10 on. A new fixed
    // argument would have to move this start index and the kernel's signature along with it.
    if (m_deformation)
      m_deformation->setKernelArguments(kernel, 10, vectors, poseCount());
    std::size_t const blockSize = static_cast<std::size_t>(p_blockSize.value());
    // Starts one work-group per vector and group, as many as the output buffer has rows. A block
    // size of 128 with 64 vectors and 3 groups makes 24576 work-items in 192 work-groups.
    if (!kernel.run(blockSize * batchSize * m_workingSet->groups, blockSize))
      return false;
    if (!m_workingSet->outputBuffer->download(*m_workingSet->outputHost))
    {
      logAt(Log::Error, "Reading the kernel's results failed");
      return false;
    }
    return true;
  }

  // Computes the pose part on the CPU with the same matrices, normalisation and penalty as
  // `batchEval`, and does not call `prepare`, so it needs no OpenCL device.
  std::vector<std::vector<double>>
  FeatureMapsRegistrationAlgorithm::referenceBatchEval(std::vector<std::vector<double>> const& vectors)
  {
    // Without a current device list (never built, or dropped by a change) the list is built here alone.
    if (!m_voxelList)
    {
      FeatureVoxelList list = FeatureVoxelList::build(*m_moving, m_weight, p_weightThreshold);
      m_voxelEntries = std::move(list.entries);
      m_totalWeight = list.totalWeight;
    }
    if (m_voxelEntries.empty() || m_totalWeight <= 0.0)
      return {};
    FeatureMapsCpuEvaluator const twin(*m_moving->mem(-1), *m_fixed->mem(-1), m_voxelEntries,
                                       p_similarity.value() == SquaredDistance);
    std::vector<Eigen::Matrix4d> const matrices = prepareMatrices(vectors);
    std::vector<std::vector<double>> results = twin.evaluate(matrices, poseCount());
    std::size_t const perVector = static_cast<std::size_t>(poseCount()) + 2;
    for (std::size_t b = 0; b < results.size(); ++b)
    {
      // No quantisation scale enters here, because the evaluator reads the original images; only
      // the weight is divided out.
      for (double& v : results[b])
        v /= m_totalWeight;
      addPointCorrPenalty(results[b], vectors[b], &matrices[b * perVector]);
    }
    return results;
  }

  // Takes only the leading pose values, so a full vector with deformation parameters at its end
  // can be passed as it is.
  Eigen::Matrix4d FeatureMapsRegistrationAlgorithm::poseMatrix(std::vector<double> const& x) const
  {
    std::vector<double> const pose(x.begin(), x.begin() + std::min<std::size_t>(x.size(), poseCount()));
    return p_transformation.value() == Affine ? Pose::affineToMat(pose, false) : Pose::eulerToMat(pose);
  }

  Eigen::Matrix4d FeatureMapsRegistrationAlgorithm::poseDerivative(int i, std::vector<double> const& x) const
  {
    std::vector<double> const pose(x.begin(), x.begin() + std::min<std::size_t>(x.size(), poseCount()));
    return p_transformation.value() == Affine ? Pose::affineDerivative(i, pose, false) : Pose::eulerDerivative(i, pose);
  }

  // Pushes for each vector W, F and one D_i per pose parameter. W takes a moving pixel to the
  // world, F takes the world to a fixed pixel, and D_i gives the derivative of the fixed pixel
  // position by parameter i.
  std::vector<Eigen::Matrix4d>
  FeatureMapsRegistrationAlgorithm::prepareMatrices(std::vector<std::vector<double>> const& vectors) const
  {
    Eigen::Matrix4d const movingPixelToImage = m_moving->get(-1)->pixelToImageMatrix();
    // The pose acts about the rotation centre: `a` shifts the centre to the origin and `b` shifts
    // it back before the initial pose is applied. This must stay the same chain as in
    // `registrationMatrix` and `applyRegistration`, or the optimum found would not be the pose
    // that is set.
    Eigen::Matrix4d const a = Pose::translation(-m_rotationCenter) * movingPixelToImage;
    Eigen::Matrix4d const b = m_initialMovingPose * Pose::translation(m_rotationCenter);
    Eigen::Matrix4d const f = m_fixed->get(-1)->worldToPixelMatrix();
    // Of the whole product only the pose depends on the parameters, so a derivative is the
    // constant `c`, the pose's derivative and the constant `a`. The constant parts are computed
    // once per batch.
    Eigen::Matrix4d const c = f * b;
    std::vector<Eigen::Matrix4d> matrices;
    matrices.reserve(vectors.size() * (poseCount() + 2));
    for (std::vector<double> const& x : vectors)
    {
      matrices.push_back(b * poseMatrix(x) * a);
      matrices.push_back(f);
      for (int i = 0; i < poseCount(); ++i)
        matrices.push_back(c * poseDerivative(i, x) * a);
    }
    return matrices;
  }

  // Adds to the cost and gradient in `r` a penalty for point pairs further apart than `m_margin`.
  // `matrices` must point to the block of the same vector `x`, beginning with its W.
  void FeatureMapsRegistrationAlgorithm::addPointCorrPenalty(std::vector<double>& r, std::vector<double> const& x,
                                                             Eigen::Matrix4d const* matrices) const
  {
    if (!m_pointCorrespondences || m_pointCorrespondences->size() == 0)
      return;
    int const count = m_pointCorrespondences->size();
    int const pose = poseCount();
    // Dividing by the number of pairs makes the weight independent of how many there are. It is
    // negative when the similarity is maximised.
    double const w = m_penaltyWeight / count;
    Eigen::Matrix4d const fixedPixelToWorld = m_fixed->get(-1)->pixelToWorldMatrix();
    Eigen::Matrix4d const movingWorldToPixel = m_moving->get(-1)->worldToPixelMatrix();
    std::vector<double> d;
    // The deformation object keeps its own parameters, so it must be given those of `x` before
    // points are transformed. Afterwards it is left holding the values of this vector.
    if (m_deformation)
    {
      d.assign(x.begin() + pose, x.end());
      m_deformation->setParameters(d.data());
    }
    for (int j = 0; j < count; ++j)
    {
      Eigen::Vector4d const g = movingWorldToPixel * m_pointCorrespondences->movingWorld(j).homogeneous();
      Eigen::Vector3d const q = (matrices[0] * g).head<3>();
      Eigen::Vector3d const fixedPoint = m_pointCorrespondences->fixedWorld(j);
      Eigen::Vector3d const f = m_deformation ? m_deformation->transformPoint(fixedPoint) : fixedPoint;
      Eigen::Vector3d const e = q - f;
      double const length = e.norm();
      // Distances inside the margin cost nothing, and beyond it the excess counts squared. With a
      // margin of 2, a distance of 5 gives s = 3 and adds 9 * w; a distance of 1 adds nothing and
      // has no gradient.
      double const s = std::max(length - m_margin, 0.0);
      r[0] += w * s * s;
      // This is the derivative of s * s by the moved point: length 2 * s in the direction of `e`.
      // The lower bound on the length avoids 0 / 0 when the two points coincide.
      Eigen::Vector3d const u = e * 2.0 * s / std::max(length, 1e-12);
      // The derivative matrices end in fixed pixels because they contain F, so the result is taken
      // back to world units, in which `u` is measured.
      for (int i = 0; i < pose; ++i)
        r[1 + i] += w * u.dot((fixedPixelToWorld * matrices[2 + i] * g).head<3>());
      // The deformation's derivatives are taken by central differences, with 0.001 to either side
      // and hence the division by 0.002. Each costs two extra point transforms per pair.
      for (std::size_t l = 0; l < d.size(); ++l)
      {
        std::vector<double> shifted = d;
        shifted[l] = d[l] + 0.001;
        m_deformation->setParameters(shifted.data());
        Eigen::Vector3d const plus = m_deformation->transformPoint(fixedPoint);
        shifted[l] = d[l] - 0.001;
        m_deformation->setParameters(shifted.data());
        Eigen::Vector3d const minus = m_deformation->transformPoint(fixedPoint);
        // Restores the unshifted parameters, as the next pair's `transformPoint` relies on them.
        m_deformation->setParameters(d.data());
        // Subtracted because the deformed fixed point enters `e` with a minus sign.
        r[1 + pose + l] -= w * u.dot((plus - minus) / 0.002);
      }
    }
  }

  // Keeps the pointer only, so the correspondences must outlive their use; null turns the penalty
  // off. The sign is fixed here so that the penalty always worsens the cost: added when squared
  // distance is minimised, subtracted when the dot product is maximised. The similarity therefore
  // has to be chosen before this call.
  void FeatureMapsRegistrationAlgorithm::setPointCorrespondencesPenalty(PointCorr const* correspondences, double margin,
                                                                        double weight)
  {
    m_pointCorrespondences = correspondences;
    m_margin = margin;
    m_penaltyWeight = p_similarity.value() == SquaredDistance ? weight : -weight;
  }

  // The centre is given in world coordinates but stored in the moving image's own, because
  // `prepareMatrices` applies it before the initial pose. The conversion uses the image's matrix
  // at the time of the call.
  void FeatureMapsRegistrationAlgorithm::setRotationCenter(Eigen::Vector3d const& world)
  {
    m_rotationCenter = (m_moving->matrix() * world.homogeneous()).head<3>();
  }

  // ---------------------------------------------------------------------------------------------------------------
  // Search

  std::shared_ptr<Optimizer> FeatureMapsRegistrationAlgorithm::createDefaultOptimizer() const
  {
    return createBFGSOptimizer();
  }

  std::shared_ptr<Optimizer> FeatureMapsRegistrationAlgorithm::createBFGSOptimizer() const
  {
    std::vector<OptimizationParameter> const list = parameters();
    std::vector<std::string> names;
    std::vector<double> lower, upper;
    for (OptimizationParameter const& p : list)
    {
      names.push_back(p.name);
      lower.push_back(p.lower);
      upper.push_back(p.upper);
    }
    // Created without a cost function; whoever uses the optimiser has to set one before running
    // it. Names, bounds and dimension all follow the order of `parameters`.
    auto optimizer = std::make_shared<OptimizerBFGS>(static_cast<int>(list.size()), nullptr, names);
    optimizer->setMinimize(p_similarity.value() == SquaredDistance);
    optimizer->setBounds(lower, upper);
    optimizer->setMaxIterations(1000);
    // First moves of about 1 mm, 1 degree or 1 percent; converged once moves fall below 1 % of that.
    optimizer->setStepSize(1.0);
    optimizer->setTolerance(0.01);
    optimizer->setMaxEvaluations(0);
    optimizer->setReportProgress(true);
    return optimizer;
  }

  // Refines the current parameters by repeated local searches and applies the result to the moving
  // image. If the search fails, neither the pose nor the current parameters change.
  void FeatureMapsRegistrationAlgorithm::compute()
  {
    if (!prepare())
      return;
    std::size_t const n = m_currentParameters.size();
    // An optimiser set from outside is kept if its dimension fits. One made for another
    // transformation or deformation would step through vectors of the wrong length, so it is
    // replaced.
    if (!optimizer() || optimizer()->dimension() != static_cast<int>(n))
      setOptimizer(createDefaultOptimizer());
    std::shared_ptr<Optimizer> const runner = optimizer();
    runner->setCostFunction(this);
    runner->setMinimize(p_similarity.value() == SquaredDistance);

    std::vector<double> x = m_currentParameters;
    // The deformation's own values take precedence over those stored in the current parameters.
    if (m_deformation)
      m_deformation->getParameters(x.data() + poseCount());
    // A BFGS run also ends on one tiny accepted move, which a stale curvature estimate can make well before the
    // optimum: a fresh run from its result confirms the optimum by staying, or goes on towards it.
    int code = 0;
    bool succeeded = false;
    m_evaluationCount = 0;
    for (int run = 0; run < kLocalSearchRuns; ++run)
    {
      std::vector<double> const start = x;
      code = runner->execute(x);
      // Reaching a limit still counts as success, as the point found so far is usable. The status
      // alone is not enough: the return code must be positive and the parameters finite as well.
      succeeded = (runner->status() == Optimizer::Converged || runner->status() == Optimizer::Unfinished) && code > 0 &&
                  allFinite(x);
      m_evaluationCount += runner->numberOfEvaluations();
      logAt(Log::Info, "Local search {}", runner->outcome());
      // Another run is worthwhile only after one that converged and still moved. No real movement
      // confirms the optimum, and an unfinished run has used up its limit.
      if (!succeeded || !movedBeyondTolerance(*runner, start, x) || runner->status() == Optimizer::Unfinished)
        break;
    }
    if (succeeded)
      applyRegistration(x);
    m_bestValue = runner->bestValue();
    // The next `compute` thus creates a fresh optimiser with the settings of that time; `runner`
    // keeps this one alive until the function returns.
    setOptimizer(nullptr);
    if (!succeeded)
    {
      // The pose stays as it was; a run that produced nothing is not a success.
      logAt(Log::Error, "Optimization failed (optimizer error {})", code);
      setStatus(Error);
      return;
    }
    setStatus(Success);
  }

  // Runs a single search from `x` and returns the point and its value. Unlike `compute` it leaves
  // the image's pose and the current parameters alone, so the caller decides whether to apply the
  // result.
  std::optional<FeatureMapsRegistrationAlgorithm::Optimum>
  FeatureMapsRegistrationAlgorithm::localSearch(std::vector<double> x)
  {
    if (!prepare())
      return std::nullopt;
    std::shared_ptr<Optimizer> const runner = createBFGSOptimizer();
    runner->setCostFunction(this);
    int const code = runner->execute(x);
    if (code < 0)
    {
      logAt(Log::Error, "Local optimization failed (optimizer error {})", code);
      return std::nullopt;
    }
    return Optimum{x, runner->bestValue()};
  }

  std::optional<FeatureMapsRegistrationAlgorithm::Optimum> FeatureMapsRegistrationAlgorithm::localSearch()
  {
    return localSearch(m_currentParameters);
  }

  // True if `a` is the better cost: the smaller one for squared distance, the larger one for the
  // dot product. Sorting with it puts the best candidate first.
  bool FeatureMapsRegistrationAlgorithm::sortsBefore(double a, double b) const
  {
    return p_similarity.value() == SquaredDistance ? a < b : a > b;
  }

  std::vector<FeatureMapsRegistrationAlgorithm::Optimum> FeatureMapsRegistrationAlgorithm::globalSearch()
  {
    std::vector<double> lower, upper;
    for (OptimizationParameter const& p : parameters())
    {
      lower.push_back(p.lower);
      upper.push_back(p.upper);
    }
    return globalSearch(lower, upper, p_searchTrials);
  }

  // Samples the box between the bounds, refines the best samples by BFGS in batches, and returns
  // up to five distinct optima, best first. Nothing is applied to the image. An empty result means
  // bad arguments or a failed evaluation.
  std::vector<FeatureMapsRegistrationAlgorithm::Optimum>
  FeatureMapsRegistrationAlgorithm::globalSearch(std::vector<double> const& lower, std::vector<double> const& upper,
                                                 int population)
  {
    if (lower.size() != upper.size())
    {
      logAt(Log::Error, "Mismatching dimension between lower and upper bound in globalSearch");
      return {};
    }
    if (population < 1)
    {
      logAt(Log::Error, "Population size for globalSearch must be at least 1");
      return {};
    }
    // Keeps batches at 256 vectors or fewer and avoids a nearly empty last one. 300 gives 2
    // batches of 150, 257 gives 3 of 128, and 1000 gives 4 of 256. Batches are always full, so
    // slightly more than `population` candidates may be refined.
    int const batch = population <= 256 ? population : (population <= 511 ? population / 2 : 256);
    int const batches = (population + batch - 1) / batch;
    logAt(Log::Debug, "Running global search with {} batches of size {}", batches, batch);
    Timer timer;
    if (!prepare())
      return {};
    logAt(Log::Info, "Preparation time: {}", timer.formatPassedAndReset());

    std::shared_ptr<Optimizer> const optimizerBase = createBFGSOptimizer();
    auto& bfgs = static_cast<OptimizerBFGS&>(*optimizerBase);
    bfgs.setCostFunction(this);
    // Coarser limits than for a single local search, since many starting points are refined at
    // once; the result can be polished with `localSearch`.
    bfgs.setTolerance(0.1);
    bfgs.setMaxIterations(100);
    bfgs.setMaxEvaluations(0);
    bfgs.setReportProgress(false);
    bfgs.setBounds(lower, upper);

    // Candidates: parameter vector and its result (cost, gradient).
    using Candidate = std::pair<std::vector<double>, std::vector<double>>;
    std::vector<Candidate> candidates;
    QuasiRandomGenerator generator(lower, upper);
    m_evaluationCount = 0;
    // Draws ten times as many samples as will be refined. A population of 300 evaluates 20 batches
    // of 150, 3000 points, of which the best 300 go on.
    for (int pass = 0; pass < 10 * batches; ++pass)
    {
      std::vector<std::vector<double>> points(batch);
      for (std::vector<double>& p : points)
        p = generator.next();
      std::vector<std::vector<double>> results = batchEval(points);
      if (results.size() != points.size())
        return {};
      for (int j = 0; j < batch; ++j)
        candidates.emplace_back(std::move(points[j]), std::move(results[j]));
    }
    m_evaluationCount += 10 * batches * batch;

    auto const byCost = [this](Candidate const& a, Candidate const& b)
    { return sortsBefore(a.second[0], b.second[0]); };
    // Sorting first means that the blocks below cover just the leading `batches * batch`
    // candidates; the rest keep their sampled cost.
    std::sort(candidates.begin(), candidates.end(), byCost);

    bool const maximise = p_similarity.value() == DotProduct;
    for (int block = 0; block < batches; ++block)
    {
      Candidate* const first = candidates.data() + static_cast<std::size_t>(block) * batch;
      // Each candidate has its own optimiser state, while the settings are shared through `bfgs`.
      // This lets many searches advance in step, with one kernel run serving all of them.
      std::vector<OptimizerBFGS::State> states(batch, bfgs.initialState());
      std::vector<Eigen::VectorXd> points(batch);
      for (int j = 0; j < batch; ++j)
      {
        std::vector<double> const& result = first[j].second;
        points[j] = Eigen::Map<Eigen::VectorXd const>(first[j].first.data(), first[j].first.size());
        Eigen::Map<Eigen::VectorXd const> const gradient(result.data() + 1, result.size() - 1);
        // The first step uses the cost and gradient from the sampling, so it needs no new
        // evaluation. It replaces `points[j]` with the next point to try.
        bfgs.step(states[j], points[j], result[0], gradient);
      }
      for (int pass = 0; pass < 100; ++pass)
      {
        std::vector<std::vector<double>> vectors(batch);
        // Searches that have finished are still evaluated with the others. The batch size thus
        // stays constant and the working set is reused, and these evaluations are included in the
        // count.
        for (int j = 0; j < batch; ++j)
          vectors[j].assign(points[j].data(), points[j].data() + points[j].size());
        std::vector<std::vector<double>> results = batchEval(vectors);
        if (results.size() != vectors.size())
          return {};
        m_evaluationCount += batch;
        int finished = 0;
        for (int j = 0; j < batch; ++j)
        {
          Eigen::Map<Eigen::VectorXd const> const gradient(results[j].data() + 1, results[j].size() - 1);
          finished += bfgs.step(states[j], points[j], results[j][0], gradient);
        }
        if (finished == batch)
          break;
      }
      for (int j = 0; j < batch; ++j)
      {
        Eigen::VectorXd const& best = states[j].point();
        first[j].first.assign(best.data(), best.data() + best.size());
        // The states hold a value to be minimised, so for the dot product the sign is turned back
        // before the candidates are compared by `sortsBefore`.
        first[j].second[0] = maximise ? -states[j].value() : states[j].value();
      }
    }
    double const elapsedMs = std::max(timer.getPassedMs(), 1e-3);
    logAt(Log::Info, "Total evaluations: {} ({}eval/sec)", m_evaluationCount,
          static_cast<long long>(m_evaluationCount * 1000.0 / elapsedMs));
    logAt(Log::Info, "Search time: {}", timer.formatPassed());

    // Refinement changes the order, and refined candidates now compete with the samples that were
    // not refined.
    std::sort(candidates.begin(), candidates.end(), byCost);
    std::vector<Optimum> optima;
    for (std::size_t i = 0; i < candidates.size() && i < static_cast<std::size_t>(population) && optima.size() < 5; ++i)
    {
      std::vector<double> const& x = candidates[i].first;
      // Two results are the same optimum if the squared differences of their first six parameters,
      // translation and rotation, sum to less than 6. Differences of 2 and 1 give 5 and are
      // merged; a difference of 1 in all six gives 6 and is kept. As the list is sorted, the
      // better one stays.
      bool const duplicate = std::any_of(optima.begin(), optima.end(),
                                         [&x](Optimum const& o)
                                         {
                                           double distance = 0.0;
                                           for (std::size_t k = 0; k < 6 && k < x.size(); ++k)
                                             distance += (x[k] - o.first[k]) * (x[k] - o.first[k]);
                                           return distance < 6.0;
                                         });
      if (duplicate)
        continue;
      optima.emplace_back(x, candidates[i].second[0]);
      logAt(Log::Info, "{} --> {}", fmt::join(x, " "), candidates[i].second[0]);
    }
    return optima;
  }

  // ---------------------------------------------------------------------------------------------------------------
  // Result and pose

  Eigen::Matrix4d FeatureMapsRegistrationAlgorithm::registrationMatrix(std::vector<double> const& x) const
  {
    std::size_t const n = parameters().size();
    if (x.size() != n)
    {
      logAt(Log::Error, "Mismatch in parameters size: current is {} and trying to set {}", n, x.size());
      return Eigen::Matrix4d::Identity();
    }
    return Pose::translation(m_rotationCenter) * poseMatrix(x) * Pose::translation(-m_rotationCenter);
  }

  // Makes `x` the current parameters and sets the image's pose from the initial one, so `x` is
  // absolute and applying it twice changes nothing more. Vectors of the wrong length or with
  // non-finite values are refused before any state is touched.
  void FeatureMapsRegistrationAlgorithm::applyRegistration(std::vector<double> const& x)
  {
    std::size_t const n = parameters().size();
    if (x.size() != n)
    {
      logAt(Log::Error, "Mismatch in parameters size: current is {} and trying to set {}", n, x.size());
      return;
    }
    if (!allFinite(x))
    {
      logAt(Log::Error, "Refusing to apply parameters that are not finite numbers");
      return;
    }
    m_currentParameters = x;
    m_moving->setMatrixToWorld(m_initialMovingPose * registrationMatrix(x));
    if (m_deformation)
    {
      m_deformation->setParameters(x.data() + poseCount());
      // The created deformation is owned by the shared pointer and handed to the fixed set, as the
      // deformation acts on the fixed side.
      std::shared_ptr<Deformation> created(m_deformation->createDeformation());
      m_fixed->setDeformation(std::move(created), -1);
    }
  }

  void FeatureMapsRegistrationAlgorithm::resetPose()
  {
    applyRegistration(std::vector<double>(parameters().size(), 0.0));
  }

  // Folds the current registration into the initial pose and zeroes the parameters. The product of
  // the two stays the same, so the image does not move, but later searches start from zero and
  // their ranges are centred on this pose.
  void FeatureMapsRegistrationAlgorithm::acceptCurrentParameters()
  {
    m_initialMovingPose = m_initialMovingPose * registrationMatrix(m_currentParameters);
    for (double& v : m_currentParameters)
      v *= 0.0;
  }

  // Takes ownership; null removes the deformation. Pose values are kept and the new deformation's
  // own parameters are appended. They have to be read before the pointer is moved away.
  void FeatureMapsRegistrationAlgorithm::setDeformation(std::unique_ptr<ClDeformation> deformation)
  {
    std::size_t const pose = static_cast<std::size_t>(poseCount());
    std::size_t const count = deformation ? deformation->parameters().size() : 0;
    std::vector<double> x(pose + count, 0.0);
    std::copy_n(m_currentParameters.begin(), std::min(pose, m_currentParameters.size()), x.begin());
    if (deformation && count > 0)
      deformation->getParameters(x.data() + pose);
    m_deformation = std::move(deformation);
    m_currentParameters = std::move(x);
    // Both the deformation's source code and the number of output channels are compiled into the
    // program.
    dropProgram();
  }

  // Refits the current parameters after a switch between rigid and affine. Translation and
  // rotation, the first six, carry over, and scale and shear start at zero.
  void FeatureMapsRegistrationAlgorithm::adaptCurrentParameters()
  {
    std::size_t const n = parameters().size();
    if (n == m_currentParameters.size())
      return;
    std::vector<double> x(n, 0.0);
    std::copy_n(m_currentParameters.begin(), std::min<std::size_t>(6, m_currentParameters.size()), x.begin());
    // The deformation's values sit behind the pose, so their offset changes with it, from 6 to 12
    // when going from rigid to affine. They are therefore read again from the deformation and not
    // copied from the old vector.
    if (m_deformation && !m_deformation->parameters().empty())
      m_deformation->getParameters(x.data() + poseCount());
    m_currentParameters = std::move(x);
  }
} // namespace Tarvonix
