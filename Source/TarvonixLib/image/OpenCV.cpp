// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/OpenCV.h"

#include "TarvonixLib/image/MemImage.h"

namespace Tarvonix::OpenCV
{
  bool convert(MemImage& image, cv::Mat& matrix, bool share)
  {
    matrix.release();
    ImageDescriptor const& d = image.descriptor();
    if (d.slices > 1 || d.width <= 0 || d.height <= 0 || d.channels < 1 || d.channels > 4)
      return false;
    int depth = -1;
    if (d.pixelType == PixelType::UnsignedByte)
      depth = CV_8U;
    else if (d.pixelType == PixelType::Float)
      depth = CV_32F;
    else
      return false;
    // Elements are interleaved by channel, then x, then y: exactly a continuous matrix of height × width pixels.
    cv::Mat const view(d.height, d.width, CV_MAKETYPE(depth, d.channels), image.data());
    matrix = share ? view : view.clone();
    return true;
  }

  bool convert(MemImage const& image, cv::Mat& matrix, bool share)
  {
    // OpenCV has no read-only matrix; the documented contract keeps a shared one from being written.
    return convert(const_cast<MemImage&>(image), matrix, share); // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
} // namespace Tarvonix::OpenCV
