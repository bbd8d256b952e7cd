// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <memory>
#include <utility>

namespace Tarvonix
{
  class ClEnvironment;
  class ClImage;

  /// Quantises float feature images to shrink what kernels read.
  ///
  /// Format: signed 8-bit elements (pixel type 5120), same shape and channel interleaving as the input, with one
  /// scale for the whole image: stored q = round(v / factor) in [-127, 127], factor = max |v| / 127, so that
  /// v ≈ q · factor. An image of zeros gets factor 1. Kernels that sum products of quantised values multiply the
  /// sums by the factors of both images.
  class TARVONIX_LIB_EXPORT ClQuantization
  {
  public:
    explicit ClQuantization(ClEnvironment const& environment);

    /// The quantised copy of a float buffer and its factor; throws std::invalid_argument for other element types
    /// and ClError when the device copy fails.
    std::pair<std::unique_ptr<ClImage>, float> process(ClImage const& image) const;

  private:
    ClEnvironment const& m_environment;
  };
} // namespace Tarvonix
