// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/Image.h"

namespace Tarvonix
{
  // Holds an image's descriptor and tells whether two images fit together by turning the ignore
  // arguments into descriptor comparison flags.
  Image::Image(ImageDescriptor const& descriptor)
    : m_descriptor(descriptor)
  {
  }

  Image::~Image() = default;

  void Image::setShiftAndScale(double shift, double scale)
  {
    // Only the descriptor changes; no pixels are touched.
    m_descriptor.shift = shift;
    m_descriptor.scale = scale;
  }

  bool Image::compatible(Image const& other, bool ignoreType, bool ignoreChannels, bool ignoreSpacing) const
  {
    // The size is compared in every case: ignoring type and spacing leaves size and channels.
    unsigned flags = ImageDescriptor::CompareSize;
    if (!ignoreType)
      flags |= ImageDescriptor::ComparePixelType;
    if (!ignoreChannels)
      flags |= ImageDescriptor::CompareChannels;
    if (!ignoreSpacing)
      flags |= ImageDescriptor::CompareSpacing;
    return m_descriptor.isApprox(other.m_descriptor, flags);
  }

  bool Image::compatible(Image const* a, Image const* b, bool ignoreType, bool ignoreChannels, bool ignoreSpacing)
  {
    // A null image is compatible with nothing, not even with another null.
    return a && b && a->compatible(*b, ignoreType, ignoreChannels, ignoreSpacing);
  }
} // namespace Tarvonix
