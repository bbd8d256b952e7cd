// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <cstdint>

namespace Tarvonix
{
  class MemImage;
  class SharedImage;

  /// The ranges by which the patch measures judge a patch constant (`PatchSpreadRule`): the largest less the smallest
  /// finite value of one channel of the image, in the units a measure reads it. The CPU twins read stored values, the
  /// shaders normalised ones (integer textures), so each device takes the range in its own units and both draw the
  /// line at the same share of it.
  class TARVONIX_REG_EXPORT PatchSpreadFloor
  {
  public:
    /// The range of channel `channel` of `pixels` in stored values; 0 without two finite values or without the
    /// channel. With `asFloat`, values beyond the float range are left out, as a shader leaves them out.
    static double rangeOf(MemImage const& pixels, int channel = 0, bool asFloat = false);
    /// The range of channel `channel` of `image` as a shader reads it (normalised for integer images); 0 without a
    /// CPU copy (fetched from the GPU when only that is current).
    static double shaderRangeOf(SharedImage const& image, int channel = 0);
  };

  /// `PatchSpreadFloor::rangeOf` of an image's channel and the middle of that range, found once and kept while the
  /// image's pixels stay the same (by its revision): a registration hands a CPU measure the same moving image at
  /// every evaluation.
  class TARVONIX_REG_EXPORT KeptChannelRange
  {
  public:
    /// The range of channel `channel` of `image`'s CPU copy in stored values; 0 without one.
    double of(SharedImage const& image, int channel = 0);
    /// The middle of that range, (smallest + largest) / 2 of the finite values; 0 without one. Values less their
    /// middle lie within ± range / 2, whatever their distance from 0.
    double middleOf(SharedImage const& image, int channel = 0);
    /// Scans again at the next question: an image set anew may sit at the address of the one before, at its revision.
    void forget() { m_image = nullptr; }

  private:
    /// Scans `image` unless its channel `channel` is what was scanned last, at its current revision.
    void keep(SharedImage const& image, int channel);

    SharedImage const* m_image = nullptr;
    std::uint64_t m_revision = 0;
    int m_channel = -1;
    double m_range = 0.0;
    double m_middle = 0.0;
  };
} // namespace Tarvonix
