// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLC2_CPU.h"

#include "TarvonixLib/processing/LC2.h"
#include "TarvonixLib/data/SharedImage.h"

#include <fmt/format.h>
#include <string>

namespace Tarvonix
{
  namespace
  {
    TypedImage<float> const* floatImage(SharedImage* image)
    {
      return image ? dynamic_cast<TypedImage<float> const*>(image->mem()) : nullptr;
    }
  } // namespace

  SimilarityMeasureLC2_CPU::SimilarityMeasureLC2_CPU(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureLC2(image1, image2)
  {
  }

  std::string SimilarityMeasureLC2_CPU::inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2)
  {
    if (image1.channels < 2 && image2.channels < 2)
      return "LC2 needs one of the images with the gradient magnitude as a second channel, as the LC2 preprocessing of "
             "Reg.ImageRegistration makes it, but both images have one channel";
    if (image2.pixelType != PixelType::Float)
      return "LC2 on the CPU needs image 2 (the moving one) stored as float";
    if (image1.pixelType != PixelType::UnsignedByte && image1.pixelType != PixelType::UnsignedShort &&
        image1.pixelType != PixelType::Float)
      return "LC2 on the CPU takes an image 1 of 8 or 16 bits or float";
    return {};
  }

  template <class T>
  double SimilarityMeasureLC2_CPU::combinedValue(TypedImage<float> const& moving, MemImage const& fixed)
  {
    auto const* typed = dynamic_cast<TypedImage<T> const*>(&fixed);
    if (!typed || !LC2::fillLC2Aux<T>(moving, *typed, m_combined))
      return 0.0;
    return LC2::compute(patchSize(), m_combined.get(), nullptr, nullptr, &m_workspace);
  }

  double SimilarityMeasureLC2_CPU::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    return compute(transformer, overlapCount, nullptr);
  }

  double SimilarityMeasureLC2_CPU::compute(ImageTransformer const*, unsigned long*, SharedImage*)
  {
    if (!image1() && !image2())
      return 0.0;
    if (!image1() || !image2())
    {
      TypedImage<float> const* single = floatImage(image1() ? image1() : image2());
      return single ? LC2::compute(patchSize(), single, nullptr, nullptr, &m_workspace) : 0.0;
    }
    if (std::string const refusal = inputRefusal(image1()->descriptor(), image2()->descriptor()); !refusal.empty())
      return fail(refusal);
    TypedImage<float> const* moving = floatImage(image2());
    MemImage const* fixed = image1()->mem();
    if (!moving || !fixed)
      return fail("LC2 on the CPU could not read the images");
    // Only the grids must agree: the pair has different channel counts by nature.
    if (!fixed->compatible(*moving, true, true, true))
      return fail("LC2 on the CPU compares images on one grid, but their grids differ");
    switch (fixed->type())
    {
    case PixelType::UnsignedByte:
      return combinedValue<unsigned char>(*moving, *fixed);
    case PixelType::UnsignedShort:
      return combinedValue<unsigned short>(*moving, *fixed);
    case PixelType::Float:
      return combinedValue<float>(*moving, *fixed);
    default:
      return fail("LC2 on the CPU takes an image 1 of 8 or 16 bits or float");
    }
  }
} // namespace Tarvonix
