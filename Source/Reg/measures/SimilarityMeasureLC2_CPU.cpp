// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLC2_CPU.h"

#include "TarvonixLib/processing/LC2.h"
#include "TarvonixLib/data/SharedImage.h"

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
    TypedImage<float> const* moving = floatImage(image2());
    MemImage const* fixed = image1()->mem();
    // Only the grids must agree: the pair has different channel counts by nature.
    if (!moving || !fixed || !fixed->compatible(*moving, true, true, true))
      return 0.0;
    switch (fixed->type())
    {
    case PixelType::UnsignedByte:
      return combinedValue<unsigned char>(*moving, *fixed);
    case PixelType::UnsignedShort:
      return combinedValue<unsigned short>(*moving, *fixed);
    case PixelType::Float:
      return combinedValue<float>(*moving, *fixed);
    default:
      return 0.0;
    }
  }
} // namespace Tarvonix
