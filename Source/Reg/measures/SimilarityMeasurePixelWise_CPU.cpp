// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"

#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/data/Mask.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Pixels per block of the sum: the blocks are summed in parallel and combined in order.
    constexpr std::int64_t g_blockSize = 4096;

    /// The seven accumulators of one block.
    struct Sums
    {
      double term = 0.0;
      double f = 0.0;
      double m = 0.0;
      double ff = 0.0;
      double mm = 0.0;
      double fm = 0.0;
      std::uint64_t count = 0;

      Sums& operator+=(Sums const& o)
      {
        term += o.term;
        f += o.f;
        m += o.m;
        ff += o.ff;
        mm += o.mm;
        fm += o.fm;
        count += o.count;
        return *this;
      }
    };

    /// An interpolated intensity as a mask compares it with stored values: rounded to the nearest integer for
    /// integer images, as the GPU side of masks converts sampled values.
    template <class M>
    float storedScale(double value)
    {
      if constexpr (std::is_integral_v<M>)
        return static_cast<float>(std::floor(value + 0.5));
      else
        return static_cast<float>(value);
    }

    /// N of the value formulas: the range of the fixed image's integer type, 1 for float.
    template <class F>
    constexpr double normalisation()
    {
      if constexpr (std::is_same_v<F, unsigned char>)
        return 255.0;
      else if constexpr (std::is_same_v<F, unsigned short>)
        return 65535.0;
      else
        return 1.0;
    }
  } // namespace

  SimilarityMeasurePixelWise_CPU::SimilarityMeasurePixelWise_CPU(SharedImage* image1, SharedImage* image2, int mode)
    : SimilarityMeasureImplPixelWise(image1, image2, mode)
  {
  }

  SimilarityMeasurePixelWise_CPU::~SimilarityMeasurePixelWise_CPU() = default;

  void SimilarityMeasureNCC_CPU::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::defaultConfiguration(properties);
    properties->setParam("absolute", true, true);
  }

  std::int64_t SimilarityMeasurePixelWise_CPU::pixelCount(ImageDescriptor const& descriptor)
  {
    std::int64_t plane = 0;
    std::int64_t n = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(descriptor.width), descriptor.height, &plane) ||
        __builtin_mul_overflow(plane, static_cast<std::int64_t>(descriptor.slices), &n) || n < 0)
      throw std::overflow_error("Number of pixel overflow");
    return n;
  }

  double SimilarityMeasurePixelWise_CPU::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    if (!image1() || !image2())
      return 0.0;
    MemImage const* fixed = image1()->mem();
    MemImage const* moving = image2()->mem();
    if (!fixed || !moving)
    {
      Log::write(Log::Error, "", "Failed to retrieve image");
      return 0.0;
    }
    return callTyped(*this, *fixed, *moving, transformer, overlapCount);
  }

  template <class F, class M>
  double SimilarityMeasurePixelWise_CPU::computeTyped(TypedImage<F> const& fixed, TypedImage<M> const& moving,
                                                      ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    if (fixed.channels() != 1 || moving.channels() != 1)
    {
      Log::write(Log::Error, "", "Invalid number of channels");
      return 0.0;
    }
    std::int64_t const n = pixelCount(fixed.descriptor());
    if (!transformer && fixed.descriptor().size() != moving.descriptor().size())
    {
      // Pixel i meets pixel i only on one grid; anything else would read past the smaller image.
      Log::write(Log::Error, "", "Images of different sizes need a transformer to be compared");
      return 0.0;
    }

    Mask const* mask1 = image1MaskEnabled() && image1() ? image1()->mask() : nullptr;
    Mask const* mask2 = image2MaskEnabled() && image2() ? image2()->mask() : nullptr;
    // First touch of each mask on the calling thread, before the workers share it.
    if (mask1)
      mask1->maskValue(Eigen::Vector3i::Zero(), -1.0f);
    if (mask2)
      mask2->maskValue(Eigen::Vector3i::Zero(), -1.0f);

    int const width = fixed.width();
    int const height = fixed.height();
    bool const movingIs2D = moving.slices() == 1;
    int const mode = this->mode();
    bool const counts = mode == SAD || mode == SSD || mode == NCC;
    F const* fixedData = fixed.pointer();
    M const* movingData = moving.pointer();
    ImageTransformer::Mapping const mapping = transformer ? transformer->mapping() : ImageTransformer::Mapping();

    std::int64_t const blocks = counts ? (n + g_blockSize - 1) / g_blockSize : 0;
    std::vector<Sums> partial(static_cast<std::size_t>(blocks));
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < blocks; ++b)
    {
      Sums sums;
      std::int64_t const end = std::min(n, (b + 1) * g_blockSize);
      for (std::int64_t i = b * g_blockSize; i < end; ++i)
      {
        double const f = static_cast<double>(fixedData[i]);
        int const x = static_cast<int>(i % width);
        int const y = static_cast<int>((i / width) % height);
        int const z = static_cast<int>(i / (static_cast<std::int64_t>(width) * height));
        if (mask1 && mask1->maskValue(Eigen::Vector3i(x, y, z), static_cast<float>(f)) == 0.0f)
          continue;
        double m = 0.0;
        if (transformer)
        {
          Eigen::Vector3f const p = mapping(Eigen::Vector3d(x, y, z)).cast<float>();
          if (!interpolate(moving, p, m))
            continue;
          // The voxel that holds the position; a moving image of one slice has only slice 0.
          Eigen::Vector3i const voxel(static_cast<int>(p.x()), static_cast<int>(p.y()),
                                      movingIs2D ? 0 : static_cast<int>(p.z()));
          if (mask2 && mask2->maskValue(voxel, storedScale<M>(m)) == 0.0f)
            continue;
        }
        else
        {
          m = static_cast<double>(movingData[i]);
          if (mask2 && mask2->maskValue(Eigen::Vector3i(x, y, z), static_cast<float>(m)) == 0.0f)
            continue;
        }
        if (mode == SAD)
          sums.term += std::abs(f - m);
        else if (mode == SSD)
          sums.term += (f - m) * (f - m);
        else
        {
          sums.f += f;
          sums.m += m;
          sums.ff += f * f;
          sums.mm += m * m;
          sums.fm += f * m;
        }
        ++sums.count;
      }
      partial[static_cast<std::size_t>(b)] = sums;
    }
    Sums total;
    for (Sums const& sums : partial)
      total += sums;

    if (overlapCount)
      *overlapCount = static_cast<unsigned long>(total.count);
    if (total.count == 0)
      return 0.0;
    double const c = static_cast<double>(total.count);
    constexpr double N = normalisation<F>();
    if (mode == SAD)
      return 1.0 - (total.term / c) / N;
    if (mode == SSD)
      return 1.0 - (total.term / c) / (N * N);
    double const vf = total.ff - total.f * total.f / c;
    double const vm = total.mm - total.m * total.m / c;
    if (vf <= 0.0 || vm <= 0.0)
      return 0.0;
    double const ncc = (total.fm - total.f * total.m / c) / std::sqrt(vf * vm);
    return absolute() ? std::abs(ncc) : ncc;
  }

  template double SimilarityMeasurePixelWise_CPU::computeTyped<unsigned char, unsigned char>(
      TypedImage<unsigned char> const&, TypedImage<unsigned char> const&, ImageTransformer const*, unsigned long*);
  template double SimilarityMeasurePixelWise_CPU::computeTyped<unsigned char, unsigned short>(
      TypedImage<unsigned char> const&, TypedImage<unsigned short> const&, ImageTransformer const*, unsigned long*);
  template double SimilarityMeasurePixelWise_CPU::computeTyped<unsigned short, unsigned char>(
      TypedImage<unsigned short> const&, TypedImage<unsigned char> const&, ImageTransformer const*, unsigned long*);
  template double SimilarityMeasurePixelWise_CPU::computeTyped<unsigned short, unsigned short>(
      TypedImage<unsigned short> const&, TypedImage<unsigned short> const&, ImageTransformer const*, unsigned long*);
  template double SimilarityMeasurePixelWise_CPU::computeTyped<float, float>(TypedImage<float> const&,
                                                                             TypedImage<float> const&,
                                                                             ImageTransformer const*, unsigned long*);
} // namespace Tarvonix
