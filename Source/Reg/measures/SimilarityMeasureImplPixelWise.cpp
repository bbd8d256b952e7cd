// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureImplPixelWise.h"

#include "TarvonixCore/Properties.h"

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
