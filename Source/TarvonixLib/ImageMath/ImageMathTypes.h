// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"

#include <Eigen/Core>

#include <algorithm>
#include <optional>
#include <vector>

namespace Tarvonix::ImageMath
{
  /// Where an expression may be evaluated. Inner nodes report the smallest strategy of their children.
  enum class DeviceStrategy : int
  {
    CpuOnly = 0,               ///< only the CPU can evaluate it
    Gpu = 1,                   ///< evaluated on the GPU
    GpuIfDestinationOnGpu = 2, ///< on the GPU when the destination already has a GPU copy, else on the CPU
  };

  /// Texture filter of an image operand on the GPU; the values are the OpenGL enumerators.
  enum class MagFilter : int
  {
    Nearest = 9728, ///< GL_NEAREST
    Linear = 9729,  ///< GL_LINEAR
  };

  /// What reads outside an image give; the values are the OpenGL enumerators.
  enum class Wrap : int
  {
    ClampToEdge = 33071,   ///< GL_CLAMP_TO_EDGE: the nearest edge voxel
    ClampToBorder = 33069, ///< GL_CLAMP_TO_BORDER: the operand's border colour
  };

  /// Value per channel (0 to 3) that a read outside an image gives under `Wrap::ClampToBorder`.
  using BorderColor = Eigen::Matrix<float, 4, 1>;

  inline DeviceStrategy minStrategy(DeviceStrategy a, DeviceStrategy b)
  {
    return std::min(a, b);
  }

  /// Device strategy of an image operand: the GPU can read every pixel type but int, unsigned int and
  /// double, and at most 4 channels.
  TARVONIX_LIB_EXPORT DeviceStrategy leafDeviceStrategy(ImageDescriptor const& descriptor);

  namespace internal
  {
    /// Descriptor of the result of combining operands element by element.
    ///
    /// The grid (size, spacing, shift and scale) is that of the first descriptor that is not a single voxel, or
    /// the first one when all are: an image combined with constants keeps the image's grid. The channel count is
    /// the sum of all channel counts when `concatenateChannels` is set, else the largest one. The pixel type is
    /// `pixelType` when given, else the grid descriptor's. An empty list gives a default descriptor.
    TARVONIX_LIB_EXPORT ImageDescriptor combineImageDescriptors(std::vector<ImageDescriptor> const& descriptors,
                                                                bool concatenateChannels,
                                                                std::optional<PixelType> pixelType);
  } // namespace internal
} // namespace Tarvonix::ImageMath
