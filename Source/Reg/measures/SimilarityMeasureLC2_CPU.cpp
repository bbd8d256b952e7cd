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

    template <class T>
    double combinedValue(int patchSize, TypedImage<float> const& moving, MemImage const& fixed)
    {
      auto const* typed = dynamic_cast<TypedImage<T> const*>(&fixed);
      if (!typed)
        return 0.0;
      std::unique_ptr<TypedImage<float>> combined = LC2::createLC2Aux<T>(moving, *typed);
      return combined ? LC2::compute(patchSize, combined.get()) : 0.0;
    }
  } // namespace

  SimilarityMeasureLC2_CPU::SimilarityMeasureLC2_CPU(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureLC2(image1, image2)
  {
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
      return single ? LC2::compute(patchSize(), single) : 0.0;
    }
    TypedImage<float> const* moving = floatImage(image2());
    MemImage const* fixed = image1()->mem();
    // Only the grids must agree: the pair has different channel counts by nature.
    if (!moving || !fixed || !fixed->compatible(*moving, true, true, true))
      return 0.0;
    switch (fixed->type())
    {
    case PixelType::UnsignedByte:
      return combinedValue<unsigned char>(patchSize(), *moving, *fixed);
    case PixelType::UnsignedShort:
      return combinedValue<unsigned short>(patchSize(), *moving, *fixed);
    case PixelType::Float:
      return combinedValue<float>(patchSize(), *moving, *fixed);
    default:
      return 0.0;
    }
  }
} // namespace Tarvonix
