// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <opencv2/core.hpp>

namespace Tarvonix
{
  class MemImage;

  /// Conversion of host images to OpenCV matrices, for the algorithms that run OpenCV's image processing.
  namespace OpenCV
  {
    /// Makes `matrix` show a 2-D image (one slice) of unsigned 8-bit or float elements with 1 to 4 channels: rows are
    /// image lines (y), columns pixels (x), the matrix channels the image channels. With `share` the matrix uses the
    /// image's own memory (writing it writes the image; it must not outlive the image), otherwise it holds a copy.
    /// Returns false, leaving `matrix` empty, for any other image.
    TARVONIX_LIB_EXPORT bool convert(MemImage& image, cv::Mat& matrix, bool share);
    /// The same for an image the caller must not change: a shared matrix must only be read.
    TARVONIX_LIB_EXPORT bool convert(MemImage const& image, cv::Mat& matrix, bool share);
  } // namespace OpenCV
} // namespace Tarvonix
