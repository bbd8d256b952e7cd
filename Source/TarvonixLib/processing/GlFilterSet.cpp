// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/GlFilterSet.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/processing/ImageProcessing.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <algorithm>

namespace Tarvonix
{
  namespace
  {
    // Smooths an image with a separable Gaussian, either on the GPU or in plain loops on the CPU.
    // Both paths take their kernel from the same weights(), so a change there reaches both. The
    // GPU path works on a float conversion wrapped in a new shared image, the CPU path on a copy,
    // so the input's pixels stay as they are.
    constexpr char const* kCategory = "GlFilterSet";
  }

  GlFilterSet::GlFilterSet(int type)
    : m_type(type)
  {
  }

  std::vector<float> GlFilterSet::weights() const
  {
    int const size = 2 * m_halfKernelSize + 1;
    // A half size of 4 gives 9 weights with a deviation of 1 voxel. At half size 0 the single
    // weight gets a deviation of 1.0, because 0.25 * 0 would ask for a Gaussian of zero width.
    return GlSmoothingFilter::gaussianWeights(size, m_halfKernelSize > 0 ? 0.25 * m_halfKernelSize : 1.0);
  }

  std::unique_ptr<SharedImageSet> GlFilterSet::compute(SharedImageSet const& input) const
  {
    if (m_type != Smoothing)
    {
      Log::write(Log::Error, kCategory, "Unknown filter type {}", m_type);
      return nullptr;
    }
    SharedImage const* source = input.get();
    if (!source || !source->mem())
    {
      Log::write(Log::Error, kCategory, "No image to filter");
      return nullptr;
    }
    std::shared_ptr<TypedImage<float>> pixels =
        ImageProcessing::createFloat(*source->mem(), ImageProcessing::NormalizationOriginal);
    if (!pixels)
    {
      Log::write(Log::Error, kCategory, "Cannot convert the image to float");
      return nullptr;
    }
    auto filtered = std::make_shared<SharedImage>(std::shared_ptr<Image>(pixels));
    filtered->setMatrix(source->matrix());
    // With half size 0 the GL pass is skipped and the float conversion itself is the result.
    if (m_halfKernelSize > 0)
    {
      GlSmoothingFilter filter;
      if (!filter.setKernels(weights()) || !filter.compute(*filtered->gl()))
        return nullptr;
      // The pass wrote to the GL image and not to `pixels`, so the shared image has to be told
      // which side changed.
      filtered->setDirtyGl();
    }
    return std::make_unique<SharedImageSet>(std::move(filtered));
  }

  std::unique_ptr<TypedImage<float>> GlFilterSet::computeOnCpu(TypedImage<float> const& input) const
  {
    auto result = std::make_unique<TypedImage<float>>(input);
    std::vector<float> const w = weights();
    int const radius = static_cast<int>(w.size() / 2);
    Eigen::Vector3i const size = input.descriptor().size();
    for (int axis = 0; axis < 3; ++axis)
    {
      // On an axis of one voxel every clamped tap would read that same voxel, so there is nothing
      // to smooth along it.
      if (size[axis] < 2 || radius == 0)
        continue;
      // Each axis filters the result of the one before. The copy is needed because a voxel's
      // neighbours must still hold their unfiltered values after `result` has been written; it
      // also lets the threads read freely while each writes its own slices.
      TypedImage<float> const source = *result;
      // The team takes the kernel's taps at every voxel, each `kCpuWorkPerTap` light elements.
      long long const work = static_cast<long long>(input.descriptor().numberOfPixels()) * (2 * radius + 1);
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(work, kCpuWorkPerTap))
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            double sum = 0.0;
            for (int k = -radius; k <= radius; ++k)
            {
              Eigen::Vector3i p(x, y, z);
              // Taps beyond the border repeat the edge voxel: with 10 voxels, position 8 and k = 3
              // reads voxel 9.
              p[axis] = std::clamp(p[axis] + k, 0, size[axis] - 1);
              sum += w[static_cast<std::size_t>(k + radius)] * source.value(p.x(), p.y(), p.z());
            }
            result->setValue(static_cast<float>(sum), x, y, z);
          }
    }
    return result;
  }
} // namespace Tarvonix
