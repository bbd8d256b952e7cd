// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ImageMathTypes.h"

namespace Tarvonix::ImageMath
{
  // Classifies single images by pixel type and channel count, never answering with plain `Gpu`,
  // and merges operand descriptors, taking the grid from one operand but the channel count from
  // all of them.
  DeviceStrategy leafDeviceStrategy(ImageDescriptor const& descriptor)
  {
    switch (descriptor.pixelType)
    {
    case PixelType::Int:
    case PixelType::UnsignedInt:
    case PixelType::Double:
      return DeviceStrategy::CpuOnly;
    default:
      break;
    }
    return descriptor.channels > 4 ? DeviceStrategy::CpuOnly : DeviceStrategy::GpuIfDestinationOnGpu;
  }

  namespace internal
  {
    ImageDescriptor combineImageDescriptors(std::vector<ImageDescriptor> const& descriptors, bool concatenateChannels,
                                            std::optional<PixelType> pixelType)
    {
      if (descriptors.empty())
        return ImageDescriptor{};
      auto const isSingleVoxel = [](ImageDescriptor const& d)
      { return d.width == 1 && d.height == 1 && d.slices == 1; };
      // Later grids of another size are neither compared nor rejected here; the first match wins.
      auto const grid = std::find_if(descriptors.begin(), descriptors.end(),
                                     [&](ImageDescriptor const& d) { return !isSingleVoxel(d); });
      ImageDescriptor result = grid != descriptors.end() ? *grid : descriptors.front();
      // A 1x1x1 constant with 3 channels and a 64x64x10 image with 1 channel give 64x64x10 with 3
      // channels, or 4 when concatenating.
      int channels = 0;
      for (ImageDescriptor const& d : descriptors)
        channels = concatenateChannels ? channels + d.channels : std::max(channels, d.channels);
      result.channels = channels;
      if (pixelType)
        result.pixelType = *pixelType;
      return result;
    }
  } // namespace internal
} // namespace Tarvonix::ImageMath
