// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/PatchSpreadFloor.h"

#include "Reg/measures/FiniteVoxels.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/MemImage.h"

namespace Tarvonix
{
  double PatchSpreadFloor::rangeOf(MemImage const& pixels, int channel, bool asFloat)
  {
    FiniteVoxels const voxels = FiniteVoxels::ofChannel(pixels, channel, asFloat);
    // The difference of two finite doubles may overflow; such an image has no floor below infinity anyway.
    return voxels.finiteCount() > 0 ? voxels.maximum() - voxels.minimum() : 0.0;
  }

  double PatchSpreadFloor::shaderRangeOf(SharedImage const& image, int channel)
  {
    MemImage const* const pixels = image.mem();
    // The texture holds a double image's values as floats.
    return pixels ? rangeOf(*pixels, channel, true) * GlUtils::storageToNormalizedFactor(pixels->type()) : 0.0;
  }

  double KeptChannelRange::of(SharedImage const& image, int channel)
  {
    keep(image, channel);
    return m_range;
  }

  double KeptChannelRange::middleOf(SharedImage const& image, int channel)
  {
    keep(image, channel);
    return m_middle;
  }

  void KeptChannelRange::keep(SharedImage const& image, int channel)
  {
    if (m_image == &image && m_revision == image.revision() && m_channel == channel)
      return;
    MemImage const* const pixels = image.mem();
    FiniteVoxels const voxels = pixels ? FiniteVoxels::ofChannel(*pixels, channel) : FiniteVoxels{};
    // Both are 0 without a finite value. Halved first, the sum of two finite doubles cannot overflow.
    m_range = voxels.maximum() - voxels.minimum();
    m_middle = 0.5 * voxels.minimum() + 0.5 * voxels.maximum();
    m_image = &image;
    m_revision = image.revision();
    m_channel = channel;
  }
} // namespace Tarvonix
