// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureImplPixelWise.h"

#include "Reg/measures/FiniteVoxels.h"
#include "Reg/measures/IntensityUnits.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/MemImage.h"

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
    // The constructor stores any int as the mode, so an unknown one still gets a wording that fits
    // into a message.
    default:
      return "pixel-wise measure";
    }
  }

  double SimilarityMeasureImplPixelWise::differenceRange(double magnitude)
  {
    // The range the unit scale brings into [0.5, 1), where it is not kept.
    constexpr SinglePrecisionScale::Target kOwnUnits{0, 1.0, 0x1p128, false};
    // The scale is the factor that brings the magnitude into [0.5, 1), and its reciprocal is the
    // range: 0.3 is scaled by 2 to 0.6, so the result is 0.5. Both are powers of two, so the
    // division is exact.
    return 1.0 / SinglePrecisionScale::forMagnitude(magnitude, kOwnUnits);
  }

  double SimilarityMeasureImplPixelWise::largestMagnitude(SharedImage const* image, KeptMagnitude& kept, bool asFloat)
  {
    // Leaves `kept` untouched, so an earlier result can be used again once the CPU copy is current
    // at the same revision.
    if (!image || !image->isMemCurrent())
      return 0.0;
    std::uint64_t const revision = image->revision();
    // `asFloat` belongs to the key because it changes which voxels count as finite. One `kept`
    // holds one image's result: sharing it between two images would rescan the voxels at each
    // switch.
    if (kept.image != image || kept.revision != revision || kept.asFloat != asFloat)
    {
      MemImage const& pixels = *image->mem();
      FiniteVoxels const voxels = FiniteVoxels::of(pixels, asFloat);
      double const magnitude = voxels.finiteCount() > 0 ? IntensityUnits::of(pixels.descriptor())
                                                              .largestMagnitude(voxels.minimum(), voxels.maximum())
                                                        : 0.0;
      // A magnitude of 0 for an image without finite voxels is kept too, so it is not scanned
      // again.
      kept = {image, revision, asFloat, magnitude};
    }
    return kept.magnitude;
  }

  void SimilarityMeasureImplPixelWise::configure(Properties const* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configure(properties);
    // Other modes ignore the key, and `configuration` does not write it for them.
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
