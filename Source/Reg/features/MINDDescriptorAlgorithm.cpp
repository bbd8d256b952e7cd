// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/MINDDescriptorAlgorithm.h"

#include "Reg/dense/DenseInputCheck.h"
#include "Reg/expressions/ImageMath.h"
#include "Reg/measures/FiniteVoxels.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/MergeChannelsAlgorithm.h"
#include "TarvonixLib/processing/SplitImageSetAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"
#include "TarvonixCore/Timer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* kMindCategory = "MINDDescriptorAlgorithm";
    constexpr char const* g_shader = "MINDPatchDistance.frag";

    /// The grid the distances are rendered on: the input's descriptor as float, `factor` times coarser.
    ImageDescriptor descriptorGrid(ImageDescriptor const& input, int factor)
    {
      ImageDescriptor grid = input;
      grid.pixelType = PixelType::Float;
      grid.channels = 1;
      grid.shift = 0.0;
      grid.scale = 1.0;
      grid.width = std::max(1, input.width / factor);
      grid.height = std::max(1, input.height / factor);
      grid.slices = std::max(1, input.slices / factor);
      // The distances are rendered over the whole input (texture coordinates span both grids alike), so the spacing
      // is the input's extent over the new dimensions: factor times the input spacing when the factor divides the
      // dimensions, and slightly more otherwise, which keeps every descriptor where it was sampled.
      Eigen::Vector3d const extent = input.spacing.cwiseProduct(input.size().cast<double>());
      grid.setSpacing(extent.cwiseQuotient(grid.size().cast<double>()), input.isMetric);
      return grid;
    }

    std::shared_ptr<SharedImage> newGpuImage(ImageDescriptor const& descriptor)
    {
      return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::make_shared<GlImage>(descriptor)));
    }

    /// The input smoothed with its voxels that are not finite left out: the finite original values (as the GPU
    /// reads them, in single precision) times `scale`, limited to ±`largest`, and their weights are smoothed alike
    /// as two channels of one image, and each voxel takes their ratio, the weighted mean of the finite voxels within
    /// its kernel. Null, with the reason in `refusal`, when a voxel has no finite voxel within reach (a region too
    /// wide to bridge), where a patch would have nothing to compare.
    std::shared_ptr<SharedImage> smoothedLeavingOut(MemImage const& input, float scale, float largest,
                                                    GlSmoothingFilter& smoothing, std::string& refusal)
    {
      ImageDescriptor const& d = input.descriptor();
      ImageDescriptor pairDescriptor = d;
      pairDescriptor.pixelType = PixelType::Float;
      pairDescriptor.channels = 2;
      pairDescriptor.shift = 0.0;
      pairDescriptor.scale = 1.0;
      auto pair = std::make_unique<TypedImage<float>>(pairDescriptor);
      std::size_t const voxels = static_cast<std::size_t>(d.width) * d.height * d.slices;
      float* const known = pair->pointer();
      for (std::size_t i = 0; i < voxels; ++i)
      {
        auto const value = static_cast<float>(d.storedToOriginal(input.valueDouble(i * d.channels)));
        bool const finite = std::isfinite(value);
        known[2 * i] = finite ? std::clamp(value * scale, -largest, largest) : 0.0f;
        known[2 * i + 1] = finite ? 1.0f : 0.0f;
      }
      SharedImage pairImage(std::move(pair));
      GlImage const* pairGl = pairImage.gl();
      if (!pairGl || !pairGl->isValid())
        return nullptr;
      std::shared_ptr<SharedImage> sums = newGpuImage(pairGl->descriptor());
      if (!smoothing.compute(*pairGl, *sums->gl()))
        return nullptr;
      sums->setDirtyGl();
      auto const* sum = dynamic_cast<TypedImage<float> const*>(sums->mem());
      if (!sum)
        return nullptr;

      ImageDescriptor meanDescriptor = pairDescriptor;
      meanDescriptor.channels = 1;
      auto mean = std::make_unique<TypedImage<float>>(meanDescriptor);
      float const* const s = sum->pointer();
      float* const m = mean->pointer();
      for (std::size_t i = 0; i < voxels; ++i)
      {
        if (!(s[2 * i + 1] > 0.0f))
        {
          refusal =
              fmt::format("at voxel ({}, {}, {}) no finite voxel lies within one voxel, so the patches there "
                          "have nothing to compare",
                          i % d.width, i / d.width % d.height, i / (static_cast<std::size_t>(d.width) * d.height));
          return nullptr;
        }
        m[i] = s[2 * i] / s[2 * i + 1];
      }
      auto smoothed = std::make_shared<SharedImage>(std::move(mean));
      if (!smoothed->gl())
        return nullptr;
      return smoothed;
    }
  } // namespace

  std::array<MINDDescriptorAlgorithm::OffsetPair, 12> const& MINDDescriptorAlgorithm::offsets()
  {
    using V = Eigen::Vector3i;
    static std::array<OffsetPair, 12> const table = {{
        {V(1, 1, 0), V(0, 1, 1)},
        {V(1, 0, 1), V(0, 1, 1)},
        {V(1, 0, 1), V(1, 1, 0)},
        {V(1, 1, 2), V(0, 1, 1)},
        {V(1, 1, 2), V(1, 0, 1)},
        {V(2, 1, 1), V(1, 1, 0)},
        {V(2, 1, 1), V(1, 0, 1)},
        {V(2, 1, 1), V(1, 1, 2)},
        {V(1, 2, 1), V(0, 1, 1)},
        {V(1, 2, 1), V(1, 1, 0)},
        {V(1, 2, 1), V(1, 1, 2)},
        {V(1, 2, 1), V(2, 1, 1)},
    }};
    return table;
  }

  double MINDDescriptorAlgorithm::typicalMagnitude(MemImage const& image, bool stored)
  {
    ImageDescriptor const& d = image.descriptor();
    std::size_t const voxels = d.numberOfPixels();
    std::vector<double> magnitudes;
    magnitudes.reserve(voxels);
    for (std::size_t i = 0; i < voxels; ++i)
    {
      double const value = image.valueDouble(i * static_cast<std::size_t>(d.channels));
      double const magnitude = std::abs(stored ? value : d.storedToOriginal(value));
      if (std::isfinite(magnitude) && magnitude > 0.0)
        magnitudes.push_back(magnitude);
    }
    if (magnitudes.empty())
      return 0.0;
    auto const at =
        magnitudes.begin() + static_cast<std::ptrdiff_t>(0.999 * static_cast<double>(magnitudes.size() - 1));
    std::nth_element(magnitudes.begin(), at, magnitudes.end());
    double const upper = *at;
    // A block of outliers larger than the 0.1 % (1000 voxels of 1e6 in a brain of values near 100) would set the
    // upper value alone: bounded by a multiple of the median, it stays with the image's own values.
    auto const middle = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
    std::nth_element(magnitudes.begin(), middle, magnitudes.end());
    return std::min(upper, kMostTypicalToMedian * *middle);
  }

  double MINDDescriptorAlgorithm::typicalVariance(std::vector<double> variance)
  {
    std::erase_if(variance, [](double v) { return !(v > 0.0); });
    if (variance.empty())
      return 0.0;
    auto const middle = variance.begin() + static_cast<std::ptrdiff_t>(variance.size() / 2);
    std::nth_element(variance.begin(), middle, variance.end());
    return *middle;
  }

  MINDDescriptorAlgorithm::MINDDescriptorAlgorithm(SharedImageSet* input, SharedImageSet* second)
    : m_input(input)
    , m_second(second)
  {
    setStatus(Error);
  }

  MINDDescriptorAlgorithm::~MINDDescriptorAlgorithm() = default;

  bool MINDDescriptorAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    if (data.size() != 1)
      return false;
    SharedImageSet* set = data.getImage();
    if (!set || set->empty() || set->get(-1)->descriptor().channels != 1)
      return false;
    if (algorithm)
      *algorithm = new MINDDescriptorAlgorithm(set, nullptr);
    return true;
  }

  void MINDDescriptorAlgorithm::setInput(SharedImageSet& input, SharedImageSet* second)
  {
    m_input = &input;
    m_second = second;
  }

  std::string MINDDescriptorAlgorithm::inputRefusal() const
  {
    if (!m_input || m_input->empty())
      return {};
    ImageDescriptor const descriptor = m_input->get(-1)->descriptor();
    if (descriptor.dimension() != 3)
      return fmt::format("MIND descriptors need a 3-D image, not a {}-D one", descriptor.dimension());
    // The patches compare each voxel with its neighbours along all three axes: a slice stored as a volume one voxel
    // thick has none across it, and its descriptors would repeat in pairs.
    if ((descriptor.size().array() < 2).any())
      return fmt::format("MIND descriptors need a 3-D image at least 2 voxels along every axis, not one of {} x {} x {} "
                         "voxels",
                         descriptor.width, descriptor.height, descriptor.slices);
    return {};
  }

  void MINDDescriptorAlgorithm::compute()
  {
    using namespace ImageMath;
    setStatus(Error);
    if (p_downsampling < 1)
    {
      Log::write(Log::Error, kMindCategory, "\"downsampling\" must be at least 1, not {}", p_downsampling.value());
      return;
    }
    if (!m_input || m_input->empty())
      return;
    ImageDescriptor const inputDescriptor = m_input->get(-1)->descriptor();
    if (std::string const refusal = inputRefusal(); !refusal.empty())
    {
      Log::write(Log::Error, kMindCategory, "{}", refusal);
      return;
    }
    ImageDescriptor const grid = descriptorGrid(inputDescriptor, p_downsampling);

    GlImage const* input = m_input->gl(-1);
    if (!input || !input->isValid())
      return;
    GlSmoothingFilter smoothing;
    smoothing.setKernelSize(3, -1.0);
    // Voxels that are not finite are left out of the smoothing, which every patch distance reads; only floating-point
    // images can hold them, so integer ones are not read back.
    PixelType const type = inputDescriptor.pixelType;
    bool const floating = type == PixelType::Float || type == PixelType::Double || type == PixelType::HalfFloat;
    MemImage const* pixels = floating ? m_input->get(-1)->mem() : nullptr;
    FiniteVoxels const finite = pixels ? FiniteVoxels::of(*pixels, true) : FiniteVoxels();
    // The patch distances sum squared differences in single precision, where those of values like 1e18 overflow and
    // those of values like 1e-8 sink below the variance floor. An exact power of two brings the typical magnitude of
    // a floating-point image near 1 and changes no mantissa: the descriptors, ratios of distances, stay the image's
    // own at any scale. The typical magnitude, not the largest, so that one outlying voxel does not push every other
    // value's differences below single precision; the outlier itself is limited to kLargestScaledValue. Integer
    // images reach the GPU normalised already.
    double const typical = pixels ? typicalMagnitude(*pixels) : 0.0;
    double const scale = pixels
                             ? SinglePrecisionScale::forMagnitude(typical > 0.0 ? typical : finite.largestMagnitude(),
                                                                  SinglePrecisionScale::kUnitForShaders)
                             : 1.0;
    bool const outlying = finite.largestMagnitude() * scale > kLargestScaledValue;
    // The variance floor follows the values as the GPU reads them.
    MemImage const* stored = pixels ? nullptr : m_input->get(-1)->mem();
    double const gpuTypical =
        pixels ? typical * scale
               : (stored ? typicalMagnitude(*stored, true) * GlUtils::storageToNormalizedFactor(*input) : 0.0);
    std::shared_ptr<SharedImage> smoothedImage;
    if (finite.nonFiniteCount() == 0 && !outlying)
    {
      std::shared_ptr<SharedImage> const scaled =
          scale != 1.0 ? DenseInputCheck::scaledFloatCopy(*m_input->get(-1), std::ilogb(scale)) : nullptr;
      GlImage const* source = scaled ? scaled->gl() : input;
      if (!source || !source->isValid())
        return;
      smoothedImage = newGpuImage(source->descriptor());
      if (!smoothing.compute(*source, *smoothedImage->gl()))
        return;
      smoothedImage->setDirtyGl();
    }
    else
    {
      if (finite.finiteCount() == 0)
      {
        Log::write(Log::Error, kMindCategory, "MIND descriptors need finite voxels: the image has none");
        setStatus(InvalidInput);
        return;
      }
      std::string refusal;
      smoothedImage = smoothedLeavingOut(*pixels, static_cast<float>(scale), static_cast<float>(kLargestScaledValue),
                                         smoothing, refusal);
      if (!smoothedImage)
      {
        Log::write(Log::Error, kMindCategory, "MIND descriptors cannot leave out the {} voxels that are not finite: {}",
                   finite.nonFiniteCount(), refusal.empty() ? "smoothing the finite ones failed" : refusal);
        setStatus(refusal.empty() ? Error : InvalidInput);
        return;
      }
      if (finite.nonFiniteCount() > 0)
        Log::write(Log::Info, kMindCategory, "MIND descriptors left out {} that {} not finite",
                   String::counted(static_cast<std::size_t>(finite.nonFiniteCount()), "voxel"), finite.nonFiniteCount() == 1 ? "is" : "are");
    }
    GlImage const& smoothed = *smoothedImage->gl();
    Timer timer;

    Eigen::Vector3f const kernelStep(1.0f / static_cast<float>(smoothed.width()),
                                     1.0f / static_cast<float>(smoothed.height()),
                                     1.0f / static_cast<float>(smoothed.descriptor().slices));
    m_program = std::make_unique<GL::ImageProgram>(g_shader, "", true, GL::ImageProgram::TexCoordMode::Target,
                                                   GL::Program::Compilation::Now);
    if (!m_program->isValid())
    {
      Log::write(Log::Error, kMindCategory, "The patch-distance shader is not available");
      return;
    }
    m_program->enable();
    m_program->setArgument("volume", &smoothed.texture());
    m_program->setArgument("radius", p_radius.value());
    m_program->setArgument("kernelStep", kernelStep);
    float const step = static_cast<float>(p_step.value());
    auto const shift = [&](Eigen::Vector3i const& position)
    { return Eigen::Vector3f(kernelStep.cwiseProduct(step * position.cast<float>())); };

    SharedImageSet distances;
    bool rendered = true;
    for (auto const& [a, b] : offsets())
    {
      std::shared_ptr<SharedImage> image = newGpuImage(grid);
      m_program->setArgument("shiftA", shift(a));
      m_program->setArgument("shiftB", shift(b));
      rendered = rendered && m_program->compute(*image->gl());
      image->setDirtyGl();
      distances.add(std::move(image));
    }
    m_program->disable();
    m_program->unbindImages();
    Log::write(Log::Info, "", "GL Time: {}", timer.formatPassedAndReset());
    if (!rendered)
    {
      Log::write(Log::Error, kMindCategory, "Rendering the patch distances failed");
      return;
    }

    try
    {
      // V: the mean distance of each voxel over the twelve pairs.
      std::shared_ptr<SharedImage> variance = newGpuImage(grid);
      Array<SharedImage> v(*variance);
      v = Array<SharedImage>(*distances.get(0));
      for (int k = 1; k < distances.size(); ++k)
        v = v + Array<SharedImage>(*distances.get(k));
      v = v / Scalar<int>(12);

      // Clamped to [0.001, 1000] times its typical value, the median of its positive values: the huge distances
      // around one outlier would swamp a mean, and with it every descriptor elsewhere. The floor, relative to the
      // image's values, keeps a uniform input (all distances 0) defined.
      MemImage const* varianceValues = variance->mem();
      if (!varianceValues)
        throw ExpressionError("the mean distances cannot be read back");
      std::vector<double> means(varianceValues->descriptor().numberOfPixels());
      for (std::size_t i = 0; i < means.size(); ++i)
        means[i] = varianceValues->valueDouble(i);
      double const meanVariance = typicalVariance(std::move(means));
      double const floor =
          gpuTypical > 0.0 ? kMinimumRelativeVariance * gpuTypical * gpuTypical : std::numeric_limits<float>::min();
      double const lo = std::max(0.001 * meanVariance, floor);
      double const hi = std::max(1000.0 * meanVariance, lo);
      Array<SharedImageSet> d(distances);
      d = exp(-d / v.clamp(lo, hi));
    }
    catch (ExpressionError const& e)
    {
      Log::write(Log::Error, kMindCategory, "Normalising the patch distances failed: {}", e.what());
      return;
    }

    SplitImageSetAlgorithm split(&distances);
    split.compute();
    std::vector<std::unique_ptr<SharedImageSet>> channels = split.takeOutput().extractAllImages();
    std::vector<SharedImageSet*> inputs;
    for (auto const& channel : channels)
      inputs.push_back(channel.get());
    MergeChannelsAlgorithm merge(inputs);
    merge.compute();
    std::unique_ptr<SharedImageSet> output =
        merge.status() == Success ? merge.takeOutput().extractFirstImage() : nullptr;
    if (!output)
    {
      Log::write(Log::Error, kMindCategory, "Merging the descriptor channels failed");
      return;
    }
    output->setMatrix(m_input->matrix());
    output->setName(m_input->name() + "_MIND");
    m_output = std::move(output);
    setStatus(Success);
  }

  OwningDataList MINDDescriptorAlgorithm::takeOutput()
  {
    OwningDataList list;
    if (m_output)
      list.add(std::move(m_output));
    return list;
  }
} // namespace Tarvonix
