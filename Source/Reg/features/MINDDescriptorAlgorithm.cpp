// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/MINDDescriptorAlgorithm.h"

#include "Reg/expressions/ImageMath.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/processing/MergeChannelsAlgorithm.h"
#include "TarvonixLib/processing/SplitImageSetAlgorithm.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Timer.h"

#include <algorithm>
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
    if (inputDescriptor.dimension() != 3)
    {
      Log::write(Log::Error, kMindCategory, "MIND descriptors need a 3-D image");
      return;
    }
    ImageDescriptor const grid = descriptorGrid(inputDescriptor, p_downsampling);

    GlImage const* input = m_input->gl(-1);
    if (!input || !input->isValid())
      return;
    GlImage smoothed(input->descriptor());
    GlSmoothingFilter smoothing;
    smoothing.setKernelSize(3, -1.0);
    if (!smoothing.compute(*input, smoothed))
      return;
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

      // Clamped to [0.001, 1000] times its mean; the floor keeps a uniform input (all distances 0) defined.
      double const meanVariance = v.mean()[0];
      double const lo = std::max(0.001 * meanVariance, kMinimumVariance);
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
