// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <string>

namespace Tarvonix
{
  class SharedImageSet;

  /// The check that a sequence's frames can be compared pixel by pixel, as the frame-to-frame similarities of the
  /// auto-correlation and the gating compare them (without a transformer, pixel i meets pixel i).
  class TARVONIX_REG_EXPORT FrameSizes
  {
  public:
    /// The frames whose size (pixels along each axis) differs from that of frame 0, each with its size and that of
    /// frame 0 ("frame 7 is 68 × 64 pixels, frame 0 64 × 64: …"); empty when every frame has the size of frame 0.
    static std::string mismatch(SharedImageSet const& sequence);
  };
} // namespace Tarvonix
