// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"

#include "Reg/measures/MaskLookup.h"
#include "Reg/measures/PixelTypeSet.h"
#include "Reg/measures/UnitIntensityRange.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* g_ssimCpuCategory = "SimilarityMeasurementSSIM";

    void syncExplicitMask(Mask* mask)
    {
      if (auto* explicitMask = dynamic_cast<ExplicitMask*>(mask))
        explicitMask->maskImage().syncMem();
    }
  } // namespace

  SimilarityMeasureSSIM_CPU::SimilarityMeasureSSIM_CPU(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureSSIM(image1, image2)
    , m_mask1(image1 ? image1->sharedMask() : nullptr)
    , m_mask2(image2 ? image2->sharedMask() : nullptr)
  {
  }

  SimilarityMeasureSSIM_CPU::~SimilarityMeasureSSIM_CPU() = default;

  std::string SimilarityMeasureSSIM_CPU::inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                                      MeasuredImageNames const& names)
  {
    if (image1.slices <= 1 && image1.height <= 1)
      return "SSIM on the CPU takes only 2-D or 3-D images";
    if (image2.channels < image1.channels)
      return fmt::format("SSIM on the CPU needs a {} image with at least the {} channels of the {} image, not {}",
                         names.image2, image1.channels, names.image1, image2.channels);
    // Image 2 is warped on the GPU before every evaluation (see ParametricImageRegistration).
    if (std::string refusal = PixelTypeSet::cpuMeasures().refusal("SSIM on the CPU", names.image1, image1.pixelType);
        !refusal.empty())
      return refusal;
    return PixelTypeSet::prewarpedCpuMeasures().refusal("SSIM on the CPU", names.image2, image2.pixelType);
  }

  double SimilarityMeasureSSIM_CPU::compute(ImageTransformer const*, unsigned long*)
  {
    if (!image1())
      return 0.0;
    MemImage const* m1 = kernelPixels(image1());
    if (!m1)
      return 0.0;
    // The pair's channels and pixel types are judged, with their own messages, where they are read.
    if (m1->slices() <= 1 && m1->height() <= 1)
      return fail("SSIM on the CPU takes only 2-D or 3-D images");
    if (m_computePerPixel)
    {
      if (m_perPixel && !m1->compatible(*m_perPixel->mem(), true, false, false))
        m_perPixel.reset();
      if (!m_perPixel)
      {
        ImageDescriptor descriptor = m1->descriptor();
        descriptor.pixelType = PixelType::Float;
        m_perPixel = std::make_unique<SharedImage>(std::shared_ptr<Image>(MemImage::create(descriptor)));
      }
      if (auto* map = dynamic_cast<TypedImage<float>*>(m_perPixel->mem()))
        map->fill(0.0f);
    }
    MemImage const* m2 = kernelPixels(image2());
    if (m2)
      if (std::string refusal = inputRefusal(image1()->descriptor(), image2()->descriptor(), imageNames());
          !refusal.empty())
        return fail(std::move(refusal));
    SharedImage const* const source = image2ValueSource();
    m_image2Range.reset();
    if (source && source != image2())
      m_image2Range = m_sourceRange.of(*source);
    double const value = m2 ? computeTypedWrap(*m1, m2) : 0.0;
    if (m_computePerPixel && m_perPixel)
      m_perPixel->setDirtyMem();
    return value;
  }

  double SimilarityMeasureSSIM_CPU::computeTypedWrap(MemImage const& m1, MemImage const* m2) const
  {
    if (m1.slices() < 2 && m1.height() < 2)
    {
      return fail("Incompatible input dimensions. Input should be 2 or 3 dimensional.", g_ssimCpuCategory);
    }
    if (!m2)
      return 0.0;
    if (m2->width() < m1.width() || m2->height() < m1.height() || m2->slices() < m1.slices() ||
        m2->channels() < m1.channels())
    {
      // Image 2 is read at image 1's pixels and channels; a smaller one would be read beyond its end.
      return fail("Image 2 is smaller than image 1.", g_ssimCpuCategory);
    }
    double value = 0.0;
    bool const typed = PixelTypeSet::visitCpuMeasureImage(
        m1,
        [&](auto const& typed1)
        {
          if (!PixelTypeSet::visitCpuMeasureImage(*m2,
                                                  [&](auto const& typed2) { value = computeTyped(typed1, typed2); }))
            value = fail("Incompatible Data type combination.", g_ssimCpuCategory);
        });
    return typed ? value : fail("Incompatible Data type combination.", g_ssimCpuCategory);
  }

  template <class F, class M>
  double SimilarityMeasureSSIM_CPU::computeTyped(TypedImage<F> const& m1, TypedImage<M> const& m2) const
  {
    int const width = m1.width();
    int const height = m1.height();
    int const slices = m1.slices();
    int const channels = m1.channels();
    int const p = patchSize();
    bool const volume = slices >= 2;
    std::vector<float> const kernel = volume ? createGaussianKernel3D(p, sigma) : createGaussianKernel2D(p, sigma);
    if (kernel.empty())
      return 0.0;
    syncExplicitMask(m_mask1.get());
    syncExplicitMask(m_mask2.get());
    Mask const* mask1 = image1MaskEnabled() ? m_mask1.get() : nullptr;
    Mask const* mask2 = image2MaskEnabled() ? m_mask2.get() : nullptr;
    auto* map = m_computePerPixel && m_perPixel ? dynamic_cast<TypedImage<float>*>(m_perPixel->mem()) : nullptr;
    int const side = 2 * p + 1;
    int const zRadius = volume ? p : 0;
    MaskLookup const lookup1(mask1, m1.descriptor().size());
    MaskLookup const lookup2(mask2, m2.descriptor().size());

    // The elements that enter, in image 1's order ((z · H + y) · W + x) · C + c: both values finite and the pixel
    // inside both masks. Every window sums over these only, with its weights renormalised, so that the means, the
    // variances and the covariance of a window share one set of voxels, and a non-finite voxel (or one outside a
    // mask, such as where a warped image 2 does not cover image 1) takes nothing from its neighbours' windows.
    std::size_t const elements = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                 static_cast<std::size_t>(slices) * static_cast<std::size_t>(channels);
    std::vector<double> a(elements, std::numeric_limits<double>::quiet_NaN());
    std::vector<double> b(elements, std::numeric_limits<double>::quiet_NaN());
    double lo2 = std::numeric_limits<double>::infinity();
    double hi2 = -lo2;
    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
          bool const inside1 = !lookup1.isSet() || lookup1.inside(x, y, z, -1.0f);
          bool const inside2 = !lookup2.isSet() || lookup2.inside(x, y, z, -1.0f);
          for (int c = 0; c < channels; ++c)
          {
            auto const vb = static_cast<double>(m2.value(x, y, z, c));
            // Image 2's range where its mask shows its values: a warped image 2 holds none outside its cover.
            if (inside2 && std::isfinite(vb))
            {
              lo2 = std::min(lo2, vb);
              hi2 = std::max(hi2, vb);
            }
            auto const va = static_cast<double>(m1.value(x, y, z, c));
            if (!inside1 || !inside2 || !std::isfinite(va) || !std::isfinite(vb))
              continue;
            std::size_t const i = ((static_cast<std::size_t>(z) * height + y) * width + x) * channels + c;
            a[i] = va;
            b[i] = vb;
          }
        }
    // C1 and C2 are the constants of intensities on 0 … 1: each image enters on that range by the values it holds,
    // so that the index does not depend on the images' scale, offset or pixel type (a float image of 1e-9 or an
    // int16 image of 0 … 180 would otherwise vanish against the constants, and an image of thousands would make
    // them vanish). Image 1 by all its finite values, as on the GPU.
    UnitIntensityRange const range1 = UnitIntensityRange::of(m1);
    UnitIntensityRange const range2 =
        m_image2Range ? *m_image2Range : (hi2 >= lo2 ? UnitIntensityRange(lo2, hi2) : UnitIntensityRange());
    for (std::size_t i = 0; i < elements; ++i)
    {
      a[i] = range1(a[i]);
      b[i] = range2(b[i]);
    }

    // Kernel steps per pixel offset: the first offset outermost in the kernel's order.
    std::ptrdiff_t const kernelX = volume ? static_cast<std::ptrdiff_t>(side) * side : side;
    std::ptrdiff_t const kernelY = volume ? side : 1;
    std::ptrdiff_t const kernelZ = volume ? 1 : 0;
    // Element steps per pixel.
    std::ptrdiff_t const stepX = channels;
    std::ptrdiff_t const stepY = stepX * width;
    std::ptrdiff_t const stepZ = stepY * height;

    // Sums per column x, combined in order afterwards, so that the value does not depend on the threads.
    std::vector<double> columnSums(static_cast<std::size_t>(width), 0.0);
    std::vector<double> columnCounts(static_cast<std::size_t>(width), 0.0);
    // The team takes the windows' neighbours, each `kWorkPerNeighbour` light elements.
    long long const work = static_cast<long long>(elements) * side * side * (volume ? side : 1);
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(work, kWorkPerNeighbour))
    for (int x = 0; x < width; ++x)
    {
      double sum = 0.0;
      double count = 0.0;
      // The window clipped to image 1: neighbours outside are left out.
      int const dx0 = std::max(-p, -x);
      int const dx1 = std::min(p, width - 1 - x);
      for (int y = 0; y < height; ++y)
      {
        int const dy0 = std::max(-p, -y);
        int const dy1 = std::min(p, height - 1 - y);
        for (int z = 0; z < slices; ++z)
        {
          int const dz0 = std::max(-zRadius, -z);
          int const dz1 = std::min(zRadius, slices - 1 - z);
          for (int c = 0; c < channels; ++c)
          {
            std::ptrdiff_t const centre = x * stepX + y * stepY + z * stepZ + c;
            double const ca = a[static_cast<std::size_t>(centre)];
            double const cb = b[static_cast<std::size_t>(centre)];
            if (std::isnan(ca))
              continue;
            // Sums of the deviations from the centre pixel: flat windows give exact zeros, not the difference of
            // two nearly equal squares.
            double weight = 0.0;
            double s1 = 0.0;
            double s2 = 0.0;
            double s11 = 0.0;
            double s22 = 0.0;
            double s12 = 0.0;
            for (int dz = dz0; dz <= dz1; ++dz)
              for (int dy = dy0; dy <= dy1; ++dy)
              {
                float const* g = kernel.data() + (dx0 + p) * kernelX + (dy + p) * kernelY + (dz + p) * kernelZ;
                std::ptrdiff_t q = centre + dx0 * stepX + dy * stepY + dz * stepZ;
                for (int dx = dx0; dx <= dx1; ++dx, g += kernelX, q += stepX)
                {
                  double const va = a[static_cast<std::size_t>(q)];
                  if (std::isnan(va))
                    continue;
                  double const w = *g;
                  double const da = va - ca;
                  double const db = b[static_cast<std::size_t>(q)] - cb;
                  weight += w;
                  s1 += w * da;
                  s2 += w * db;
                  s11 += w * da * da;
                  s22 += w * db * db;
                  s12 += w * da * db;
                }
              }
            double const ssim = structuralSimilarity(WindowMoments::of(weight, ca, cb, s1, s2, s11, s22, s12));
            sum += ssim;
            count += 1.0;
            if (map)
              map->setValue(static_cast<float>(ssim), x, y, z, c);
          }
        }
      }
      columnSums[static_cast<std::size_t>(x)] = sum;
      columnCounts[static_cast<std::size_t>(x)] = count;
    }
    double sum = 0.0;
    double count = 0.0;
    for (int x = 0; x < width; ++x)
    {
      sum += columnSums[static_cast<std::size_t>(x)];
      count += columnCounts[static_cast<std::size_t>(x)];
    }
    return count > 0.0 ? sum / count : failWithoutOverlap();
  }

  void SimilarityMeasureSSIM_CPU::forgetKeptImageData()
  {
    m_sourceRange.forget();
    SimilarityMeasureSSIM::forgetKeptImageData();
  }
} // namespace Tarvonix
