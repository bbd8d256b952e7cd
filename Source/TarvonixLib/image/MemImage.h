// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/Image.h"

#include <memory>
#include <utility>

namespace Tarvonix
{
  /// An image in main memory, of any element type. `TypedImage<T>` is the one implementation;
  /// this interface serves code that works on stored values as doubles whatever the type.
  class TARVONIX_LIB_EXPORT MemImage : public Image
  {
  public:
    /// A new zero-filled image of the descriptor's type; null for an invalid descriptor.
    static std::unique_ptr<MemImage> create(ImageDescriptor const& descriptor);
    static std::unique_ptr<MemImage> zeros(ImageDescriptor const& descriptor) { return create(descriptor); }

    virtual void* data() = 0;
    virtual void const* data() const = 0;

    /// Stored value of one element as a double.
    virtual double valueDouble(int x, int y, int z, int channel = 0) const = 0;
    virtual void setValueDouble(double value, int x, int y, int z, int channel = 0) = 0;
    /// Stored value of element `index` (interleaved order, see ImageDescriptor).
    virtual double valueDouble(std::size_t index) const = 0;

    /// Trilinear interpolation at a continuous pixel position (voxel centres at integer positions);
    /// positions outside the image take the value of the nearest border voxel.
    virtual double interpolatedValue(Eigen::Vector3d const& pixel, int channel = 0) const;

    /// Smallest and largest stored value over one channel, or over all channels for -1.
    /// NaN elements are skipped; an image without elements gives (0, 0).
    virtual std::pair<double, double> minMax(int channel = -1) const = 0;

    virtual std::unique_ptr<MemImage> clone() const = 0;

    std::size_t elementIndex(int x, int y, int z, int channel) const
    {
      auto const& d = m_descriptor;
      return ((static_cast<std::size_t>(z) * d.height + y) * d.width + x) * d.channels + channel;
    }

  protected:
    using Image::Image;
  };
} // namespace Tarvonix
