// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixLib/image/TypedImage.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  // Turns a run-time pixel type into a concrete image, and interpolates through the virtual
  // valueDouble so that one routine serves all element types.
  std::unique_ptr<MemImage> MemImage::create(ImageDescriptor const& descriptor)
  {
    if (!descriptor.isValid())
      return nullptr;
    // The lambda spells out its return type because each element type would otherwise yield a
    // different pointer type.
    return visitPixelType(descriptor.pixelType,
                          [&](auto tag) -> std::unique_ptr<MemImage>
                          { return std::make_unique<TypedImage<typename decltype(tag)::type>>(descriptor); });
  }

  double MemImage::interpolatedValue(Eigen::Vector3d const& pixel, int channel) const
  {
    Eigen::Vector3i const size = m_descriptor.size();
    int lower[3], upper[3];
    double weight[3];
    for (int a = 0; a < 3; ++a)
    {
      double const p = std::clamp(pixel[a], 0.0, static_cast<double>(size[a] - 1));
      lower[a] = static_cast<int>(std::floor(p));
      // On the last voxel both neighbours coincide, which keeps the index inside the image.
      upper[a] = std::min(lower[a] + 1, size[a] - 1);
      weight[a] = p - lower[a];
    }
    double result = 0.0;
    for (int corner = 0; corner < 8; ++corner)
    {
      double w = 1.0;
      int index[3];
      for (int a = 0; a < 3; ++a)
      {
        // Bit a selects the neighbour on axis a: corner 5 is upper x, lower y, upper z.
        bool const high = (corner >> a) & 1;
        index[a] = high ? upper[a] : lower[a];
        w *= high ? weight[a] : 1.0 - weight[a];
      }
      // Skipping zero weights also keeps a NaN neighbour from spoiling an exact voxel position, as
      // 0 * NaN is NaN.
      if (w != 0.0)
        result += w * valueDouble(index[0], index[1], index[2], channel);
    }
    return result;
  }
} // namespace Tarvonix
