// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureImplPixelWise.h"

#include "Reg/measures/FiniteVoxels.h"

#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixCore/Properties.h"

#include <cmath>

namespace Tarvonix
{
  SimilarityMeasureImplPixelWise::SimilarityMeasureImplPixelWise(SharedImage* image1, SharedImage* image2, int mode)
    : SimilarityMeasureImpl(image1, image2)
    , m_mode(mode)
  {
  }

  SimilarityMeasureImplPixelWise::~SimilarityMeasureImplPixelWise() = default;

  char const* SimilarityMeasureImplPixelWise::modeName(int mode)
  {
    switch (mode)
    {
    case SAD:
      return "SAD";
    case SSD:
      return "SSD";
    case NCC:
      return "NCC";
    case NGF:
      return "NGF";
    default:
      return "pixel-wise measure";
    }
  }

  double SimilarityMeasureImplPixelWise::differenceRange(double magnitude)
  {
    if (!(magnitude > 0.0) || !std::isfinite(magnitude) || (magnitude >= 1.0 && magnitude <= 0x1p128))
      return 1.0;
    return 1.0 / unitScale(magnitude);
  }

  double SimilarityMeasureImplPixelWise::unitScale(double magnitude)
  {
    if (!(magnitude > 0.0) || !std::isfinite(magnitude))
      return 1.0;
    int exponent = 0;
    std::frexp(magnitude, &exponent); // magnitude = m · 2^exponent with 0.5 ≤ m < 1
    return std::ldexp(1.0, -exponent);
  }

  double SimilarityMeasureImplPixelWise::largestMagnitude(SharedImage const* image, KeptMagnitude& kept, bool asFloat)
  {
    if (!image || !image->isMemCurrent())
      return 0.0;
    std::uint64_t const revision = image->revision();
    if (kept.image != image || kept.revision != revision || kept.asFloat != asFloat)
      kept = {image, revision, asFloat, FiniteVoxels::of(*image->mem(), asFloat).largestMagnitude()};
    return kept.magnitude;
  }

  void SimilarityMeasureImplPixelWise::configure(Properties const* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configure(properties);
    if (m_mode == NCC)
      properties->param("absolute", m_absolute);
  }

  void SimilarityMeasureImplPixelWise::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configuration(properties);
    if (m_mode == NCC)
      properties->setParam("absolute", m_absolute, true);
  }
} // namespace Tarvonix
